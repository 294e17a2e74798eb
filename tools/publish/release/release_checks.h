#pragma once

#include "release/release.h"
#include "release/tree.h"
#include "support/problem.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// What a release refuses before and after reading the build: settings without the names it
// needs, misplaced folders, builds the updater would not install (what a build must not hold
// is in release/secrets.h).
namespace publish::release {

// The settings the release needs.
std::optional<support::Problem> requestProblem(
    const release::Request& request, const std::string& archiveSetting, const std::string& archiveName);

// The folders it reads and writes: a build folder that cannot be read, an output folder whose
// parent does not exist (only the output folder itself is ever created).
std::optional<support::Problem> folderProblem(const release::Request& request);

// Whether `inner` is `outer` or lies below it, compared by their real paths (links resolved;
// for a path that does not exist yet, its absolute form).
bool liesWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

// An output folder that is the build folder, lies inside it or holds it, compared by their
// real paths: the archive would hold itself, or the build would be uploaded with the release.
std::optional<support::Problem> placementProblem(const release::Request& request);

// A build that the updater would refuse, or whose version file cannot go in.
std::optional<support::Problem> buildProblem(const release::Request& request, const release::BuildTree& tree);

// The base's core version: its own version file, else the version published in the output
// folder. When both are there they must name the same core.
std::expected<double, support::Problem> baseCoreVersion(
    const release::BuildTree& base, const std::filesystem::path& baseRoot, const release::Request& request);

} // namespace publish::release
