#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The member index that every thread of the parallel extraction shares: where each member's
// central-directory record lies in the archive file, found by one walk of the directory.
// libarchive's seekable reader keeps a record of about 170 bytes for every member of the
// directory it is opened on; a reader opened on a window of this index (a few records and the
// end records that frame them) reaches any member and decodes it exactly as a reader of the
// whole archive would, at the cost of the window alone.
namespace zip::detail {

struct Directory {
    // Where the first record really is, less the offset the end record states: the bytes
    // before the archive, which libarchive adds to every local header's offset.
    std::int64_t correction = 0;
    bool zip64 = false;                 // the ZIP64 end records locate the directory
    std::uint64_t end = 0;              // just after the last record
    std::vector<std::uint64_t> records; // where each member's record starts, in archive order
};

// Walks the central directory of the archive open as `fd`, locating it the way libarchive
// does. Nothing when the walk cannot be sure that readers of its windows list the members in
// the order, and with the faults, of a reader of the whole archive: no members, a directory it
// cannot read through, local headers not in the directory's order. Such archives are left to
// the single-threaded extraction, which reports their faults.
std::optional<Directory> walkDirectory(int fd, std::int64_t fileSize);

// The bytes that make records [first, first + count) a complete archive: the file up to the
// end of the last of them (`fileEnd`), followed by `tail`, end records stating exactly these
// records as the directory. Nothing when the window cannot be framed that way.
struct Window {
    std::size_t first = 0;
    std::uint64_t fileEnd = 0;
    std::string tail;
};
std::optional<Window> windowOf(const Directory& directory, std::size_t first, std::size_t count);

} // namespace zip::detail
