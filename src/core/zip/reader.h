#pragma once

#include "clib/c_handle.h"
#include "fs/files.h"
#include "zip/directory.h"
#include "zip/utf8_locale.h"
#include "zip/zip.h"

#include <archive.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The parts of the ZIP module shared by the single-threaded and the parallel extraction:
// reading members through libarchive, and the failure texts.
namespace zip::detail {

using files::Fd;

using ArchivePtr = clib::Handle<archive, archive_read_free>;

// A reader runs under a UTF-8 locale, for the names libarchive converts.
using zip::Utf8LocaleScope;

// The archive file as libarchive reads it: blocks read at a position of our own, so that
// passing over a member costs nothing and every reader has its own position in the file.
// Reads start small after a jump, where often only a header is wanted, and double while
// they follow on, up to the block's size.
// A reader of a window of the directory reads the file up to `fileEnd` and then `tail`.
struct Source {
    Fd owned;    // the archive file, when the reader opened it itself
    int fd = -1; // the archive file, owned or lent
    std::int64_t size = 0;
    std::int64_t fileEnd = 0;
    std::string tail;
    std::int64_t offset = 0;
    std::vector<char> block;
    std::size_t nextRead = 0;
};

// One open archive, read member by member on the thread that opened it.
struct Reader {
    Utf8LocaleScope locale; // first, so that it outlives the handle
    Source source;
    ArchivePtr handle;      // after the source, which it reads until freed
    int index = 0;          // 1-based position of the current member
    bool noMembers = false; // an archive that is only an end record
    // The members libarchive must list, as the end record and the central directory state them;
    // nothing for a window, whose reader need not be read to the end.
    std::optional<std::uint64_t> expected;
};

// A member as its header describes it.
struct Member {
    std::string name; // as libarchive reports it
    bool folder = false;
    bool link = false; // symbolic link: its content is `linkText`
    bool encrypted = false;
    bool empty = false;      // a stored size of 0
    bool executable = false; // a file whose stored Unix mode has an execute bit
    std::int64_t size = -1;  // the stored uncompressed size, -1 when unknown
    std::string linkText;
};

// Bytes read from the archive at once: the first read after a jump, and the most.
constexpr std::size_t firstRead = 16 * 1024;
constexpr std::size_t largestRead = 1024 * 1024;

// The archive file at `path`, opened for reading: Missing when nothing is there.
std::expected<Fd, Error> openFile(const std::filesystem::path& path);

// Opens `reader` on the whole archive, which it borrows (a lent archive) or opens itself.
std::expected<void, Error> openArchive(
    Reader& reader, const LentArchive& archive, std::size_t blockSize = largestRead);
std::expected<void, Error> openArchive(
    Reader& reader, const std::filesystem::path& path, std::size_t blockSize = largestRead);

// Opens `reader` afresh on a window of the archive open as `fd`, which the reader borrows: it
// lists the window's members, numbered on from the window's first. The reader keeps its
// read block.
std::expected<void, Error> openWindow(Reader& reader, int fd, const Window& window);

// The next member in archive order, nothing after the last. A member whose name cleans to
// nothing and that is not an empty folder is corrupted, and so is an end of the archive
// before or after the members expected.
std::expected<std::optional<Member>, Error> nextMember(Reader& reader);

// Offers every member's name, in archive order, to `visit`; reads headers only.
std::expected<void, Error> forEachName(
    const LentArchive& archive, const std::function<void(std::string&& name)>& visit);

// The check ExtractOptions::refuse asks for, done before anything is written.
std::expected<void, Error> checkNames(const LentArchive& archive, const ExtractOptions& options);

Error failure(ErrorKind kind, std::string detail);
// "member "name"", control characters shown as '?'.
std::string describe(const Member& member);
// The name in one line between quotes, control characters shown as '?'.
std::string shown(std::string_view name);
// Failure of a file-system call: permission, full disk and busy program told apart.
Error systemFailure(int error, const std::string& what);
// Failure reported by libarchive: damage, permission or anything else.
Error archiveFailure(archive* handle, const std::string& what);
// libarchive's description of its last failure.
std::string messageOf(archive* handle);

} // namespace zip::detail
