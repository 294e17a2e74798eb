#pragma once

#include "release/release.h"
#include "release/signing.h"
#include "release/tree.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// What a release never carries to players, and what never lies in the output folder, which is
// uploaded whole: the signing key, known by its identity (device and inode) under any name,
// link or hard link; any private key, known by its first bytes; a file of the output folder
// reached from the build; and, in the build, files named like the server's or a player's
// (release/foreign_files.h). A link is judged by the file it names.
namespace publish::release {

// Calls `visit` with every regular file a web server or an upload would take from `folder`: a
// link is followed, a folder reached through links is walked once whatever their loops. Stops
// when `visit` returns false.
std::expected<void, std::string> forEachUploadedFile(
    const std::filesystem::path& folder, const std::function<bool(const std::filesystem::path& file)>& visit);

// Judges the signing key's place, then every file of the output folder and of the build, before
// anything is written: refused with status 2, naming the file (a link's target too) and why;
// the gravest is told in full, the others listed. A file that cannot be read to be judged is
// refused with status 1.
std::optional<Refusal> secretProblem(const Request& request, const BuildTree& tree);

} // namespace publish::release
