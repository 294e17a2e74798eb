#include "zip/commit.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace zip::detail {

namespace {

// One syncfs: a flush per file costs a disk round trip per member, a minute and more for an
// archive of many small files (see CONTRIBUTING's benchmark).
std::atomic<Flush> flushSet{Flush::FileSystem};
FlushHook flushHook; // tests only; set while no extraction runs

// What a flush gave, or the error number the test hook makes of it.
int flushResult(bool succeeded, FlushStep step, dev_t device)
{
    const int error = succeeded ? 0 : errno;
    if (error == 0 && flushHook)
        return flushHook(step, device);
    return error;
}

// Flushes a folder's entries; a file system that cannot flush a folder (EINVAL) has nothing
// more to give.
bool syncFolder(int folder)
{
    return ::fsync(folder) == 0 || errno == EINVAL;
}

// The files were written; they did not reach the disk, or the last one its name: neither a
// permission nor a program in use, so a reason of its own.
Error notOnDisk(int error, const std::string& what)
{
    Error failed = systemFailure(error, what);
    failed.kind = ErrorKind::NotOnDisk;
    return failed;
}

Error flushFailure(int error)
{
    return notOnDisk(error, "cannot flush the extracted files to the disk");
}

// Puts every member written so far on the disk, with its name: each file system that received
// a file, not only the target's. syncfs reports a write-back error since Linux 5.8.
std::expected<void, Error> flushWritten(const TargetFiles& files)
{
    if (!files.folder)
        return {}; // nothing was written
    if (!files.syncEachFile) {
        for (const auto& [device, opened] : files.fileSystems) {
            if (const int error = flushResult(::syncfs(opened.fd) == 0, FlushStep::FileSystem, device))
                return std::unexpected(flushFailure(error));
        }
        return {};
    }
    // Each file's data is on the disk already: the folders still hold new names.
    for (const std::string& folder : files.knownFolders) {
        const Fd opened(
            ::openat(files.folder.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened || !syncFolder(opened.fd))
            return std::unexpected(flushFailure(errno));
    }
    if (!syncFolder(files.folder.fd))
        return std::unexpected(flushFailure(errno));
    return {};
}

std::expected<void, Error> commit(TargetFiles& files)
{
    const Member& member = *files.waiting;
    const std::string relative = cleanMemberName(member.name);
    const auto target = targetFolder(files);
    if (!target)
        return std::unexpected(target.error());
    if (auto blocked = notAFile(*target, relative, member))
        return std::unexpected(*blocked);
    if (::renameat(*target, temporaryName(relative).c_str(), *target, relative.c_str()) != 0)
        return std::unexpected(notOnDisk(errno, "cannot put " + describe(member) + " in place"));
    // The new name reaches the disk with its folder. The install is complete once renamed: a
    // folder that cannot be flushed may lose the new name at a power cut, which brings the old
    // one back and the same install is offered again, so it fails nothing.
    const auto slash = relative.rfind('/');
    const Fd parent(slash == std::string::npos
            ? ::dup(*target)
            : ::openat(*target, relative.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    const dev_t device = parent && ::fstat(parent.fd, &status) == 0 ? status.st_dev : 0;
    std::ignore = flushResult(parent && syncFolder(parent.fd), FlushStep::CommittedFolder, device);
    return {};
}

} // namespace

void setFlush(Flush flush)
{
    flushSet = flush;
}

void setFlushHook(FlushHook hook)
{
    flushHook = std::move(hook);
}

TargetFiles targetFiles(const std::filesystem::path& target, const ExtractOptions& options)
{
    // Compared with cleaned member names, so "./version" stands for "version".
    TargetFiles files{target, {}, {}, cleanMemberName(options.commitLast), false, false, {}, std::nullopt, {}};
    files.flush = options.flush || !files.commitLast.empty();
    files.syncEachFile = files.flush && flushSet == Flush::EachFile;
    return files;
}

std::expected<void, Error> prepareCommit(TargetFiles& files, const Member& member)
{
    const auto target = targetFolder(files);
    if (!target)
        return std::unexpected(target.error());
    const std::string relative = cleanMemberName(member.name);
    if (auto blocked = notAFile(*target, relative, member))
        return std::unexpected(*blocked);
    // Whatever stands at the temporary name is ours; a folder there fails when the file is made.
    std::ignore = ::unlinkat(*target, temporaryName(relative).c_str(), 0);
    return {};
}

std::expected<void, Error> finishTarget(TargetFiles& files, std::expected<void, Error> result)
{
    files.flushBehind.reset(); // the flush below takes what it has not
    if (result && files.flush)
        result = flushWritten(files);
    if (result && files.waiting)
        result = commit(files);
    if (!files.commitLast.empty()) {
        const std::string temporary = temporaryName(files.commitLast);
        std::ignore = files.folder ? ::unlinkat(files.folder.fd, temporary.c_str(), 0)
                                   : ::unlinkat(AT_FDCWD, (files.target / temporary).c_str(), 0);
    }
    return result;
}

} // namespace zip::detail

namespace zip {

std::string temporaryName(const std::string& relative)
{
    const auto slash = relative.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return relative.substr(0, name) + "." + relative.substr(name) + ".kestrin-partial";
}

} // namespace zip
