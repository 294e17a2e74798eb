#pragma once

#include "zip/reader.h"

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

// Writing members below the target folder: one writer, on one thread, member after member.
namespace zip::detail {

struct Writer {
    std::filesystem::path target;
    Fd folder;                                    // the target, opened when a member first needs it
    std::unordered_set<std::string> knownFolders; // relative folders made or checked this run
};

// Puts a member's data into its file, already created and emptied.
using Fill = std::function<std::expected<void, Error>(const Fd& file)>;

// Writes one member below the target: folders for a folder member, the stored text for a
// link, nothing for an empty member, `fill` for the rest. A name that cleans to nothing is
// skipped. A member whose data fails leaves its file as far as it was written.
std::expected<void, Error> writeMember(Writer& writer, const Member& member, const Fill& fill);

std::expected<void, Error> writeBytes(const Fd& file, const char* data, std::size_t size, const Member& member);

// Fills the file with the reader's current member, piece by piece, and polls `cancelled`
// before each piece.
std::expected<void, Error> copyData(
    Reader& reader, const Fd& file, const Member& member, const std::function<bool()>& cancelled);

// The failure of an extraction stopped by the caller.
Error cancellation();

} // namespace zip::detail
