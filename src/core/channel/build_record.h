#pragma once

#include "fs/files.h"
#include "signature/statement.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The channel folder's own record, as the version file is the game folder's: a small hidden
// file in the channel folder, replaced durably by every private install, that names what is
// installed and whether the last install finished. A folder without a complete record holds a
// build of unknown state: an install or a removal that began there and did not finish, or a
// folder that an updater without the record left.
namespace buildRecord {

// The record's name in the channel folder; no member of a private archive may land on it.
inline constexpr std::string_view fileName = ".kestrin-channel";
// Where it is written before it is renamed over its own name.
inline constexpr std::string_view temporaryFileName = "..kestrin-channel.partial";

// An archive installed into the channel folder, and for a signed release when its statement
// was signed (nothing for an unsigned release, or one signed in the first revision).
struct Installed {
    std::string archive;
    std::optional<signature::Time> signedAt;
};

struct Record {
    bool complete = false; // false: an install began and has not finished
    Installed core;
    std::optional<Installed> patch; // the last patch installed over the core
};

// The record's text: a first line naming the format, then "state:", "core:", and the optional
// "core-signed:", "patch:" and "patch-signed:" lines, each ending in LF.
std::string format(const Record& record);
// Only that text; anything else (another revision, a line out of place, a time of another form)
// is not a record.
std::optional<Record> parse(std::string_view text);

enum class State {
    Absent,    // nothing of the channel's name
    Installed, // a folder whose record says the last install finished
    Unknown,   // anything else of that name: the channel is not installed
};

struct Channel {
    State state = State::Absent;
    std::optional<Record> record; // as read, complete or not
};

// What stands at the channel folder's name (a link to a folder counts as that folder).
Channel read(const std::filesystem::path& channelFolder);

// Replaces the record in `folder` durably (files::replaceDurably).
std::expected<void, files::ReplaceFailure> write(const std::filesystem::path& folder, const Record& record);

// Whether a signed private archive may be installed over what the record names, by the signing
// times: a core signed before the installed core, and a patch signed before the installed core
// or the installed patch, would move the build back. A statement without a time counts as older
// than any with one. The reason when it is refused.
std::optional<std::string> rollBack(
    const Record& installed, bool patch, const std::optional<signature::Time>& signedAt);

} // namespace buildRecord
