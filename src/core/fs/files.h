#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

// Thin file-system helpers with readable errors.
namespace files {

// An owned file descriptor, closed when it goes out of scope.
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
    ~Fd();
    explicit operator bool() const { return fd >= 0; }
};

// Whether anything (file, folder, link, even a dangling one) of that name exists.
bool exists(const std::filesystem::path& path);

// Bytes available to the user on the volume holding `path`; nothing when it cannot be told.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path);

enum class ReadError {
    Missing,     // nothing of that name, or a folder on its way is missing
    NotReadable, // no access, or a failed read
    NotRegular,  // a folder, FIFO, socket or device
    TooLarge,    // longer than the limit the caller gave
};
struct ReadFailure {
    ReadError kind;
    std::string detail;  // "Cannot read <path>: <reason>", on one line
    int error = 0;       // the errno behind it; 0 for a FIFO or device, and for TooLarge
    bool opened = false; // the file was open: its status or its content could not be read
};
// Reads a whole regular file as bytes; a FIFO, socket or device of that name is refused at
// once, never waited for. A file longer than `limit` bytes is refused (TooLarge) after
// reading at most limit + 1 of them.
std::expected<std::string, ReadFailure> readAll(
    const std::filesystem::path& path, std::optional<std::uint64_t> limit = std::nullopt);

// Writes every byte to the open file, as many writes as it takes; the error number when one
// fails.
std::expected<void, int> writeAll(const Fd& file, std::string_view bytes);
// Replaces a regular file's content with `bytes` (creating it when missing); a FIFO, socket or
// device of that name is refused before anything is written.
std::expected<void, std::string> writeAll(const std::filesystem::path& path, std::string_view bytes);

// Makes a new file of that name, open for reading and writing: a file or a link standing there
// is removed first, never followed, so nothing is written through it nor shared with another
// name. A folder there, or anything that cannot be removed, fails with its error number.
std::expected<Fd, int> createAnew(const std::filesystem::path& path);

// Whether `path` itself (a link is not followed) is the open file: the same device and inode.
bool isOpenFile(const std::filesystem::path& path, const Fd& file);

// Removes a file (not a folder).
std::expected<void, std::string> removeFile(const std::filesystem::path& path);

// Removes a folder with everything below it (or a single file of that name).
std::expected<void, std::string> removeTree(const std::filesystem::path& path);

// Creates one folder level.
std::expected<void, std::string> makeFolder(const std::filesystem::path& path);

// Renames `from` to `to` on one file system, never replacing anything already named `to`.
std::expected<void, std::string> renameWithoutReplacing(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Starts the disk's write-back of what `file` holds unwritten from byte `from` on, without
// waiting for it (sync_file_range): a later flush then finds little left. Only a hint; the
// flush reports any failure.
void startWriteBack(const Fd& file, std::uint64_t from = 0);

// The write-back of a large file started as it is written, every 8 MiB, so that it is not left
// whole to the flush: its pages go out while the next ones are made.
struct WriteBack {
    bool enabled = true;
    std::uint64_t written = 0; // bytes written to the file so far
    std::uint64_t started = 0; // the first byte whose write-back has not been started
};

// Notes `size` more bytes written to `file`, and starts the write-back of every 8 MiB written
// since the last start.
void noteWritten(WriteBack& back, const Fd& file, std::size_t size);

// Writes everything the file system that holds `path` has in memory to its disk (syncfs).
std::expected<void, std::string> syncFileSystem(const std::filesystem::path& path);

// Puts a folder's entries (new names, renames, deletions) on the disk (fsync of the folder). A
// file system that cannot flush a folder has nothing more to give.
std::expected<void, std::string> syncFolder(const std::filesystem::path& folder);

// The folder that holds `path`: its parent, or "." for a name of the current directory.
std::filesystem::path folderOf(const std::filesystem::path& path);

struct ReplaceFailure {
    std::string detail;    // "Cannot ... <path>: <reason>"
    bool replaced = false; // the new content has its name; only the folder's flush failed
};
// Replaces the regular file `path` with `bytes`, durably: written under a temporary name beside
// it (".NAME.partial"), flushed, renamed over it, and its folder flushed. Until the rename the
// old file stays as it was; a temporary file left by an earlier run is replaced.
std::expected<void, ReplaceFailure> replaceDurably(const std::filesystem::path& path, std::string_view bytes);

// The process's file-creation mask (umask), read once without changing it.
mode_t creationMask();

// The permissions of a file the program writes: 0666 less `mask`, and for an executable file
// an execute bit beside each read bit left, so that whoever may read it may run it. Nothing
// else (setuid, setgid, sticky, extra write bits) is ever given.
mode_t fileMode(bool executable, mode_t mask);
inline mode_t fileMode(bool executable)
{
    return fileMode(executable, creationMask());
}

// Whether text is well-formed UTF-8.
bool isUtf8(std::string_view text);

} // namespace files
