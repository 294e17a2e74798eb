#include "zip/writers.h"

#include "zip/ring.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zip::detail {

namespace {

// Members from this many on, of at most this many bytes on average, are written from several
// threads: below that, file creation is not what the archive costs.
constexpr std::size_t spreadFrom = 1024;
constexpr std::uint64_t smallAverage = 64 * 1024;
// How often the dispatcher asks whether to stop while it waits for the writers.
constexpr std::chrono::milliseconds cancelPoll{5};

// The processors this process may run on.
unsigned usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// -1: as spreadsWriting decides; 0 and 1: a test's choice.
std::atomic<int> spreadChosen{-1};

// Creates the job's file where nothing stands and writes it whole: false, with nothing left
// behind, when that cannot be done so.
bool writeNew(const WriteJob& job, bool writeBack)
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
    if (written && writeBack && !job.data.empty())
        files::startWriteBack(file);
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
        const bool made = !skip && writeNew(job, writers.writeBack);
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
    // Set before the writers start, which read it.
    writers->writeBack = writesBack(files) && count >= writeBackWriters && usableProcessors() >= count;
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

} // namespace zip::detail
