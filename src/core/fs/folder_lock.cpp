/*
 * Opens the folder and takes an exclusive, non-blocking flock on that descriptor, so whoever owns
 * the returned Fd owns the lock.
 */
#include "fs/folder_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace files {

std::expected<Fd, LockFailure> lockFolder(const std::filesystem::path& folder)
{
    Fd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor)
        return std::unexpected(LockFailure{
            LockError::Unavailable, "Cannot open " + folder.string() + ": " + std::strerror(errno)});
    while (::flock(descriptor.fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since building the message below may overwrite errno.
        const int error = errno;
        if (error == EINTR)
            continue;
        const LockError kind = error == EWOULDBLOCK ? LockError::Held : LockError::Unavailable;
        return std::unexpected(
            LockFailure{kind, "Cannot lock " + folder.string() + ": " + std::strerror(error)});
    }
    // Moved into the result, leaving -1 in the local, so the lock survives the return.
    return descriptor;
}

} // namespace files
