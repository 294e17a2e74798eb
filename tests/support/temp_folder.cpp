#include "temp_folder.h"

#include "fs/files.h"

#include <stdlib.h>

#include <stdexcept>

namespace testsupport {

TempFolder::TempFolder(std::string_view purpose)
{
    std::string pattern
        = (std::filesystem::temp_directory_path() / ("kestrin-" + std::string(purpose) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder for " + std::string(purpose));
    path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::map<std::string, std::string> tree(const std::filesystem::path& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            entries[name] = "link";
        } else if (entry.is_directory()) {
            entries[name] = "folder";
        } else {
            entries[name] = "file:" + readFile(entry.path());
        }
    }
    return entries;
}

std::string readFile(const std::filesystem::path& path)
{
    return files::readAll(path).value_or("");
}

} // namespace testsupport
