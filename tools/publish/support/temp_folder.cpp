/*
 * Creates a uniquely named scratch folder and ties its removal to the life of the TempFolder that
 * holds its path.
 */
#include "support/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace publish::support {

TempFolder::~TempFolder()
{
    // An empty path marks a holder that was default-made or moved from and owns no folder.
    if (path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::expected<TempFolder, std::string> makeTempFolder(const std::string& purpose)
{
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected("no temporary folder: " + error.message());
    std::string pattern = (base / ("kestrin-publish-" + purpose + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so afterwards `pattern` holds the real
    // folder name.
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(
            "cannot create a temporary folder in " + base.string() + ": " + std::strerror(errno));
    return TempFolder{pattern};
}

} // namespace publish::support
