#include "zip/writers.h"

#include "zip/ring.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zip::detail {

namespace {

// Members from this many on, of at most this many bytes on average, are written from several
// threads: below that, file creation is not what the archive costs.
constexpr std::size_t spreadFrom = 1024;
constexpr std::uint64_t smallAverage = 64 * 1024;
// The largest member a writer takes; larger ones are written by the dispatcher.
constexpr std::uint64_t largestHandedOver = 64 * 1024;
// Members waiting for the writers, at most, and folders they wait in (each open once).
constexpr std::size_t jobsLimit = 8192;
constexpr std::size_t foldersLimit = 64;
// How often the dispatcher asks whether to stop while it waits for the writers.
constexpr std::chrono::milliseconds cancelPoll{5};

// -1: as spreadsWriting decides; 0 and 1: a test's choice.
std::atomic<int> spreadChosen{-1};

// Creates the job's file where nothing stands and writes it whole: false, with nothing left
// behind, when that cannot be done so.
bool writeNew(const WriteJob& job)
{
    const int folder = job.folder->fd.fd;
    const mode_t mode = files::fileMode(job.member.executable);
    Fd file(::openat(folder, job.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file)
        return false;
    // The umask may take an execute bit that the mode gives; where modes cannot be set, the file
    // keeps its own, as the single writer leaves it.
    bool written = (mode & files::creationMask()) == 0 || ::fchmod(file.fd, mode) == 0 || errno == EPERM
        || errno == EROFS || errno == EOPNOTSUPP;
    if (written && !job.data.empty())
        written = files::writeAll(file, job.data).has_value();
    if (::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR)
        written = false;
    if (!written)
        ::unlinkat(folder, job.leaf.c_str(), 0);
    return written;
}

// Whether the member is not to be written: an earlier one failed, or the dispatcher stopped
// before it.
bool earlierFailed(const Writers& writers, std::size_t index)
{
    return (writers.failed && writers.failed->first < index)
        || (writers.cancelledAt && *writers.cancelledAt <= index);
}

// With the lock held: wakes the dispatcher when what it waits for may have come.
void wakeDispatcher(Writers& writers, bool folderFreed)
{
    if (!writers.dispatcherWaits)
        return;
    const bool room = writers.queued <= jobsLimit / 2 && writers.queuedBytes <= writers.bytesLimit / 2;
    if (writers.outstanding.empty() || room || (folderFreed && writers.dispatcherAwaitsFolder)
        || writers.failed)
        writers.dispatcherWakes.notify_one();
}

void finish(Writers& writers, WriteJob& job, bool made, std::optional<Error> error)
{
    std::lock_guard lock(writers.mutex);
    writers.outstanding.erase(job.index);
    --writers.queued;
    writers.queuedBytes -= job.data.size();
    if (error && (!writers.failed || job.index < writers.failed->first))
        writers.failed.emplace(job.index, std::move(*error));
    if (made)
        writers.unconfirmed.emplace(job.index, Writers::Made{job.folder, std::move(job.leaf)});
    // A file is the single writer's for good once every member before it is written, and none
    // before it failed.
    std::size_t confirmedBelow = writers.outstanding.empty() ? std::numeric_limits<std::size_t>::max()
                                                             : *writers.outstanding.begin();
    if (writers.failed)
        confirmedBelow = std::min(confirmedBelow, writers.failed->first);
    while (!writers.unconfirmed.empty() && writers.unconfirmed.begin()->first < confirmedBelow)
        writers.unconfirmed.erase(writers.unconfirmed.begin());
    while (!writers.foldersMade.empty() && writers.foldersMade.begin()->first < confirmedBelow)
        writers.foldersMade.erase(writers.foldersMade.begin());
    bool folderFreed = false;
    if (--job.folder->inFlight == 0) {
        const auto found = writers.folders.find(job.folder->id);
        if (found != writers.folders.end() && found->second == job.folder) {
            writers.folders.erase(found);
            folderFreed = true;
        }
    }
    if (writers.turnWaiters > 0)
        writers.turnWakes.notify_all();
    wakeDispatcher(writers, folderFreed);
}

// A writer: writes the members of its queue one after the other.
void runWriter(Writers& writers, Writers::Queue& queue)
{
    for (;;) {
        WriteJob job;
        bool skip = false;
        {
            std::unique_lock lock(writers.mutex);
            if (queue.jobs.empty() && !writers.stop) {
                queue.waits = true;
                queue.wakes.wait(lock, [&] { return writers.stop || !queue.jobs.empty(); });
                queue.waits = false;
            }
            if (writers.stop)
                return;
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
            skip = earlierFailed(writers, job.index);
        }
        const bool made = !skip && writeNew(job);
        std::optional<Error> error;
        if (!skip && !made) {
            // Written in its turn, as the single writer writes it, once every member before it is.
            {
                std::unique_lock lock(writers.mutex);
                ++writers.turnWaiters;
                writers.turnWakes.wait(lock, [&] {
                    return writers.stop || earlierFailed(writers, job.index)
                        || *writers.outstanding.begin() == job.index;
                });
                --writers.turnWaiters;
                if (writers.stop)
                    return;
                skip = earlierFailed(writers, job.index);
            }
            // Every folder of the member is known already: TargetFiles is only read.
            const auto fill = [&](const Fd& file) {
                return writeBytes(file, job.data.data(), job.data.size(), job.member);
            };
            if (!skip) {
                std::lock_guard target(writers.targetMutex);
                if (auto written = writeMember(writers.files, job.member, fill); !written)
                    error = written.error();
            }
        }
        finish(writers, job, made, std::move(error));
    }
}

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

Writers::~Writers()
{
    {
        std::lock_guard lock(mutex);
        stop = true;
        for (const auto& queue : queues)
            queue->wakes.notify_all();
        turnWakes.notify_all();
    }
    threads.clear();
}

bool spreadsWriting(std::size_t members, std::uint64_t bytes)
{
    if (const int chosen = spreadChosen; chosen >= 0)
        return chosen == 1;
    return members >= spreadFrom && bytes / std::max<std::size_t>(members, 1) <= smallAverage;
}

void setSpread(std::optional<bool> spread)
{
    spreadChosen = spread ? static_cast<int>(*spread) : -1;
}

std::unique_ptr<Writers> startWriters(TargetFiles& files, unsigned count, std::uint64_t bytesLimit)
{
    auto writers = std::make_unique<Writers>(files);
    writers->bytesLimit = std::max(bytesLimit, largestHandedOver);
    if (!files.commitLast.empty())
        writers->temporary = temporaryName(files.commitLast);
    for (unsigned i = 0; i < count; ++i)
        writers->queues.push_back(std::make_unique<Writers::Queue>());
    writers->threads.reserve(count);
    for (const auto& queue : writers->queues) {
        try {
            writers->threads.push_back(
                startThread([&all = *writers, &mine = *queue] { runWriter(all, mine); }));
        } catch (const std::system_error&) {
            break;
        }
    }
    if (writers->threads.empty())
        return nullptr;
    writers->queues.resize(writers->threads.size()); // the queues of threads not started
    return writers;
}

std::expected<void, Error> allWritten(Writers& writers, const std::function<bool()>& cancelled)
{
    std::unique_lock lock(writers.mutex);
    writers.dispatcherWaits = true;
    const auto done = [&] { return writers.outstanding.empty(); };
    while (!done()) {
        if (!cancelled || writers.cancelledAt) {
            writers.dispatcherWakes.wait(lock, done);
        } else if (!writers.dispatcherWakes.wait_for(lock, cancelPoll, done)) {
            // Stopped before the first member still waiting: none from it on is left.
            lock.unlock();
            const bool stop = cancelled();
            lock.lock();
            if (stop && !done()) {
                writers.cancelledAt = *writers.outstanding.begin();
                if (!writers.failed || *writers.cancelledAt < writers.failed->first)
                    writers.failed.emplace(*writers.cancelledAt, cancellation());
            }
        }
    }
    writers.dispatcherWaits = false;
    if (!writers.failed) {
        writers.unconfirmed.clear();
        writers.foldersMade.clear();
        return {};
    }
    // The single writer never reached the members after the failing one.
    const std::size_t firstTaken = writers.failed->first + (writers.cancelledAt ? 0 : 1);
    for (const auto& [index, made] : writers.unconfirmed)
        if (index >= firstTaken)
            ::unlinkat(made.folder->fd.fd, made.leaf.c_str(), 0);
    writers.unconfirmed.clear();
    for (auto made = writers.foldersMade.rbegin(); made != writers.foldersMade.rend(); ++made) {
        if (made->first < firstTaken)
            break;
        for (auto folder = made->second.rbegin(); folder != made->second.rend(); ++folder)
            ::unlinkat(writers.files.folder.fd, folder->c_str(), AT_REMOVEDIR);
    }
    writers.foldersMade.clear();
    return std::unexpected(writers.failed->second);
}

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
    for (;;) {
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
        const auto fill = [&](const Fd& file) -> std::expected<void, Error> {
            if (!head.empty()) {
                if (auto written = writeBytes(file, head.data(), head.size(), entry.member); !written)
                    return written;
            }
            return entry.writerExtracts ? readAgain(entry, file)
                                        : writeFromRing(shared, entry, file, runs, options.cancelled);
        };
        if (auto written = writeMember(files, entry.member, fill); !written)
            return finished(written);
        if (auto dropped = shared.dropWritten(); !dropped)
            return finished(dropped);
    }
}

} // namespace zip::detail
