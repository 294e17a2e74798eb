#include "zip/target_files.h"

#include "zip/commit.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace zip::detail {

namespace {

// What stands where a file must go, when it is neither a file nor a link.
const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a file";
}

Error inTheWay(const std::string& relative, mode_t mode, const Member& member)
{
    return failure(ErrorKind::Other,
        shown(relative) + " is " + kindOf(mode) + " where " + describe(member) + " needs a file");
}

} // namespace

std::optional<Error> notAFile(int folder, const std::string& relative, const Member& member)
{
    struct stat status {};
    if (::fstatat(folder, relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(status.st_mode)
        || S_ISLNK(status.st_mode))
        return std::nullopt;
    return inTheWay(relative, status.st_mode, member);
}

std::expected<int, Error> targetFolder(TargetFiles& files)
{
    if (files.folder)
        return files.folder.fd;
    const std::string name = files.target.string();
    std::error_code error;
    std::filesystem::create_directories(files.target, error);
    if (error && error != std::errc::file_exists)
        return std::unexpected(systemFailure(error.value(), "cannot create folder " + name));
    files.folder = Fd(::open(files.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!files.folder)
        return std::unexpected(systemFailure(errno, "cannot open folder " + name));
    struct stat status {};
    if (::fstat(files.folder.fd, &status) == 0)
        noteFileSystem(files, status.st_dev, files.folder.fd);
    if (writesBack(files))
        files.flushBehind = std::make_unique<files::FlushBehind>(files.folder.fd);
    return files.folder.fd;
}

void noteFileSystem(TargetFiles& files, dev_t device, int opened)
{
    if (!files.flush || files.fileSystems.contains(device))
        return;
    Fd kept(::fcntl(opened, F_DUPFD_CLOEXEC, 0));
    if (kept)
        files.fileSystems.emplace(device, std::move(kept));
}

namespace {

// Creates `relative` and the folders above it below the target, like `mkdir -p`. An existing
// file or link in the way is an error: nothing is ever written through a link.
std::expected<void, Error> makeFolders(TargetFiles& files, const std::string& relative, const Member& member)
{
    if (relative.empty() || files.knownFolders.contains(relative))
        return {};
    const auto target = targetFolder(files);
    if (!target)
        return std::unexpected(target.error());
    for (std::size_t end = 0; end != std::string::npos;) {
        end = relative.find('/', end + 1);
        const std::string folder = relative.substr(0, end);
        if (files.knownFolders.contains(folder))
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
            // A folder that was there may be another mount; a new one lies on its parent's.
            if (files.flush && !files.fileSystems.contains(status.st_dev)) {
                const Fd opened(
                    ::openat(*target, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat entered {};
                if (!opened || ::fstat(opened.fd, &entered) != 0)
                    return std::unexpected(systemFailure(errno, "cannot open folder " + shown(folder)));
                noteFileSystem(files, entered.st_dev, opened.fd);
            }
        }
        files.knownFolders.insert(folder);
    }
    return {};
}

// Gives the member's file the mode files::fileMode gives it. A file that was there keeps its old
// mode until set; the umask may take an execute bit that the mode gives (umask 011, say) from a
// new one.
std::expected<void, Error> giveMode(TargetFiles& files, const Fd& file, bool created, const Member& member)
{
    const mode_t mode = files::fileMode(member.executable);
    if (created && (mode & files::creationMask()) == 0)
        return {};
    struct stat status {};
    const bool known = ::fstat(file.fd, &status) == 0;
    // A file that was there may be a mount of its own.
    if (known && !created)
        noteFileSystem(files, status.st_dev, file.fd);
    const bool differs = !known || (status.st_mode & 07777) != mode;
    // Where modes cannot be set (FAT and exFAT volumes, another user's file that we may
    // write), the file keeps the mode it has, as files always did before.
    if (differs && ::fchmod(file.fd, mode) != 0 && errno != EPERM && errno != EROFS && errno != EOPNOTSUPP)
        return std::unexpected(systemFailure(errno, "cannot set the mode of " + describe(member)));
    return {};
}

// Creates or empties the member's file, with the mode files::fileMode gives it, a file that
// was there included; a link standing at that name is replaced, never followed.
std::expected<Fd, Error> createFile(TargetFiles& files, const std::string& relative, const Member& member)
{
    if (const auto slash = relative.rfind('/'); slash != std::string::npos) {
        if (auto made = makeFolders(files, relative.substr(0, slash), member); !made)
            return std::unexpected(made.error());
    }
    const auto target = targetFolder(files);
    if (!target)
        return std::unexpected(target.error());
    const mode_t mode = files::fileMode(member.executable);
    constexpr int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd file(::openat(*target, relative.c_str(), create, mode));
    bool created = static_cast<bool>(file);
    if (!file && errno == EEXIST) {
        // What is there is looked at first: a named pipe or a device is never opened, nor is
        // anything waited for (O_NONBLOCK) should one take the file's place meanwhile.
        if (auto blocked = notAFile(*target, relative, member))
            return std::unexpected(*blocked);
        file = Fd(
            ::openat(*target, relative.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file && errno == ELOOP && ::unlinkat(*target, relative.c_str(), 0) == 0) {
            file = Fd(::openat(*target, relative.c_str(), create, mode));
            created = static_cast<bool>(file);
        }
        struct stat status {};
        if (file && !created && ::fstat(file.fd, &status) == 0 && !S_ISREG(status.st_mode))
            return std::unexpected(inTheWay(relative, status.st_mode, member));
    }
    if (!file) {
        const int error = errno;
        if (error == EISDIR)
            return std::unexpected(failure(ErrorKind::Other,
                shown(relative) + " is a folder where " + describe(member) + " needs a file"));
        return std::unexpected(systemFailure(error, "cannot write " + describe(member)));
    }
    if (auto given = giveMode(files, file, created, member); !given)
        return std::unexpected(given.error());
    return file;
}

// Copies the whole of `from` into `to`, in the kernel where the file systems can.
std::expected<void, Error> copyInto(const Fd& from, const Fd& to, const Member& member)
{
    loff_t offset = 0;
    for (;;) {
        const ssize_t copied = ::copy_file_range(from.fd, &offset, to.fd, nullptr, std::size_t{1} << 30, 0);
        if (copied == 0)
            return {};
        if (copied > 0 || errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
            return std::unexpected(systemFailure(errno, "cannot write " + describe(member)));
        break;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::pread(from.fd, buffer.data(), buffer.size(), offset);
        if (got == 0)
            return {};
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(systemFailure(errno, "cannot write " + describe(member)));
        if (auto written = writeBytes(to, buffer.data(), static_cast<std::size_t>(got), member); !written)
            return written;
        offset += got;
    }
}

std::expected<void, Error> closeFile(Fd& file, const Member& member)
{
    const int descriptor = std::exchange(file.fd, -1);
    if (::close(descriptor) != 0 && errno != EINTR)
        return std::unexpected(systemFailure(errno, "cannot write " + describe(member)));
    return {};
}

} // namespace

Error cancellation()
{
    return failure(ErrorKind::Other, "extraction cancelled");
}

std::expected<void, Error> writeBytes(
    const Fd& file, const char* data, std::size_t size, const Member& member)
{
    if (auto written = files::writeAll(file, std::string_view(data, size)); !written)
        return std::unexpected(systemFailure(written.error(), "cannot write " + describe(member)));
    return {};
}

std::expected<std::optional<std::span<const char>>, Error> nextPiece(Reader& reader, const Member& member)
{
    archive* handle = reader.handle.get();
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int result = ARCHIVE_OK;
    // libarchive may hand over an empty piece before the end.
    do
        result = archive_read_data_block(handle, &block, &size, &offset);
    while (result == ARCHIVE_OK && size == 0);
    if (result == ARCHIVE_EOF)
        return std::nullopt;
    // A member that libarchive can skip but not read: an unsupported compression method.
    if (result == ARCHIVE_FAILED)
        return std::unexpected(
            failure(ErrorKind::Other, describe(member) + " cannot be read: " + messageOf(handle)));
    if (result != ARCHIVE_OK)
        return std::unexpected(archiveFailure(handle, describe(member)));
    return std::span<const char>(static_cast<const char*>(block), size);
}

std::expected<void, Error> copyData(Reader& reader, const Fd& file, const Member& member,
    const std::function<bool()>& cancelled, bool writeBack)
{
    files::WriteBack back{writeBack, 0, 0};
    for (;;) {
        // Written straight from libarchive's buffer.
        const auto piece = nextPiece(reader, member);
        if (!piece)
            return std::unexpected(piece.error());
        if (!*piece)
            return {};
        if (cancelled && cancelled())
            return std::unexpected(cancellation());
        if (auto written = writeBytes(file, (*piece)->data(), (*piece)->size(), member); !written)
            return written;
        files::noteWritten(back, file, (*piece)->size());
    }
}

namespace {

Content contentOf(const Member& member, const std::string& relative)
{
    if (relative.empty())
        return Content::Skipped;
    if (member.folder)
        return Content::Folder;
    if (member.encrypted)
        return Content::Encrypted;
    if (member.link)
        return Content::Link;
    return member.empty ? Content::Empty : Content::Data;
}

} // namespace

Content contentOf(const Member& member)
{
    return contentOf(member, cleanMemberName(member.name));
}

std::expected<void, Error> writeMember(TargetFiles& files, const Member& member, const Fill& fill)
{
    const std::string relative = cleanMemberName(member.name);
    const Content content = contentOf(member, relative);
    switch (content) {
    case Content::Skipped:
        return {};
    case Content::Folder:
        return makeFolders(files, relative, member);
    case Content::Encrypted:
        return std::unexpected(failure(ErrorKind::Other, describe(member) + " is encrypted"));
    case Content::Link:
    case Content::Empty:
    case Content::Data:
        break;
    }
    // A member of the temporary name would overwrite the version file in the making.
    if (!files.commitLast.empty() && relative == temporaryName(files.commitLast))
        return std::unexpected(failure(ErrorKind::Other,
            describe(member) + " takes the name under which " + shown(files.commitLast) + " is written"));
    const bool last = relative == files.commitLast;
    if (last) {
        if (auto ready = prepareCommit(files, member); !ready)
            return ready;
    }
    auto file = createFile(files, last ? temporaryName(relative) : relative, member);
    if (!file)
        return std::unexpected(file.error());
    // Links are never made: the file holds the link's stored text.
    const std::string& text = member.linkText;
    auto filled = content == Content::Link ? writeBytes(*file, text.data(), text.size(), member)
        : content == Content::Data         ? fill(*file)
                                           : std::expected<void, Error>{};
    // What a failing member left is emptied, so no member is ever left half written.
    if (!filled) {
        std::ignore = ::ftruncate(file->fd, 0);
        return filled;
    }
    if (files.syncEachFile && ::fdatasync(file->fd) != 0)
        return std::unexpected(systemFailure(errno, "cannot write " + describe(member)));
    if (writesBack(files) && content == Content::Data && (member.size < 0 || member.size >= writeBackFrom))
        files::startWriteBack(*file);
    if (last)
        files.waiting = member;
    return closeFile(*file, member);
}

std::expected<void, Error> placeFile(TargetFiles& files, const Member& member, Fd& written)
{
    const std::string relative = cleanMemberName(member.name);
    if (const auto slash = relative.rfind('/'); slash != std::string::npos) {
        if (auto made = makeFolders(files, relative.substr(0, slash), member); !made)
            return made;
    }
    const auto target = targetFolder(files);
    if (!target)
        return std::unexpected(target.error());
    if (auto given = giveMode(files, written, true, member); !given)
        return given;
    // Linked by its name in /proc: linking a descriptor itself (AT_EMPTY_PATH) takes a privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(written.fd);
    if (::linkat(AT_FDCWD, self.c_str(), *target, relative.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return closeFile(written, member);
    // Something stands at the name, or the file cannot be linked there: the member is written
    // as any other, from the file.
    return writeMember(files, member, [&](const Fd& file) { return copyInto(written, file, member); });
}

} // namespace zip::detail
