#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Scratch folders and what the tests read back from them.
namespace testsupport {

// A fresh folder kestrin-<purpose>-XXXXXX in the temporary directory, removed with everything
// in it (made writable first) at the end of its scope.
struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(std::string_view purpose);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// Every entry below `root`: "file:<content>", "folder" or "link", by relative path.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

// Leaves a socket file at `path`, as a program listening there would; false when it cannot be
// made (the path too long for a socket address, say).
bool makeSocket(const std::filesystem::path& path);

// A file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// What a program prints on standard output when run in `folder` with `arguments`; nothing when
// it cannot be started (not executable, say) or ends with a status other than 0.
std::optional<std::string> runProgram(const std::filesystem::path& program,
    const std::filesystem::path& folder, const std::vector<std::string>& arguments = {});

} // namespace testsupport
