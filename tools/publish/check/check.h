#pragma once

#include "check/report.h"
#include "config/settings.h"
#include "support/console.h"

#include <optional>
#include <string>

// `kestrin-publish check`: a release folder read the way the updater will read it.
namespace publish::check {

struct Options {
    std::string updaterName = "kestrin"; // the updater's own file name, for its self-update guard
    std::optional<double> expectVersion; // the version that should be live; nothing: not compared
};

// Checks the settings and the folder (a local path or an http(s) address): the version file,
// the core and patch archives installed in order into a scratch game directory, the private
// archives into a scratch channel folder, the message files and the access list.
check::Report run(const config::Settings& settings, const std::string& location, const Options& options,
    support::Console& console);

} // namespace publish::check
