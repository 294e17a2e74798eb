#include "zip/commit.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <tuple>
#include <unistd.h>

namespace zip::detail {

namespace {

// One syncfs: a flush per file costs a disk round trip per member, a minute and more for an
// archive of many small files (see CONTRIBUTING's benchmark).
std::atomic<Flush> flushSet{Flush::FileSystem};

// Flushes a folder's entries; a file system that cannot flush a folder (EINVAL) has nothing
// more to give.
bool syncFolder(int folder)
{
    return ::fsync(folder) == 0 || errno == EINVAL;
}

Error flushFailure(int error)
{
    return systemFailure(error, "cannot flush the extracted files to the disk");
}

// Puts every member written so far on the disk, with its name.
std::expected<void, Error> flushWritten(const TargetFiles& files, int target)
{
    if (!files.syncEachFile) {
        if (::syncfs(target) != 0)
            return std::unexpected(flushFailure(errno));
        return {};
    }
    // Each file's data is on the disk already: the folders still hold new names.
    for (const std::string& folder : files.knownFolders) {
        const Fd opened(::openat(target, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened || !syncFolder(opened.fd))
            return std::unexpected(flushFailure(errno));
    }
    if (!syncFolder(target))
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
    if (auto flushed = flushWritten(files, *target); !flushed)
        return flushed;
    if (auto blocked = notAFile(*target, relative, member))
        return std::unexpected(*blocked);
    if (::renameat(*target, temporaryName(relative).c_str(), *target, relative.c_str()) != 0)
        return std::unexpected(systemFailure(errno, "cannot write " + describe(member)));
    // The new name reaches the disk with its folder.
    const auto slash = relative.rfind('/');
    const Fd parent(slash == std::string::npos
            ? ::dup(*target)
            : ::openat(*target, relative.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || !syncFolder(parent.fd))
        return std::unexpected(flushFailure(errno));
    return {};
}

} // namespace

void setFlush(Flush flush)
{
    flushSet = flush;
}

TargetFiles targetFiles(const std::filesystem::path& target, const ExtractOptions& options)
{
    // Compared with cleaned member names, so "./version" stands for "version".
    TargetFiles files{target, {}, {}, cleanMemberName(options.commitLast), false, std::nullopt};
    files.syncEachFile = !files.commitLast.empty() && flushSet == Flush::EachFile;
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
