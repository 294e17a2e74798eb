#pragma once

#include "zip/zip.h"

#include <cstddef>
#include <cstdint>
#include <expected>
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

class FileBytes;

// The end record libarchive's seekable reader takes: the last one that ends at least 22 bytes
// before the end of the file, and the ZIP64 end record that a locator right before it points
// to, when that holds. libarchive looks in the last 16 KiB only; this search goes back as far
// as the longest comment (65,535 bytes), and libarchive is shown the file as it would be
// without the comment, which it then reads alike.
struct EndRecord {
    std::uint64_t at = 0;         // where the end record starts
    std::uint64_t stated = 0;     // where the directory is stated to start
    std::uint64_t searchFrom = 0; // where libarchive begins to look for the directory's first record
    std::uint64_t members = 0;    // the members it states: the ZIP64 end record's where that is read
    bool zip64 = false;
    // The file as libarchive is shown it: up to the end of the end record's fixed part.
    std::uint64_t end() const { return at + 22; }
};
// Nothing when libarchive would not take the file for a ZIP archive by its end record.
std::optional<EndRecord> findEndRecord(FileBytes& bytes);

// Where libarchive takes the directory's first record to be: the first record or end record
// signature from `from` on.
std::optional<std::uint64_t> firstRecord(FileBytes& bytes, std::uint64_t from);

// The local header's offset in a record's ZIP64 extra field, read the way libarchive reads
// it: each 64-bit value is present only when its 32-bit field is all ones. False when the
// extra fields are malformed.
bool readZip64Offset(const unsigned char* extra, std::size_t length, std::uint64_t uncompressed,
    std::uint64_t compressed, std::int64_t& local);

// The end record libarchive will read, checked against the central directory before
// libarchive lists a member: the count it states against the records the directory holds, and
// each record's name against its local header's, which is the name libarchive reports. Each
// local header is read at the offset libarchive reads it at, and no two records may share one:
// libarchive lists such a member once. Corrupted when any of these differs; nothing when there
// is no end record that libarchive would take. A directory that does not read through to an
// end record is left to libarchive, which fails on it.
std::expected<std::optional<EndRecord>, Error> checkListing(int fd, std::int64_t fileSize);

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
// cannot read through, local headers not in the directory's order, another count of members
// than the end record states. Such archives are left to the single-threaded extraction, which
// reports their faults.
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
