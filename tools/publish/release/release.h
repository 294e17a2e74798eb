#pragma once

#include "config/settings.h"
#include "support/console.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// `kestrin-publish core` and `kestrin-publish patch`: a game build zipped as the core or patch
// archive of a release folder, with the version file inside the archive and beside it.
namespace publish::release {

struct Request {
    config::Settings settings;
    std::string version; // as given on the command line; empty when not given
    std::filesystem::path build;
    std::filesystem::path out;
    std::optional<std::filesystem::path> base; // patch: the core build, or the core archive
    std::string updaterName = "kestrin";
    bool privateBuild = false; // the channel's archives: no version, named by the private settings
    bool force = false;        // publish a version that is not its own display form, or not newer
    std::optional<std::string> baseVersion; // patch: the base's core when the base holds no version
    // The studio's private key file (--signing-key or KESTRIN_SIGNING_KEY): the archive is signed
    // into ARCHIVE.sig beside it. Needed, and one of its keys, when the settings have a releaseKey.
    std::optional<std::filesystem::path> signingKey;
    // The version file's signature expires this many days after it is signed; nothing: never.
    std::optional<int> validForDays;
};

// A version text that players would see written otherwise ("1.10" is the number 1.1, shown as
// 1.1 and sorted below 1.9): what it will be shown as and what to write instead. Nothing when
// the text is the number's own form: its display form, or its whole digits for a whole number.
std::optional<std::string> versionFormProblem(std::string_view text, double value);

// A version that is not above the one the folder already publishes: players would get nothing
// new, or be moved back. Nothing when it is above, or nothing is published.
std::optional<std::string> publishedVersionProblem(double value, std::optional<double> published);

// A release's version: a decimal number above 0.
std::expected<double, std::string> positiveVersion(std::string_view text);

// A core release is a whole number above 0.
std::expected<double, std::string> coreVersion(std::string_view text);
// A patch release has a fraction, and its whole part is its core's.
std::expected<double, std::string> patchVersion(std::string_view text, double core);

// Zips the whole build as the core archive (or the private core archive), signed when a
// signing key is given; returns the exit status.
int core(const Request& request, support::Console& console);

// Zips the files that are new or changed since the base as the patch archive (or the private
// patch archive), and lists what the base held that the build no longer does; returns the
// exit status.
int patch(const Request& request, support::Console& console);

// Signs the version file the output folder publishes again, into {versionFile}.sig beside it,
// with a new signing time and expiry, and changes nothing else; returns the exit status.
int signVersion(const Request& request, support::Console& console);

} // namespace publish::release
