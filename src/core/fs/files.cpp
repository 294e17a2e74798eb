#include "fs/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace files {

namespace {

// "Cannot <action> <path>: <reason>", on one line.
std::string describe(const char* action, const std::filesystem::path& path, int error)
{
    return std::string("Cannot ") + action + " " + path.string() + ": " + std::strerror(error);
}

// "Cannot <action> <path>: not a regular file" for a FIFO, a socket or a device.
std::string notRegular(const char* action, const std::filesystem::path& path)
{
    return std::string("Cannot ") + action + " " + path.string() + ": not a regular file";
}

// The mask as the kernel reports it (Linux 4.7 and later); nothing when it is not reported.
std::optional<mode_t> reportedMask()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return std::nullopt;
}

} // namespace

mode_t creationMask()
{
    // umask() can only be read by setting it, which would race with files that other threads
    // create meanwhile; it is set back at once where the kernel does not report it.
    static const mode_t mask = [] {
        if (const auto reported = reportedMask())
            return *reported;
        const mode_t old = ::umask(022);
        ::umask(old);
        return old;
    }();
    return mask;
}

mode_t fileMode(bool executable, mode_t mask)
{
    const mode_t plain = 0666 & ~mask;
    return executable ? plain | ((plain & 0444) >> 2) : plain;
}

Fd::~Fd()
{
    if (fd >= 0)
        ::close(fd);
}

bool exists(const std::filesystem::path& path)
{
    std::error_code error;
    using std::filesystem::file_type;
    const file_type type = std::filesystem::symlink_status(path, error).type();
    return type != file_type::not_found && type != file_type::none;
}

std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path)
{
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

std::expected<std::string, ReadFailure> readAll(
    const std::filesystem::path& path, std::optional<std::uint64_t> limit)
{
    // O_NONBLOCK: a FIFO of that name without a writer would hold the caller for good.
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        const int error = errno;
        if (error == ENXIO) // a socket, or a device without its driver
            return std::unexpected(ReadFailure{ReadError::NotRegular, notRegular("read", path), error});
        const ReadError kind
            = (error == ENOENT || error == ENOTDIR) ? ReadError::Missing : ReadError::NotReadable;
        return std::unexpected(ReadFailure{kind, describe("read", path, error), error});
    }
    const auto failed = [&](int error) {
        return std::unexpected(
            ReadFailure{ReadError::NotReadable, describe("read", path, error), error, true});
    };
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return failed(errno);
    if (S_ISDIR(status.st_mode))
        return std::unexpected(
            ReadFailure{ReadError::NotRegular, describe("read", path, EISDIR), EISDIR, true});
    if (!S_ISREG(status.st_mode))
        return std::unexpected(ReadFailure{ReadError::NotRegular, notRegular("read", path), 0, true});

    const auto tooLarge = [&] {
        return std::unexpected(ReadFailure{ReadError::TooLarge,
            "Cannot read " + path.string() + ": larger than " + std::to_string(*limit)
                + " bytes, the most that is read of it",
            0, true});
    };
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    if (limit && size > *limit)
        return tooLarge();
    // One byte past the limit tells a file that is longer than its size said (one that grows,
    // or one of /proc, which reports none) from one that fits.
    const std::uint64_t most = limit ? std::min(*limit, std::uint64_t{SIZE_MAX} - 1) + 1 : SIZE_MAX;

    // Read straight into the result, reserved at the file's size and a byte more, so that a file
    // that keeps its size leaves no copy of its bytes (a signing key's among them) elsewhere.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(size + 1, most)));
    while (bytes.size() < most) {
        const std::size_t held = bytes.size();
        std::size_t room = bytes.capacity() - held;
        if (room == 0)
            room = std::max<std::size_t>(held, 64 * 1024);
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, most - held));
        bytes.resize(held + room);
        const ssize_t count = ::read(file.fd, bytes.data() + held, room);
        const int error = errno;
        bytes.resize(held + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count == 0)
            break;
        if (count < 0 && error != EINTR)
            return failed(error);
    }
    if (limit && bytes.size() > *limit)
        return tooLarge();
    return bytes;
}

std::expected<void, int> writeAll(const Fd& file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(errno);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> writeAll(const std::filesystem::path& path, std::string_view bytes)
{
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting for one.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file) {
        const int error = errno;
        struct stat status {};
        if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            return std::unexpected(notRegular("write", path));
        return std::unexpected(describe("write", path, error));
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return std::unexpected(describe("write", path, errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(notRegular("write", path));
    if (auto written = writeAll(file, bytes); !written)
        return std::unexpected(describe("write", path, written.error()));
    // Closed here, so that a failing close is reported.
    if (::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR)
        return std::unexpected(describe("write", path, errno));
    return {};
}

std::expected<Fd, int> createAnew(const std::filesystem::path& path)
{
    // unlink never follows a link, and fails on a folder (EISDIR).
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno);
    Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected(errno);
    return file;
}

bool isOpenFile(const std::filesystem::path& path, const Fd& file)
{
    struct stat named {};
    struct stat opened {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(file.fd, &opened) == 0
        && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::expected<void, std::string> removeFile(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(describe("delete", path, errno));
    return {};
}

std::expected<void, std::string> removeTree(const std::filesystem::path& path)
{
    // remove_all deletes links themselves and never follows them.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        return std::unexpected(describe("delete", path, error.value()));
    return {};
}

std::expected<void, std::string> makeFolder(const std::filesystem::path& path)
{
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    const int error = errno;
    struct stat status {};
    if (error == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return {};
    return std::unexpected(describe("create folder", path, error));
}

std::expected<void, std::string> renameWithoutReplacing(
    const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int error = errno;
    // A file system without RENAME_NOREPLACE: the test and the rename are two steps there.
    if (error == EINVAL && !files::exists(to)) {
        if (::rename(from.c_str(), to.c_str()) == 0)
            return {};
        error = errno;
    }
    return std::unexpected(
        "Cannot rename " + from.string() + " to " + to.string() + ": " + std::strerror(error));
}

void startWriteBack(const Fd& file, std::uint64_t from)
{
    ::sync_file_range(file.fd, static_cast<off_t>(from), 0, SYNC_FILE_RANGE_WRITE);
}

void noteWritten(WriteBack& back, const Fd& file, std::size_t size)
{
    constexpr std::uint64_t step = 8 << 20;
    back.written += size;
    if (!back.enabled || back.written - back.started < step)
        return;
    // To the file's end: what went before the counted bytes (a head written apart) is covered too.
    startWriteBack(file, back.started);
    back.started = back.written;
}

std::expected<void, std::string> syncFileSystem(const std::filesystem::path& path)
{
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file || ::syncfs(file.fd) != 0)
        return std::unexpected(describe("write to disk", path, errno));
    return {};
}

std::expected<void, std::string> syncFolder(const std::filesystem::path& folder)
{
    const Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened || (::fsync(opened.fd) != 0 && errno != EINVAL))
        return std::unexpected(describe("write to disk", folder, errno));
    return {};
}

std::filesystem::path folderOf(const std::filesystem::path& path)
{
    std::filesystem::path name = path;
    if (!name.has_filename())
        name = name.parent_path(); // "Beta/"
    const std::filesystem::path parent = name.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::expected<void, ReplaceFailure> replaceDurably(const std::filesystem::path& path, std::string_view bytes)
{
    const std::filesystem::path temporary
        = path.parent_path() / ("." + path.filename().string() + ".partial");
    const auto failed = [](const char* action, const std::filesystem::path& on, int error) {
        return std::unexpected(ReplaceFailure{describe(action, on, error)});
    };
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return failed("write", temporary, errno);
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file)
        return failed("write", temporary, errno);
    int error = 0;
    if (auto written = writeAll(file, bytes); !written)
        error = written.error();
    else if (::fsync(file.fd) != 0 || (::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR))
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return failed("write to disk", temporary, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        return failed("rename", temporary, error);
    }
    if (auto synced = syncFolder(folderOf(path)); !synced)
        return std::unexpected(ReplaceFailure{synced.error(), true});
    return {};
}

bool isUtf8(std::string_view text)
{
    const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = byteAt(i);
        // The sequence's length and the smallest code point it may carry, so that overlong
        // forms fail.
        std::size_t length = 1;
        char32_t code = lead;
        char32_t minimum = 0;
        if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        } else if (lead >= 0x80) {
            return false; // a continuation byte without a lead, or no lead at all
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byteAt(i + k) & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (byteAt(i + k) & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace files
