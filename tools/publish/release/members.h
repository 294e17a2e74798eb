#pragma once

#include "release/release_archive.h"
#include "release/tree.h"
#include "support/console.h"

#include <filesystem>
#include <map>
#include <string>

// The members of a core or patch archive, chosen from a build, by stored name.
namespace publish::release {

using Members = std::map<std::string, release::ZipMember>;

// Adds a file or folder of the build, with the folders above it.
void addEntry(Members& members, const std::string& name, const release::BuildTree& tree);

// Adds the version file the archive carries (holding `text` and a line feed), in place of any
// the build holds, with the folders above it; the archive stores it last.
void addVersionFile(Members& members, const std::string& name, const std::string& text);

// Tells when the build's own version file is replaced by one holding another version.
void noteReplacedVersion(const release::BuildTree& tree, const std::filesystem::path& root,
    const std::string& name, double value, support::Console& console);

// Tells what the updater does not reproduce: links, which arrive as copies.
void noteWhatPlayersLose(const Members& members, support::Console& console);

} // namespace publish::release
