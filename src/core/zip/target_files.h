#pragma once

#include "fs/flush_behind.h"
#include "zip/reader.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

// The files and folders an extraction makes below the target folder: written by one thread,
// member after member.
namespace zip::detail {

// What an extraction knows of the target while it writes.
struct TargetFiles {
    std::filesystem::path target;
    Fd folder;                                    // the target, opened when a member first needs it
    std::unordered_set<std::string> knownFolders; // relative folders made or checked this run
    std::string commitLast;                       // ExtractOptions::commitLast
    bool flush = false;                           // ExtractOptions::flush, or a member committed last
    bool syncEachFile = false;                    // each file's data is flushed as it is closed
    // One open folder or file on each file system that received a file, by device: the target's,
    // and that of every folder entered or file overwritten that lies on another.
    std::map<dev_t, Fd> fileSystems;
    std::optional<Member> waiting; // the member committed last, written under its temporary name
    // The target's file system flushed as the extraction goes, when it flushes once at its end.
    std::unique_ptr<files::FlushBehind> flushBehind;
};

// Whether the extraction starts the disk's write-back of its files as it goes (files::WriteBack),
// so that the flush before the commit finds little left: it flushes once, at its end.
inline bool writesBack(const TargetFiles& files)
{
    return files.flush && !files.syncEachFile;
}

// Files from this size on have their write-back started once written; smaller ones cost a
// request of their own each and go out with the flush, unless several writers make them (see
// writers.h).
inline constexpr std::int64_t writeBackFrom = 64 * 1024;

// The target folder, opened (and created) when first needed.
std::expected<int, Error> targetFolder(TargetFiles& files);

// When the extraction flushes: keeps a descriptor of `opened` for the file system of `device`,
// unless one is kept already.
void noteFileSystem(TargetFiles& files, dev_t device, int opened);

// The failure of writing `member` at `relative` when a folder, a named pipe, a socket or a
// device stands there (nothing: a file, a link or nothing at all).
std::optional<Error> notAFile(int folder, const std::string& relative, const Member& member);

// What writeMember makes of a member. One decision for every extraction: the parallel
// extraction gives a reading thread exactly the members whose data writeMember reads.
enum class Content {
    Skipped,   // a name that cleans to nothing: nothing is written
    Folder,    // the folder and those above it
    Encrypted, // a failure: encrypted members are not read
    Link,      // a file holding the link's stored text
    Empty,     // an empty file, the data not decoded (libarchive fails on an empty LZMA stream)
    Data,      // a file that `fill` puts the member's data into
};

Content contentOf(const Member& member);

// Whether writeMember reads the member's data, that is, calls `fill`.
inline bool hasData(const Member& member)
{
    return contentOf(member) == Content::Data;
}

// Puts a member's data into its file, already created and emptied.
using Fill = std::function<std::expected<void, Error>(const Fd& file)>;

// Writes one member below the target as contentOf tells: it succeeds with a member that has
// data only once `fill` has succeeded, and calls `fill` for no other. A member whose data
// fails leaves its file empty. The member committed last goes to its temporary name (see
// commit.h).
std::expected<void, Error> writeMember(TargetFiles& files, const Member& member, const Fill& fill);

// Writes a member whose data is already in `written`, an unnamed file of the target's file
// system (O_TMPFILE) with the member's mode: as writeMember would, with that data, for a
// member neither committed last nor of its temporary name. The file is linked at the member's
// name when nothing stands there, and otherwise copied into the file as writeMember makes it.
std::expected<void, Error> placeFile(TargetFiles& files, const Member& member, Fd& written);

std::expected<void, Error> writeBytes(
    const Fd& file, const char* data, std::size_t size, const Member& member);

// The next piece of the reader's current member, as libarchive hands it over: the read block
// of a stored member, a decompressed piece of any other; nothing after the last. A CRC-32
// mismatch fails with the last piece.
std::expected<std::optional<std::span<const char>>, Error> nextPiece(Reader& reader, const Member& member);

// Fills the file with the reader's current member, piece by piece, and polls `cancelled`
// before writing each piece; starts the write-back of a large file as it goes when `writeBack`.
std::expected<void, Error> copyData(Reader& reader, const Fd& file, const Member& member,
    const std::function<bool()>& cancelled, bool writeBack);

// The failure of an extraction stopped by the caller.
Error cancellation();

} // namespace zip::detail
