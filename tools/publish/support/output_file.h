#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Files of a release folder are replaced whole: written under a scratch name beside the
// target, then renamed over it, so a web server never serves half a file.
namespace publish::support {

// Writes `bytes` to `target` that way.
std::expected<void, std::string> replaceFile(const std::filesystem::path& target, std::string_view bytes);

// Lets `write` fill the scratch file, then renames it over `target`; the scratch file is
// removed when `write` fails.
std::expected<void, std::string> replaceFileWith(const std::filesystem::path& target,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& scratch)>& write);

} // namespace publish::support
