#include "zip/ring.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

#include <sys/mman.h>

namespace zip::detail {

namespace {

std::atomic<int> ringsLeft{unlimited};
std::atomic<int> threadsLeft{unlimited};

// Whether one more can be had: always, unless a test set how many are left.
bool takeOne(std::atomic<int>& left)
{
    int now = left;
    while (now != unlimited) {
        if (now == 0)
            return false;
        if (left.compare_exchange_weak(now, now - 1))
            return true;
    }
    return true;
}

} // namespace

// Huge pages where the system offers them: a page fault apiece is costly on some machines,
// and the whole ring is touched anyway.
Ring::Ring(std::uint64_t size) : capacity(std::max<std::uint64_t>(size, 1))
{
    constexpr std::uint64_t huge = 2 << 20;
    const std::uint64_t rounded = (capacity + huge - 1) / huge * huge;
    if (takeOne(ringsLeft))
        bytes.reset(static_cast<char*>(std::aligned_alloc(huge, rounded)));
    if (!bytes)
        throw std::bad_alloc();
    ::madvise(bytes.get(), rounded, MADV_HUGEPAGE);
}

std::optional<std::uint64_t> Ring::place(std::uint64_t size) const
{
    std::uint64_t start = taken;
    if (start % capacity + size > capacity)
        start += capacity - start % capacity;
    if (taken != freed && start + size - freed > capacity)
        return std::nullopt;
    return start;
}

void Ring::take(std::uint64_t start, std::uint64_t size)
{
    if (taken == freed)
        freed = start; // empty: nothing lies before `start`
    taken = start + size;
}

void Ring::release(std::uint64_t end)
{
    freed = std::min(end, taken);
}

std::unique_ptr<Ring> makeRing(std::uint64_t size)
{
    try {
        return std::make_unique<Ring>(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void takeThread()
{
    if (!takeOne(threadsLeft))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void setResourcesLeft(int rings, int threads)
{
    ringsLeft = rings;
    threadsLeft = threads;
}

} // namespace zip::detail
