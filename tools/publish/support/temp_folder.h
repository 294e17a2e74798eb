#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

// A scratch folder of its own, removed with everything in it when the holder goes.
namespace publish::support {

struct TempFolder {
    std::filesystem::path path;

    TempFolder() = default;
    explicit TempFolder(std::filesystem::path made) : path(std::move(made)) {}
    TempFolder(TempFolder&& other) noexcept : path(std::exchange(other.path, {})) {}
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder();
};

// A new folder below the system's temporary folder, named after `purpose`.
std::expected<TempFolder, std::string> makeTempFolder(const std::string& purpose);

} // namespace publish::support
