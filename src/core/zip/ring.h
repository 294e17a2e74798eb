#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

// The data one thread of the parallel extraction has decompressed and the writer has not yet
// written. Space is taken in the order the writer frees it, so the ring is a queue: data takes
// the bytes after the last taken, or starts the ring afresh when it does not fit before the
// end. Positions count bytes since the start; the ring holds `freed` to `taken`, gaps
// included. Its users guard it with their own mutex, but for the bytes themselves, which
// belong to whoever took them.
namespace zip::detail {

struct Ring {
    struct FreeBytes {
        void operator()(char* bytes) const { std::free(bytes); }
    };

    std::uint64_t capacity = 0;
    std::unique_ptr<char[], FreeBytes> bytes;
    std::uint64_t taken = 0;
    std::uint64_t freed = 0;
    std::condition_variable wakes; // the thread that fills the ring waits here for room
    bool waits = false;

    // `size` bytes, at least one, in huge pages where the system offers them.
    explicit Ring(std::uint64_t size);

    // Where `size` bytes (at most the capacity) would start, if they fit now.
    std::optional<std::uint64_t> place(std::uint64_t size) const;
    // Takes the bytes `place` gave.
    void take(std::uint64_t start, std::uint64_t size);
    // Frees every byte before `end`, a position taken.
    void release(std::uint64_t end);
    bool atMostHalfFull() const { return taken - freed <= capacity / 2; }
    char* at(std::uint64_t start) { return bytes.get() + start % capacity; }
};

// A ring of `size` bytes, or nothing when the memory cannot be had.
std::unique_ptr<Ring> makeRing(std::uint64_t size);

// Throws std::system_error when a test said that no thread is left (see setResourcesLeft).
void takeThread();

// Starts a thread running `work`; std::system_error when the system has none to give.
template <typename Work> std::jthread startThread(Work&& work)
{
    takeThread();
    return std::jthread(std::forward<Work>(work));
}

// Tests: how many more rings and threads the parallel extraction can have before the next is
// refused as the system would refuse it; unlimited restores the default.
constexpr int unlimited = -1;
void setResourcesLeft(int rings, int threads);

} // namespace zip::detail
