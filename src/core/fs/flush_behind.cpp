#include "fs/flush_behind.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace files {

struct FlushBehind::State {
    // A file of its own, not a duplicate of the caller's: syncfs reports a write-back error once
    // to each open file, and the caller's own flush must still see any error these flushes met.
    Fd folder;
    std::mutex mutex;
    std::condition_variable wakes;
    bool stop = false;
    bool flushing = false;
    std::size_t made = 0;
};

namespace {

// How long the thread waits after each flush before the next: long enough that a fast disk
// is not flushed again for a few files, short enough that the disk seldom waits for work.
constexpr std::chrono::milliseconds flushEvery{500};

void run(const std::shared_ptr<FlushBehind::State>& state)
{
    std::unique_lock lock(state->mutex);
    while (!state->wakes.wait_for(lock, flushEvery, [&] { return state->stop; })) {
        state->flushing = true;
        lock.unlock();
        ::syncfs(state->folder.fd); // a hint: the caller's flush reports what fails
        lock.lock();
        state->flushing = false;
        ++state->made;
    }
}

} // namespace

FlushBehind::FlushBehind(int opened)
{
    auto started = std::make_shared<State>();
    started->folder = Fd(::openat(opened, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!started->folder)
        return;
    try {
        thread = std::thread([started] { run(started); });
        state = std::move(started);
    } catch (const std::system_error&) {
    }
}

FlushBehind::~FlushBehind()
{
    if (!thread.joinable())
        return;
    bool flushing = false;
    {
        std::lock_guard lock(state->mutex);
        state->stop = true;
        flushing = state->flushing;
        state->wakes.notify_one();
    }
    // The thread holds the state too, and lets it go when its flush returns.
    if (flushing)
        thread.detach();
    else
        thread.join();
}

std::size_t flushesMade(const FlushBehind& flush)
{
    if (!flush.state)
        return 0;
    std::lock_guard lock(flush.state->mutex);
    return flush.state->made;
}

} // namespace files
