#include "zip/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace zip {

namespace {

constexpr std::size_t copyBufferSize = 1 << 20;

struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int descriptor) : fd(descriptor) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

struct ArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive converts names flagged as UTF-8 into the thread's locale and fails on every
// non-ASCII name under "C"; reading under a UTF-8 locale hands them back as UTF-8. Names
// without the flag come back as the stored bytes in any locale.
locale_t utf8Locale()
{
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (const locale_t found = newlocale(LC_CTYPE_MASK, name, locale_t{}))
                return found;
        return locale_t{};
    }();
    return locale;
}

// Switches this thread to the UTF-8 locale while an archive is read.
struct Utf8LocaleScope {
    locale_t previous{};

    Utf8LocaleScope()
    {
        if (const locale_t locale = utf8Locale())
            previous = uselocale(locale);
    }
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;
    ~Utf8LocaleScope()
    {
        if (previous)
            uselocale(previous);
    }
};

// One open archive, read member by member on one thread.
struct Reader {
    Utf8LocaleScope locale; // first, so that it outlives the handle
    Fd file;
    ArchivePtr handle;
    int index = 0;          // 1-based position of the current member
    bool noMembers = false; // an archive that is only an end record
};

struct Member {
    std::string name; // as libarchive reports it
    bool folder = false;
    bool link = false; // symbolic link: its content is `linkText`
    bool encrypted = false;
    bool empty = false; // a stored size of 0
    std::string linkText;
};

// Where member data goes: the target folder, opened when the first member needs it.
struct Writer {
    std::filesystem::path target;
    Fd folder;
    std::unordered_set<std::string> knownFolders; // relative folders made or checked this run
};

Error failure(ErrorKind kind, std::string detail)
{
    return Error{kind, std::move(detail)};
}

// The name in one line, control characters shown as '?'.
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

bool isPermissionError(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Failure of a file-system call made for a member.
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

// libarchive's own error numbers for a malformed file and an unclassified failure (kept in
// its private archive_platform.h).
constexpr int archiveFormatError = EILSEQ;
constexpr int archiveMiscError = -1;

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

std::expected<void, Error> openArchive(Reader& reader, const std::filesystem::path& path)
{
    const std::string name = path.string();
    reader.file = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader.file) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return std::unexpected(failure(ErrorKind::Missing, name + ": no such file"));
        return std::unexpected(systemFailure(error, "cannot open " + name));
    }
    struct stat status {};
    if (::fstat(reader.file.fd, &status) != 0)
        return std::unexpected(systemFailure(errno, "cannot open " + name));
    if (S_ISDIR(status.st_mode))
        return std::unexpected(failure(ErrorKind::Other, name + " is a folder, not an archive"));
    // libarchive alone reads an empty file as an empty archive.
    if (status.st_size == 0)
        return std::unexpected(failure(ErrorKind::Corrupted, name + " is empty"));

    // libarchive never finds an end record at the start of the file, so it rejects an
    // archive without members.
    if (isOnlyEndRecord(reader.file.fd, status.st_size)) {
        reader.noMembers = true;
        return {};
    }

    reader.handle.reset(archive_read_new());
    if (!reader.handle)
        return std::unexpected(failure(ErrorKind::Other, name + ": out of memory"));
    // The seekable reader alone: members come from the central directory, never from a
    // scan of local headers.
    archive_read_support_format_zip_seekable(reader.handle.get());
    if (archive_read_open_fd(reader.handle.get(), reader.file.fd, copyBufferSize) != ARCHIVE_OK)
        return std::unexpected(archiveFailure(reader.handle.get(), name + " is not a ZIP archive"));
    return {};
}

// The next member, nothing after the last. libarchive's seekable reader takes the members
// from the central directory and walks them by the position of their local headers, which
// is the central directory's order in any archive that a ZIP tool writes.
std::expected<std::optional<Member>, Error> nextMember(Reader& reader)
{
    if (reader.noMembers)
        return std::nullopt;
    archive* handle = reader.handle.get();
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(handle, &entry);
    if (result == ARCHIVE_EOF)
        return std::nullopt;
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
    member.empty = archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0;
    if (member.link) {
        const char* text = archive_entry_symlink(entry);
        member.linkText = text ? text : "";
    }
    return member;
}

bool cancelled(const ExtractOptions& options)
{
    return options.cancelled && options.cancelled();
}

std::expected<int, Error> targetFolder(Writer& writer)
{
    if (writer.folder)
        return writer.folder.fd;
    const std::string name = writer.target.string();
    std::error_code error;
    std::filesystem::create_directories(writer.target, error);
    if (error && error != std::errc::file_exists)
        return std::unexpected(systemFailure(error.value(), "cannot create folder " + name));
    writer.folder = Fd(::open(writer.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!writer.folder)
        return std::unexpected(systemFailure(errno, "cannot open folder " + name));
    return writer.folder.fd;
}

// Creates `relative` and the folders above it below the target, like `mkdir -p`. An existing
// file or link in the way is an error: nothing is ever written through a link.
std::expected<void, Error> makeFolders(Writer& writer, const std::string& relative, const Member& member)
{
    if (relative.empty() || writer.knownFolders.contains(relative))
        return {};
    const auto target = targetFolder(writer);
    if (!target)
        return std::unexpected(target.error());
    for (std::size_t end = 0; end != std::string::npos;) {
        end = relative.find('/', end + 1);
        const std::string folder = relative.substr(0, end);
        if (writer.knownFolders.contains(folder))
            continue;
        if (::mkdirat(*target, folder.c_str(), 0777) != 0) {
            const int error = errno;
            struct stat status {};
            if (error != EEXIST)
                return std::unexpected(systemFailure(
                    error, "cannot create folder " + shown(folder) + " for " + describe(member)));
            if (::fstatat(*target, folder.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(systemFailure(errno, "cannot examine " + shown(folder)));
            if (!S_ISDIR(status.st_mode)) {
                const char* what = S_ISLNK(status.st_mode) ? " is a link" : " is a file";
                return std::unexpected(failure(ErrorKind::Other,
                    shown(folder) + what + " where " + describe(member) + " needs a folder"));
            }
        }
        writer.knownFolders.insert(folder);
    }
    return {};
}

// Creates or empties the member's file; a link standing at that name is replaced, never
// followed.
std::expected<Fd, Error> createFile(Writer& writer, const std::string& relative, const Member& member)
{
    if (const auto slash = relative.rfind('/'); slash != std::string::npos) {
        if (auto made = makeFolders(writer, relative.substr(0, slash), member); !made)
            return std::unexpected(made.error());
    }
    const auto target = targetFolder(writer);
    if (!target)
        return std::unexpected(target.error());
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    Fd file(::openat(*target, relative.c_str(), flags, 0666));
    if (!file && errno == ELOOP && ::unlinkat(*target, relative.c_str(), 0) == 0)
        file = Fd(::openat(*target, relative.c_str(), flags, 0666));
    if (!file) {
        const int error = errno;
        if (error == EISDIR)
            return std::unexpected(failure(ErrorKind::Other,
                shown(relative) + " is a folder where " + describe(member) + " needs a file"));
        return std::unexpected(systemFailure(error, "cannot write " + describe(member)));
    }
    return file;
}

std::expected<void, Error> writeBytes(
    const Fd& file, const char* data, std::size_t size, const Member& member)
{
    while (size > 0) {
        const ssize_t written = ::write(file.fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(systemFailure(errno, "cannot write " + describe(member)));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<void, Error> closeFile(Fd& file, const Member& member)
{
    const int descriptor = std::exchange(file.fd, -1);
    if (::close(descriptor) != 0 && errno != EINTR)
        return std::unexpected(systemFailure(errno, "cannot write " + describe(member)));
    return {};
}

// Copies the current member's data into `file` in large pieces.
std::expected<void, Error> copyData(Reader& reader, const Fd& file, const Member& member,
    std::vector<char>& buffer, const ExtractOptions& options)
{
    for (;;) {
        if (cancelled(options))
            return std::unexpected(failure(ErrorKind::Other, "extraction cancelled"));
        archive* handle = reader.handle.get();
        const la_ssize_t size = archive_read_data(handle, buffer.data(), buffer.size());
        if (size == 0)
            return {};
        // A member that libarchive can skip but not read: an unsupported compression method.
        if (size == ARCHIVE_FAILED)
            return std::unexpected(
                failure(ErrorKind::Other, describe(member) + " cannot be read: " + messageOf(handle)));
        if (size < 0)
            return std::unexpected(archiveFailure(handle, describe(member)));
        if (auto written = writeBytes(file, buffer.data(), static_cast<std::size_t>(size), member); !written)
            return written;
    }
}

// Writes one member below the target. A member whose data fails (a CRC-32 mismatch, say)
// leaves its file as far as it was written.
std::expected<void, Error> extractMember(Reader& reader, Writer& writer, const Member& member,
    std::vector<char>& buffer, const ExtractOptions& options)
{
    const std::string relative = cleanMemberName(member.name);
    if (relative.empty())
        return {};
    if (member.folder)
        return makeFolders(writer, relative, member);
    if (member.encrypted)
        return std::unexpected(failure(ErrorKind::Other, describe(member) + " is encrypted"));
    auto file = createFile(writer, relative, member);
    if (!file)
        return std::unexpected(file.error());
    // Links are never made: the file holds the link's stored text. An empty member is not
    // decoded, as libarchive fails on an empty LZMA stream.
    const std::string& text = member.linkText;
    auto copied = member.link ? writeBytes(*file, text.data(), text.size(), member)
        : member.empty        ? std::expected<void, Error>{}
                              : copyData(reader, *file, member, buffer, options);
    if (!copied)
        return copied;
    return closeFile(*file, member);
}

bool isDrive(std::string_view component)
{
    return component.size() == 2 && component[1] == ':'
        && ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

} // namespace

std::expected<std::vector<std::string>, Error> memberNames(const std::filesystem::path& archive)
{
    Reader reader;
    if (auto opened = openArchive(reader, archive); !opened)
        return std::unexpected(opened.error());
    std::vector<std::string> names;
    for (;;) {
        auto member = nextMember(reader);
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            return names;
        names.push_back(std::move((*member)->name));
    }
}

std::string cleanMemberName(std::string_view name)
{
    std::string clean;
    bool first = true;
    while (!name.empty() || first) {
        const std::size_t slash = name.find('/');
        const std::string_view component = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
        const bool drive = first && isDrive(component);
        first = false;
        if (drive || component.empty() || component == "." || component == "..")
            continue;
        if (!clean.empty())
            clean += '/';
        clean += component;
    }
    return clean;
}

bool overwritesProgram(std::string_view memberName, std::string_view programName)
{
    if (programName.empty())
        return false;
    return memberName == programName || cleanMemberName(memberName) == programName;
}

std::expected<void, Error> extractAll(
    const std::filesystem::path& archive, const std::filesystem::path& target, const ExtractOptions& options)
{
    Reader reader;
    if (auto opened = openArchive(reader, archive); !opened)
        return opened;
    Writer writer{target, {}, {}};
    std::vector<char> buffer(copyBufferSize);
    for (;;) {
        if (cancelled(options))
            return std::unexpected(failure(ErrorKind::Other, "extraction cancelled"));
        auto member = nextMember(reader);
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            return {};
        if (auto written = extractMember(reader, writer, **member, buffer, options); !written)
            return written;
    }
}

} // namespace zip
