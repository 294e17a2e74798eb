#include "zip/writers.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The dispatcher's side of writing from several threads (see writers.h).
namespace zip::detail {

namespace {

// For the dispatcher: the folder `parent` (relative to the target), open, or null.
std::shared_ptr<WriteFolder> folderOf(Writers& writers, const std::string& parent)
{
    if (writers.current && writers.currentName == parent)
        return writers.current;
    const int target = writers.files.folder.fd;
    Fd fd(parent.empty() ? ::fcntl(target, F_DUPFD_CLOEXEC, 0)
                         : ::openat(target, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.fd, &status) != 0)
        return nullptr;
    auto folder = std::make_shared<WriteFolder>();
    folder->fd = std::move(fd);
    folder->id = {status.st_dev, status.st_ino};
    writers.current = folder;
    writers.currentName = parent;
    return folder;
}

// For the dispatcher: whether the member may go to a writer, by what it is and where it goes:
// a file in a folder already made, neither committed last nor of its temporary name.
bool mayHandOver(const Writers& writers, const Entry& entry, const std::string& relative, std::size_t slash)
{
    const Content content = contentOf(entry.member);
    const TargetFiles& files = writers.files;
    if (!files.folder || entry.writerExtracts || relative == files.commitLast
        || (!writers.temporary.empty() && relative == writers.temporary))
        return false;
    if (content == Content::Data) {
        if (!entry.ring || entry.member.size > static_cast<std::int64_t>(largestHandedOver))
            return false;
    } else if (content != Content::Empty && content != Content::Link) {
        return false;
    }
    return slash == std::string::npos || files.knownFolders.contains(relative.substr(0, slash));
}

// For the dispatcher: makes `folder` and those above it while members handed over are still
// being written, when none of them goes into the folder that the new ones go in, so that none can
// stand in their way. What it made is taken back should an earlier member fail. False when it
// cannot make them so: the dispatcher then waits for the writers and makes them in turn.
bool makeFoldersAhead(Writers& writers, const std::string& folder, std::size_t index)
{
    TargetFiles& files = writers.files;
    std::vector<std::string> missing; // as makeFolders walks them
    for (std::size_t end = 0; end != std::string::npos;) {
        end = folder.find('/', end + 1);
        std::string part = folder.substr(0, end);
        if (!files.knownFolders.contains(part))
            missing.push_back(std::move(part));
    }
    if (missing.empty())
        return true;
    const int target = files.folder.fd;
    const auto slash = missing.front().rfind('/');
    const Fd above(slash == std::string::npos ? ::fcntl(target, F_DUPFD_CLOEXEC, 0)
                                              : ::openat(target, missing.front().substr(0, slash).c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!above || ::fstat(above.fd, &status) != 0)
        return false;
    {
        std::lock_guard lock(writers.mutex);
        if (writers.failed || writers.folders.contains({status.st_dev, status.st_ino}))
            return false;
    }
    // A folder that was there already is never taken back.
    std::erase_if(missing, [&](const std::string& part) {
        return ::fstatat(target, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    });
    Member asFolder;
    asFolder.name = folder;
    asFolder.folder = true;
    asFolder.empty = true;
    bool made = false;
    {
        std::lock_guard lock(writers.targetMutex);
        made = writeMember(files, asFolder, {}).has_value();
    }
    std::erase_if(missing, [&](const std::string& part) { return !files.knownFolders.contains(part); });
    std::lock_guard lock(writers.mutex);
    if (!missing.empty())
        writers.foldersMade.emplace(index, std::move(missing));
    return made;
}

std::expected<bool, Error> push(Writers& writers, WriteJob&& job)
{
    std::unique_lock lock(writers.mutex);
    const auto wait = [&](bool folder, auto ready) {
        writers.dispatcherWaits = true;
        writers.dispatcherAwaitsFolder = folder;
        writers.dispatcherWakes.wait(lock, [&] { return writers.failed || ready(); });
        writers.dispatcherWaits = false;
        writers.dispatcherAwaitsFolder = false;
    };
    const std::uint64_t size = job.data.size();
    if (writers.queued >= jobsLimit || writers.queuedBytes + size > writers.bytesLimit)
        wait(false,
            [&] { return writers.queued < jobsLimit && writers.queuedBytes + size <= writers.bytesLimit; });
    if (!writers.failed && job.folder->inFlight == 0) {
        if (const auto same = writers.folders.find(job.folder->id); same != writers.folders.end()) {
            // Another name of a folder whose members still wait: its writer takes this one too.
            job.folder = same->second;
            writers.current = same->second;
        } else {
            if (writers.folders.size() >= foldersLimit)
                wait(true, [&] { return writers.folders.size() < foldersLimit; });
            // The writer with the fewest members waiting.
            const auto least = std::min_element(writers.queues.begin(), writers.queues.end(),
                [](const auto& a, const auto& b) { return a->jobs.size() < b->jobs.size(); });
            job.folder->writer = static_cast<unsigned>(least - writers.queues.begin());
            writers.folders.emplace(job.folder->id, job.folder);
        }
    }
    if (writers.failed) {
        lock.unlock();
        auto all = allWritten(writers, {});
        return std::unexpected(all ? failure(ErrorKind::Other, "writing failed") : all.error());
    }
    ++job.folder->inFlight;
    writers.outstanding.insert(job.index);
    ++writers.queued;
    writers.queuedBytes += size;
    Writers::Queue& queue = *writers.queues[job.folder->writer];
    queue.jobs.push_back(std::move(job));
    if (queue.waits)
        queue.wakes.notify_one();
    return true;
}
} // namespace

std::expected<bool, Error> handOver(
    Writers& writers, Shared& shared, Entry& entry, std::string& head, const std::function<bool()>& cancelled)
{
    const std::string relative = cleanMemberName(entry.member.name);
    const std::size_t slash = relative.rfind('/');
    const Content content = contentOf(entry.member);
    if (writers.files.folder && content != Content::Skipped && content != Content::Encrypted) {
        const bool folder = content == Content::Folder;
        if (folder || slash != std::string::npos) {
            const bool made
                = makeFoldersAhead(writers, folder ? relative : relative.substr(0, slash), entry.index);
            if (folder && made)
                return true;
        }
    }
    bool handed = mayHandOver(writers, entry, relative, slash);
    WriteJob job;
    if (handed && content == Content::Data)
        handed
            = takeData(shared, entry, head, std::min(largestHandedOver, writers.bytesLimit)) && !entry.error;
    if (handed) {
        job.folder
            = folderOf(writers, slash == std::string::npos ? std::string() : relative.substr(0, slash));
        handed = job.folder != nullptr;
    }
    if (!handed) {
        if (auto all = allWritten(writers, cancelled); !all)
            return std::unexpected(all.error());
        return false;
    }
    job.index = entry.index;
    job.member = entry.member;
    job.leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    job.data = entry.member.link ? entry.member.linkText : std::move(head);
    head.clear();
    return push(writers, std::move(job));
}

std::expected<void, Error> writeEntries(Shared& shared, TargetFiles& files, const ExtractOptions& options,
    unsigned writerCount, const ReadAgain& readAgain)
{
    const std::unique_ptr<Writers> writers = writerCount > 0 && !files.syncEachFile
        ? startWriters(files, writerCount, options.aheadLimit / 2)
        : nullptr;
    shared.writers = writers ? static_cast<unsigned>(writers->threads.size()) : 0;
    // Whatever ends the dispatcher, every member handed over is written (or taken back) first.
    const auto finished = [&](std::expected<void, Error> result) -> std::expected<void, Error> {
        if (!writers)
            return result;
        auto all = allWritten(*writers, result ? options.cancelled : nullptr);
        if (!all)
            return all;
        // The last members were written by the writers: asked once more before the commit.
        if (result && options.cancelled && options.cancelled())
            return std::unexpected(cancellation());
        return result;
    };
    std::vector<Piece> runs;
    std::string head;
    // A target that did not exist at the start takes files of their own once it is made.
    bool offered = false;
    for (;;) {
        if (!offered && files.folder) {
            offerFilesAhead(shared, files);
            offered = true;
        }
        Entry& entry = shared.nextEntry();
        if (entry.kind == Entry::Kind::End)
            return finished({});
        if (entry.kind == Entry::Kind::Failure)
            return finished(std::unexpected(*entry.error));
        if (options.cancelled && options.cancelled())
            return finished(std::unexpected(cancellation()));
        head.clear();
        if (writers) {
            const auto handed = handOver(*writers, shared, entry, head, options.cancelled);
            if (!handed)
                return std::unexpected(handed.error());
            if (*handed) {
                if (auto dropped = shared.dropWritten(); !dropped)
                    return finished(dropped);
                continue;
            }
        }
        if (entry.toFile) {
            if (auto placed = placeFromFile(shared, files, entry, options.cancelled); !placed)
                return finished(placed);
            if (auto dropped = shared.dropWritten(); !dropped)
                return finished(dropped);
            continue;
        }
        const auto fill = [&](const Fd& file) -> std::expected<void, Error> {
            if (!head.empty()) {
                if (auto written = writeBytes(file, head.data(), head.size(), entry.member); !written)
                    return written;
            }
            return entry.writerExtracts
                ? readAgain(entry, file)
                : writeFromRing(shared, entry, file, runs, options.cancelled, writesBack(files));
        };
        if (auto written = writeMember(files, entry.member, fill); !written)
            return finished(written);
        if (auto dropped = shared.dropWritten(); !dropped)
            return finished(dropped);
    }
}

} // namespace zip::detail
