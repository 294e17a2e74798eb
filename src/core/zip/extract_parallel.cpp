#include "zip/extract_parallel.h"

#include "zip/writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zip::detail {

namespace {

// The members as listed before anything is written, and the failure met after the last of
// them: the header that could not be read, where the single-threaded extraction stops too.
struct Listing {
    std::vector<Member> members;
    std::optional<Error> failure;
};

std::expected<Listing, Error> listMembers(const std::filesystem::path& archive)
{
    Reader reader;
    if (auto opened = openArchive(reader, archive); !opened)
        return std::unexpected(opened.error());
    Listing listing;
    for (;;) {
        auto member = nextMember(reader);
        if (!member) {
            listing.failure = member.error();
            return listing;
        }
        if (!*member)
            return listing;
        listing.members.push_back(std::move(**member));
    }
}

// Whether a member is decompressed ahead: a file with data that fits the bound. Folders,
// links, empty and encrypted members and larger files are the writer's own work.
bool decompressedAhead(const Member& member, std::uint64_t limit)
{
    return !member.folder && !member.link && !member.encrypted && member.size > 0
        && static_cast<std::uint64_t>(member.size) <= limit && !cleanMemberName(member.name).empty();
}

// Moves a reader forward to the member at `index` (0-based); `next` is the index of the
// member it returns next. The member must be the one listed there.
std::expected<void, Error> reach(Reader& reader, std::size_t& next, std::size_t index, const Member& listed)
{
    while (next <= index) {
        auto member = nextMember(reader);
        ++next;
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            return std::unexpected(failure(ErrorKind::Corrupted, describe(listed) + " is missing"));
        if (next - 1 == index && ((*member)->name != listed.name || (*member)->size != listed.size))
            return std::unexpected(failure(ErrorKind::Corrupted, describe(listed) + " changed while it was read"));
    }
    if (next != index + 1)
        return std::unexpected(failure(ErrorKind::Other, describe(listed) + " was passed over"));
    return {};
}

// A member decompressed ahead, as the writer finds it.
struct Slot {
    enum class State { Waiting, Claimed, Ready, Failed };
    State state = State::Waiting;
    std::uint64_t start = 0; // its place in the ring, once claimed
};

// The bytes decompressed ahead live in one ring of `capacity` bytes. Members take their
// places in archive order and the writer frees them in the same order, so the ring is a
// queue: a member takes the bytes after the last one taken, or starts the ring afresh when
// it does not fit before the end. Positions count bytes from the start of the run; the
// ring holds the bytes from `freed` to `taken`, gaps at the end included.
struct Ring {
    std::uint64_t capacity = 0;
    std::unique_ptr<char[]> bytes;
    std::uint64_t taken = 0;
    std::uint64_t freed = 0;

    // Where a member of `size` bytes would start, if it fits now.
    std::optional<std::uint64_t> place(std::uint64_t size) const
    {
        std::uint64_t start = taken;
        if (start % capacity + size > capacity)
            start += capacity - start % capacity;
        if (taken == freed)
            return start; // empty: always room, as no member is larger than the ring
        if (start + size - freed > capacity)
            return std::nullopt;
        return start;
    }

    char* at(std::uint64_t start) { return bytes.get() + start % capacity; }
};

// What the writer and the workers share. `members`, `queue` and the ring's storage are fixed
// before the workers start; the rest is guarded by `mutex`.
struct Ahead {
    Ahead(const std::vector<Member>& listed, std::vector<std::size_t> ahead, std::uint64_t capacity)
        : members(listed), queue(std::move(ahead)), slots(queue.size())
    {
        ring.capacity = capacity;
        if (capacity > 0)
            ring.bytes = std::make_unique_for_overwrite<char[]>(capacity);
    }

    const std::vector<Member>& members;
    const std::vector<std::size_t> queue; // indices of the members decompressed ahead, in order

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;     // one per entry of `queue`
    Ring ring;
    std::size_t nextClaim = 0;   // position in `queue` of the next member to take
    std::uint64_t peakInFlight = 0;
    unsigned running = 0;        // workers still taking members
    std::atomic<bool> stop{false};

    std::uint64_t sizeAt(std::size_t position) const
    {
        return static_cast<std::uint64_t>(members[queue[position]].size);
    }

    // Frees the ring up to the end of the member at `position`, its gap before it included.
    void release(std::size_t position)
    {
        {
            std::lock_guard lock(mutex);
            ring.freed = slots[position].start + sizeAt(position);
            if (ring.freed > ring.taken)
                ring.freed = ring.taken;
        }
        changed.notify_all();
    }
};

// Decompresses the member the reader has reached into `into`, exactly `size` bytes, with
// libarchive checking its CRC-32 at the end. False when the data fails, is not the size the
// header tells, or the extraction stops.
bool decompress(Reader& reader, char* into, std::size_t size, const std::atomic<bool>& stop)
{
    std::size_t filled = 0;
    for (;;) {
        if (stop)
            return false;
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int result = archive_read_data_block(reader.handle.get(), &block, &length, &offset);
        if (result == ARCHIVE_EOF)
            return filled == size;
        if (result != ARCHIVE_OK || offset != static_cast<la_int64_t>(filled) || length > size - filled)
            return false;
        std::memcpy(into + filled, block, length);
        filled += length;
    }
}

// One worker: takes the next member in order once the ring has room for it, decompresses it
// with its own reader, and hands it to the writer. A member it cannot decompress is marked
// failed: the writer then extracts it itself and meets the failure exactly as the
// single-threaded extraction does.
void decompressAhead(Ahead& ahead, const std::filesystem::path& archive)
{
    Reader reader;
    bool usable = openArchive(reader, archive).has_value();
    std::size_t next = 0;
    while (usable) {
        std::size_t position = 0;
        std::uint64_t start = 0;
        {
            std::unique_lock lock(ahead.mutex);
            std::optional<std::uint64_t> place;
            ahead.changed.wait(lock, [&] {
                if (ahead.stop || ahead.nextClaim == ahead.queue.size())
                    return true;
                place = ahead.ring.place(ahead.sizeAt(ahead.nextClaim));
                return place.has_value();
            });
            if (ahead.stop || ahead.nextClaim == ahead.queue.size())
                break;
            position = ahead.nextClaim++;
            start = *place;
            if (ahead.ring.taken == ahead.ring.freed)
                ahead.ring.freed = start;
            ahead.ring.taken = start + ahead.sizeAt(position);
            ahead.peakInFlight = std::max(ahead.peakInFlight, ahead.ring.taken - ahead.ring.freed);
            ahead.slots[position].state = Slot::State::Claimed;
            ahead.slots[position].start = start;
        }
        const std::size_t index = ahead.queue[position];
        const Member& member = ahead.members[index];
        usable = reach(reader, next, index, member).has_value();
        const bool done = usable
            && decompress(reader, ahead.ring.at(start), static_cast<std::size_t>(member.size), ahead.stop);
        {
            std::lock_guard lock(ahead.mutex);
            ahead.slots[position].state = done ? Slot::State::Ready : Slot::State::Failed;
        }
        ahead.changed.notify_all();
    }
    {
        std::lock_guard lock(ahead.mutex);
        --ahead.running;
    }
    ahead.changed.notify_all();
}

// Stops the workers and waits for them, however the writer leaves.
struct Workers {
    Ahead& ahead;
    std::vector<std::jthread> threads;

    explicit Workers(Ahead& shared) : ahead(shared) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers()
    {
        {
            std::lock_guard lock(ahead.mutex);
            ahead.stop = true;
        }
        ahead.changed.notify_all();
        threads.clear();
    }
};

// The writer's own reader, opened when a member first needs it: members too large to be
// decompressed ahead, and members a worker could not decompress.
struct OwnReader {
    const std::filesystem::path& archive;
    std::optional<Reader> reader;
    std::size_t next = 0;

    std::expected<Reader*, Error> at(std::size_t index, const Member& member)
    {
        if (!reader) {
            reader.emplace();
            if (auto opened = openArchive(*reader, archive, largeBlock); !opened)
                return std::unexpected(opened.error());
        }
        if (auto reached = reach(*reader, next, index, member); !reached)
            return std::unexpected(reached.error());
        return &*reader;
    }
};

} // namespace

std::expected<void, Error> extractParallel(const std::filesystem::path& archive,
    const std::filesystem::path& target, const ExtractOptions& options, unsigned threads, ExtractStats* stats)
{
    auto listing = listMembers(archive);
    if (!listing)
        return std::unexpected(listing.error());
    const std::vector<Member>& members = listing->members;

    // The ring is never larger than all that goes through it.
    std::vector<std::size_t> queue;
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < members.size(); ++index) {
        if (decompressedAhead(members[index], options.aheadLimit)) {
            queue.push_back(index);
            total += static_cast<std::uint64_t>(members[index].size);
        }
    }
    const auto count = static_cast<unsigned>(std::min<std::size_t>(threads, queue.size()));
    Ahead ahead(members, std::move(queue), std::min(total, options.aheadLimit));
    ahead.running = count;

    std::size_t membersAhead = 0;
    const auto report = [&] {
        if (stats) {
            std::lock_guard lock(ahead.mutex);
            *stats = ExtractStats{count, ahead.peakInFlight, membersAhead};
        }
    };

    Workers workers(ahead);
    for (unsigned i = 0; i < count; ++i)
        workers.threads.emplace_back([&ahead, &archive] { decompressAhead(ahead, archive); });

    Writer writer{target, {}, {}};
    OwnReader own{archive, {}, 0};
    std::size_t position = 0; // in ahead.queue: the next member decompressed ahead
    for (std::size_t index = 0; index < members.size(); ++index) {
        if (options.cancelled && options.cancelled()) {
            report();
            return std::unexpected(cancellation());
        }
        const Member& member = members[index];

        if (position < ahead.queue.size() && ahead.queue[position] == index) {
            Slot slot;
            {
                std::unique_lock lock(ahead.mutex);
                const Slot& shared = ahead.slots[position];
                ahead.changed.wait(lock, [&] {
                    return shared.state == Slot::State::Ready || shared.state == Slot::State::Failed
                        || (shared.state == Slot::State::Waiting && ahead.running == 0);
                });
                slot = shared;
            }
            if (slot.state == Slot::State::Ready) {
                const auto fill = [&](const Fd& file) {
                    return writeBytes(file, ahead.ring.at(slot.start), static_cast<std::size_t>(member.size), member);
                };
                auto written = writeMember(writer, member, fill);
                ahead.release(position++);
                if (!written) {
                    report();
                    return written;
                }
                ++membersAhead;
                continue;
            }
            if (slot.state == Slot::State::Failed)
                ahead.release(position);
            ++position;
        }

        const auto copy = [&](const Fd& file) -> std::expected<void, Error> {
            auto reader = own.at(index, member);
            if (!reader)
                return std::unexpected(reader.error());
            return copyData(**reader, file, member, options.cancelled);
        };
        if (auto written = writeMember(writer, member, copy); !written) {
            report();
            return written;
        }
    }
    report();
    if (listing->failure)
        return std::unexpected(*listing->failure);
    return {};
}

} // namespace zip::detail
