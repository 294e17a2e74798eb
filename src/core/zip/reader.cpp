#include "zip/reader.h"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zip::detail {

namespace {

bool isPermissionError(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// libarchive's own error numbers for a malformed file and an unclassified failure (kept in
// its private archive_platform.h).
constexpr int archiveFormatError = EILSEQ;
constexpr int archiveMiscError = -1;

// Whether the file is an end-of-central-directory record with no members, and its comment.
bool isOnlyEndRecord(int fd, off_t size)
{
    unsigned char record[22];
    if (size < 22 || ::pread(fd, record, sizeof record, 0) != static_cast<ssize_t>(sizeof record))
        return false;
    const auto field = [&](int at) { return record[at] | (record[at + 1] << 8); };
    const bool noEntries = field(4) == 0 && field(6) == 0 && field(8) == 0 && field(10) == 0 && field(12) == 0
        && field(14) == 0 && field(16) == 0 && field(18) == 0;
    return std::memcmp(record, "PK\5\6", 4) == 0 && noEntries && 22 + field(20) == size;
}

// libarchive's callbacks over a Source.
la_ssize_t readBlock(archive* handle, void* data, const void** buffer)
{
    auto& source = *static_cast<Source*>(data);
    auto wanted
        = std::min<std::int64_t>(static_cast<std::int64_t>(source.nextRead), source.size - source.offset);
    *buffer = source.block.data();
    if (wanted <= 0)
        return 0;
    if (source.offset >= source.fileEnd) {
        const auto from = static_cast<std::size_t>(source.offset - source.fileEnd);
        *buffer = source.tail.data() + from;
        source.offset += wanted;
        return wanted;
    }
    wanted = std::min(wanted, source.fileEnd - source.offset);
    for (;;) {
        const ssize_t got
            = ::pread(source.fd, source.block.data(), static_cast<std::size_t>(wanted), source.offset);
        if (got >= 0) {
            source.offset += got;
            source.nextRead = std::min(source.nextRead * 2, source.block.size());
            return got;
        }
        if (errno != EINTR) {
            archive_set_error(handle, errno, "cannot read the archive");
            return -1;
        }
    }
}

la_int64_t skipBytes(archive*, void* data, la_int64_t request)
{
    auto& source = *static_cast<Source*>(data);
    const la_int64_t skipped = std::clamp<la_int64_t>(source.size - source.offset, 0, request);
    source.offset += skipped;
    source.nextRead = std::min(firstRead, source.block.size());
    return skipped;
}

la_int64_t seekTo(archive*, void* data, la_int64_t offset, int whence)
{
    auto& source = *static_cast<Source*>(data);
    const la_int64_t base = whence == SEEK_CUR ? source.offset : whence == SEEK_END ? source.size : 0;
    if (offset > source.size - base || base + offset < 0)
        return ARCHIVE_FATAL;
    source.offset = base + offset;
    source.nextRead = std::min(firstRead, source.block.size());
    return source.offset;
}

} // namespace

Error failure(ErrorKind kind, std::string detail)
{
    return Error{kind, std::move(detail)};
}

std::string shown(std::string_view name)
{
    std::string text = "\"";
    for (const char c : name)
        text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return text + "\"";
}

std::string describe(const Member& member)
{
    return "member " + shown(member.name);
}

Error systemFailure(int error, const std::string& what)
{
    const std::string reason = std::strerror(error);
    if (isPermissionError(error))
        return failure(ErrorKind::PermissionDenied, what + ": " + reason);
    if (error == ENOSPC || error == EDQUOT)
        return failure(ErrorKind::Other, what + ": the disk is full (" + reason + ")");
    if (error == ETXTBSY)
        return failure(ErrorKind::Other, what + ": the file is a running program (" + reason + ")");
    return failure(ErrorKind::Other, what + ": " + reason);
}

std::string messageOf(archive* handle)
{
    const char* message = archive_error_string(handle);
    return message ? message : "damaged archive";
}

// libarchive reports damage with its own error numbers (or none); a real system error
// number means the file could not be read.
Error archiveFailure(archive* handle, const std::string& what)
{
    const int error = archive_errno(handle);
    const std::string reason = messageOf(handle);
    if (error == 0 || error == archiveMiscError || error == archiveFormatError)
        return failure(ErrorKind::Corrupted, what + ": " + reason);
    if (isPermissionError(error))
        return failure(ErrorKind::PermissionDenied, what + ": " + reason);
    return failure(ErrorKind::Other, what + ": " + reason);
}

namespace {

// Hands the reader's source to a new libarchive handle: the seekable reader alone, so that
// members come from the central directory, never from a scan of local headers.
std::expected<void, Error> openHandle(Reader& reader, const std::string& name)
{
    reader.handle.reset(archive_read_new());
    if (!reader.handle)
        return std::unexpected(failure(ErrorKind::Other, name + ": out of memory"));
    archive* handle = reader.handle.get();
    Source& source = reader.source;
    archive_read_support_format_zip_seekable(handle);
    source.offset = 0;
    source.nextRead = std::min(firstRead, source.block.size());
    archive_read_set_callback_data(handle, &source);
    archive_read_set_read_callback(handle, readBlock);
    archive_read_set_skip_callback(handle, skipBytes);
    archive_read_set_seek_callback(handle, seekTo);
    if (archive_read_open1(handle) != ARCHIVE_OK)
        return std::unexpected(archiveFailure(handle, name + " is not a ZIP archive"));
    return {};
}

} // namespace

std::expected<Fd, Error> openFile(const std::filesystem::path& path)
{
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return std::unexpected(failure(ErrorKind::Missing, path.string() + ": no such file"));
        return std::unexpected(systemFailure(error, "cannot open " + path.string()));
    }
    return file;
}

std::expected<void, Error> openArchive(
    Reader& reader, const std::filesystem::path& path, std::size_t blockSize)
{
    auto file = openFile(path);
    if (!file)
        return std::unexpected(file.error());
    reader.source.owned = std::move(*file);
    return openArchive(reader, LentArchive{reader.source.owned.fd, path.string()}, blockSize);
}

std::expected<void, Error> openArchive(Reader& reader, const LentArchive& archive, std::size_t blockSize)
{
    const std::string& name = archive.name;
    Source& source = reader.source;
    source.fd = archive.fd;
    struct stat status {};
    if (::fstat(source.fd, &status) != 0)
        return std::unexpected(systemFailure(errno, "cannot open " + name));
    if (S_ISDIR(status.st_mode))
        return std::unexpected(failure(ErrorKind::Other, name + " is a folder, not an archive"));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(failure(ErrorKind::Other, name + " is not a file"));
    // libarchive alone reads an empty file as an empty archive.
    if (status.st_size == 0)
        return std::unexpected(failure(ErrorKind::Corrupted, name + " is empty"));

    // libarchive never finds an end record at the start of the file, so it rejects an
    // archive without members.
    if (isOnlyEndRecord(source.fd, status.st_size)) {
        reader.noMembers = true;
        return {};
    }
    source.size = status.st_size;
    auto listing = checkListing(source.fd, source.size);
    if (!listing)
        return std::unexpected(failure(listing.error().kind, name + ": " + listing.error().detail));
    if (*listing) {
        // libarchive is shown the file up to its end record, which it then finds in its last
        // 16 KiB whatever the length of the comment.
        source.size = static_cast<std::int64_t>((*listing)->end());
        reader.expected = (*listing)->members;
    }
    source.fileEnd = source.size;
    source.block.resize(blockSize);
    return openHandle(reader, name);
}

std::expected<void, Error> openWindow(Reader& reader, int fd, const Window& window)
{
    reader.handle.reset();
    reader.index = static_cast<int>(window.first);
    reader.noMembers = false;
    reader.expected.reset();
    Source& source = reader.source;
    source.owned = Fd();
    source.fd = fd;
    source.fileEnd = static_cast<std::int64_t>(window.fileEnd);
    source.tail = window.tail;
    source.size = source.fileEnd + static_cast<std::int64_t>(source.tail.size());
    if (source.block.empty())
        source.block.resize(largestRead);
    return openHandle(reader, "member #" + std::to_string(window.first + 1));
}

// libarchive's seekable reader takes the members from the central directory and walks them
// by the position of their local headers, which is the central directory's order in any
// archive that a ZIP tool writes.
std::expected<std::optional<Member>, Error> nextMember(Reader& reader)
{
    if (reader.noMembers)
        return std::nullopt;
    archive* handle = reader.handle.get();
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(handle, &entry);
    if (result == ARCHIVE_EOF) {
        const auto read = static_cast<std::uint64_t>(reader.index);
        if (reader.expected && read != *reader.expected)
            return std::unexpected(failure(ErrorKind::Corrupted,
                "the central directory holds " + std::to_string(*reader.expected) + " members, "
                    + std::to_string(read) + " could be read"));
        return std::nullopt;
    }
    ++reader.index;
    const std::string position = "member #" + std::to_string(reader.index);
    if (result < ARCHIVE_WARN) {
        if (entry && archive_entry_is_metadata_encrypted(entry))
            return std::unexpected(failure(ErrorKind::Other, position + " is encrypted"));
        return std::unexpected(archiveFailure(handle, position));
    }
    const char* name = archive_entry_pathname(entry);
    if (!name)
        return std::unexpected(
            failure(ErrorKind::Corrupted, position + ": its name is marked as UTF-8 but is not"));

    Member member;
    member.name = name;
    // A warning here means the local header disagrees with the central directory.
    if (result == ARCHIVE_WARN)
        return std::unexpected(archiveFailure(handle, describe(member)));
    const auto type = archive_entry_filetype(entry);
    member.folder = type == AE_IFDIR;
    member.link = type == AE_IFLNK;
    member.encrypted = archive_entry_is_data_encrypted(entry) != 0;
    // libarchive takes the stored mode only from archives made on a Unix host; for other
    // hosts it reports none, or a guess without execute bits.
    member.executable = type == AE_IFREG && (archive_entry_perm(entry) & 0111) != 0;
    if (archive_entry_size_is_set(entry))
        member.size = archive_entry_size(entry);
    member.empty = member.size == 0;
    if (member.link) {
        const char* text = archive_entry_symlink(entry);
        member.linkText = text ? text : "";
    }
    // Such a member has no file to be written to; only an empty folder entry ("./", "../")
    // names nothing to be made.
    if (cleanMemberName(member.name).empty() && !(member.folder && member.empty))
        return std::unexpected(
            failure(ErrorKind::Corrupted, describe(member) + " names no file below the target"));
    return member;
}

} // namespace zip::detail
