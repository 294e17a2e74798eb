#pragma once

#include "check/report.h"
#include "check/source.h"
#include "config/settings.h"
#include "signature/statement.h"

#include <filesystem>
#include <optional>
#include <string>

// The signature beside each archive, checked the way an updater built with the settings'
// releaseKey checks it: the file, its signature by one of the keys, and the statement against the
// archive.
namespace publish::check {

// What an archive must be signed as.
struct SignedAs {
    signature::Kind kind = signature::Kind::Core;
    // The version the labels show, or the channel's name; nothing when the published version
    // cannot be read, and then the signed one is not compared.
    std::optional<std::string> label;
    // The command that publishes the archive again, such as "kestrin-publish core --version 19".
    std::string publish;
};

// Checks ARCHIVE.sig for the archive `name`, fetched to `archive`. With releaseKey empty the
// updater checks nothing: a signature file there is only noted.
void checkSignature(const check::Source& source, const std::string& name,
    const std::filesystem::path& archive, const config::Settings& settings, const SignedAs& as,
    check::Report& report);

// Checks {versionFile}.sig against the version file `versionText` fetched, as the updater does at
// start, with the system clock as `now`; notes a signature that expires within a week.
void checkVersionSignature(const check::Source& source, const config::Settings& settings,
    const std::string& versionText, signature::Time now, check::Report& report);

} // namespace publish::check
