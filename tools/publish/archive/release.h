#pragma once

#include "cli/console.h"
#include "config/settings.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// `kestrin-publish core` and `kestrin-publish patch`: a game build zipped as the core or patch
// archive of a release folder, with the version file inside the archive and beside it.
namespace release {

struct Request {
    config::Settings settings;
    std::string version; // as given on the command line; empty when not given
    std::filesystem::path build;
    std::filesystem::path out;
    std::optional<std::filesystem::path> base; // patch: the core build, or the core archive
    std::string updaterName = "kestrin";
    bool privateBuild = false; // the channel's archives: no version, named by the private settings
};

// A core release is a whole number above 0.
std::expected<double, std::string> coreVersion(std::string_view text);
// A patch release has a fraction, and its whole part is its core's.
std::expected<double, std::string> patchVersion(std::string_view text, double core);

// Zips the whole build as the core archive (or the private core archive); returns the exit
// status.
int core(const Request& request, console::Console& console);

// Zips the files that are new or changed since the base as the patch archive (or the private
// patch archive), and lists what the base held that the build no longer does; returns the
// exit status.
int patch(const Request& request, console::Console& console);

} // namespace release
