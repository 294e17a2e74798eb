#pragma once

#include "fs/files.h"

#include <expected>
#include <filesystem>
#include <string>

namespace files {

enum class LockError {
    Held,        // another process holds the folder
    Unavailable, // the folder cannot be opened or its file system takes no locks
};
struct LockFailure {
    LockError kind;
    std::string detail;
};

// Takes an advisory lock (flock) on the folder itself, without waiting and without writing
// anything; the lock lasts while the returned descriptor is open. The descriptor is closed on
// exec, so that a program started from this one (a web browser) never keeps the lock.
std::expected<Fd, LockFailure> lockFolder(const std::filesystem::path& folder);

} // namespace files
