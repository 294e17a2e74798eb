#pragma once

#include "check/report.h"
#include "config/settings.h"

#include <filesystem>
#include <optional>
#include <string>

// Archives read and installed the way the updater installs them: the member names through the
// same reader, the self-update guard, then extraction below the target, the version file of
// the core and the patch written last.
namespace publish::check {

// What one archive's members are held to.
struct ArchiveRules {
    const config::Settings& settings; // names of the version file, the access list, the token file
    std::string updaterName;          // the updater's own file name, for its self-update guard
    bool gameArchive = false;         // the core or the patch: the version file comes last
};

// Checks one archive's members and extracts it into `target`; true when it extracted whole.
bool tryInstall(const std::filesystem::path& archive, const std::string& file,
    const std::filesystem::path& target, const ArchiveRules& rules, check::Report& report);

// The version an install left in `target`'s version file, nothing when there is none or it
// is not a version.
std::optional<double> installedVersion(const std::filesystem::path& target, const std::string& versionFile);

} // namespace publish::check
