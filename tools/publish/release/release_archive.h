#pragma once

#include "support/progress.h"

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Writes ZIP archives through libarchive's ZIP writer: deflate for files, folder members
// included, ZIP64 records only where sizes or offsets need them, each member stored with mode
// 0755 or 0644 and the release time, whoever builds it and when.
namespace publish::release {

struct ZipMember {
    std::string name; // "/"-separated, relative; a folder's name without the trailing "/"
    bool folder = false;
    std::filesystem::path source;     // the file whose bytes are stored ...
    std::optional<std::string> bytes; // ... or these bytes
    std::uint64_t size = 0;           // the source's size, checked while it is read
    bool executable = false;
    // Stored after every other member: the version file, which an install writes last, so
    // that it claims the new version only once the rest is there.
    bool last = false;
};

// The time every member carries, so that the same build gives the same archive byte for byte:
// SOURCE_DATE_EPOCH when it holds a number of seconds, else 2000-01-01 00:00:00 UTC. The
// updater applies no stored time.
std::time_t releaseTime();

// The members in the order the archive stores them: sorted by stored name (a folder's with
// its "/"), so every folder comes before what it holds and the same build gives the same order;
// a member marked `last` after all the others.
std::vector<ZipMember> zipOrder(std::vector<ZipMember> members);

// Writes the archive at `path` (replacing any file there), members in the order of `ordered`.
// `progress` advances by the bytes of each file read.
std::expected<void, std::string> writeZip(
    const std::filesystem::path& path, std::vector<ZipMember> members, support::Progress& progress);

} // namespace publish::release
