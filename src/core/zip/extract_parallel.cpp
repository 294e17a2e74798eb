#include "zip/extract_parallel.h"

#include "zip/writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// How the work is shared. Walking through an archive costs libarchive about as much per
// member as decompressing a small one, so one reader, the lead, walks the archive once, in
// order, and decompresses every member into a ring of memory while the calling thread, the
// writer, empties the ring onto the disk in the same order. Members large enough to repay a
// second walk go to helpers, each with its own reader, started when the first such member
// comes. A member's data reaches the writer in the pieces libarchive hands over, so a member
// of any size passes through the bounded ring.
namespace zip::detail {

namespace {

// Members the lead may list ahead of the writer.
constexpr std::size_t entriesAhead = 4096;
// Members from this size up may go to a helper, when the ring is large enough to hold several.
constexpr std::uint64_t helperMinimum = 64 * 1024;
// Members waiting for each helper, at most.
constexpr std::size_t jobsPerHelper = 3;
// Bytes of a member the lead gathers before it wakes the writer waiting for them.
constexpr std::uint64_t batchSize = 1024 * 1024;

// The bytes held for the writer live in one ring. Space is taken in archive order and freed
// by the writer in the same order, so the ring is a queue: data takes the bytes after the
// last taken, or starts the ring afresh when it does not fit before the end. Positions count
// bytes since the start of the extraction; the ring holds `freed` to `taken`, gaps included.
struct Ring {
    std::uint64_t capacity = 0;
    std::unique_ptr<char[]> bytes;
    std::uint64_t taken = 0;
    std::uint64_t freed = 0;

    // Where `size` bytes (at most the capacity) would start, if they fit now.
    std::optional<std::uint64_t> place(std::uint64_t size) const
    {
        std::uint64_t start = taken;
        if (start % capacity + size > capacity)
            start += capacity - start % capacity;
        if (taken != freed && start + size - freed > capacity)
            return std::nullopt;
        return start;
    }

    void take(std::uint64_t start, std::uint64_t size)
    {
        if (taken == freed)
            freed = start; // empty: nothing lies before `start`
        taken = start + size;
    }

    char* at(std::uint64_t start) { return bytes.get() + start % capacity; }
};

// A stretch of a member's data in the ring.
struct Piece {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// One member as the writer takes it, or the end of the archive.
struct Entry {
    enum class Kind { Member, End, Failure };
    Kind kind = Kind::Member;
    Member member;
    std::size_t index = 0;      // position in the archive, from 0
    std::vector<Piece> pieces;  // data in order; the writer has taken the first `written`
    std::size_t written = 0;
    std::uint64_t pending = 0;  // bytes not yet taken
    bool complete = false;      // every piece is in (or the failure below)
    std::optional<Error> error; // the failure met after the pieces; for kind Failure, the archive's
    bool helped = false;        // a helper decompresses it into `reserved`
    bool redo = false;          // the helper could not: the writer extracts it itself
    Piece reserved;
};

// The entry after the last member: the end of the archive, or the failure that stops it.
Entry last(std::optional<Error> error = std::nullopt)
{
    Entry entry;
    entry.kind = error ? Entry::Kind::Failure : Entry::Kind::End;
    entry.error = std::move(error);
    return entry;
}

struct Job {
    Entry* entry = nullptr;
    std::size_t index = 0;
    Member member;
    Piece place;
};

// What the lead, the helpers and the writer share, guarded by `mutex`. Each party sleeps on
// a condition of its own and is woken only while it sleeps: the writer when there is more to
// write, the lead once the writer has emptied half of what it waited on, a helper when a
// member comes for it.
struct Shared {
    std::mutex mutex;
    std::condition_variable writerWakes;
    std::condition_variable leadWakes;
    std::condition_variable helperWakes;
    bool writerWaits = false;
    const Entry* writerAwaits = nullptr; // the entry the writer waits on; null: a new entry
    bool leadWaits = false;

    Ring ring;
    std::deque<Entry> entries; // from the writer's member on; references stay valid
    std::deque<Job> jobs;      // members waiting for a helper
    unsigned helpers = 0;      // helpers started
    unsigned idleHelpers = 0;
    std::uint64_t peakInFlight = 0;
    std::size_t helped = 0;
    std::uint64_t jobBytes = 0; // bytes of the members given to helpers and not yet done
    bool leadDone = false;
    std::atomic<bool> stop{false};

    // Sleeps until `ready` holds, for the writer, waiting on `entry` (null: on a new entry).
    template <typename Ready>
    void writerWait(std::unique_lock<std::mutex>& lock, const Entry* entry, Ready ready)
    {
        writerWaits = true;
        writerAwaits = entry;
        writerWakes.wait(lock, ready);
        writerWaits = false;
    }

    // Sleeps until `ready` holds or the extraction stops, for the lead. The writer may be
    // waiting for less than a batch: it gets what there is.
    template <typename Ready>
    void leadWait(std::unique_lock<std::mutex>& lock, Ready ready)
    {
        if (writerWaits)
            writerWakes.notify_one();
        leadWaits = true;
        leadWakes.wait(lock, [&] { return stop || ready(); });
        leadWaits = false;
    }

    // For the lead and the helpers, with the lock held: wakes the writer if it waits on this
    // entry (null: on a new one) and there is a batch for it, or the entry is complete.
    void wakeWriter(const Entry* entry)
    {
        if (writerWaits && writerAwaits == entry
            && (!entry || entry->complete || entry->pending >= batchSize))
            writerWakes.notify_one();
    }

    bool halfEmpty() const
    {
        return ring.taken - ring.freed <= ring.capacity / 2 && entries.size() <= entriesAhead / 2;
    }

    // Waits for room for `size` bytes and takes it, for the lead; nothing once the extraction
    // stops.
    std::optional<Piece> take(std::unique_lock<std::mutex>& lock, std::uint64_t size)
    {
        std::optional<std::uint64_t> start = ring.place(size);
        if (!start) {
            leadWait(lock, [&] {
                start = halfEmpty() ? ring.place(size) : std::nullopt;
                return start.has_value();
            });
        }
        if (stop)
            return std::nullopt;
        ring.take(*start, size);
        peakInFlight = std::max(peakInFlight, ring.taken - ring.freed);
        return Piece{*start, size};
    }

    // For the writer: frees the ring up to the end of `piece`; all before it is free already.
    void release(const Piece& piece)
    {
        std::lock_guard lock(mutex);
        ring.freed = std::min(piece.start + piece.size, ring.taken);
        if (leadWaits && halfEmpty())
            leadWakes.notify_one();
    }

    // For the lead: hands an entry to the writer, and returns it.
    Entry& post(Entry entry)
    {
        entries.push_back(std::move(entry));
        wakeWriter(nullptr);
        return entries.back();
    }
};

// Moves a reader forward to the member at `index` (from 0); `next` is the index of the member
// it returns next. False when a header on the way fails or the member is not the one listed.
bool reach(Reader& reader, std::size_t& next, std::size_t index, const Member& listed)
{
    while (next <= index) {
        auto member = nextMember(reader);
        ++next;
        if (!member || !*member)
            return false;
        if (next - 1 == index)
            return (*member)->name == listed.name && (*member)->size == listed.size;
    }
    return false;
}

// A helper: decompresses whole members into the places the lead reserved for them. A member
// it cannot read as the single-threaded extraction would (a header on the way fails, or the
// data is longer than the header tells) is left to the writer.
void help(Shared& shared, const std::filesystem::path& archive)
{
    Reader reader;
    const bool opened = openArchive(reader, archive).has_value();
    std::size_t next = 0;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(shared.mutex);
            ++shared.idleHelpers;
            shared.helperWakes.wait(lock, [&] { return shared.stop || !shared.jobs.empty() || shared.leadDone; });
            --shared.idleHelpers;
            if (shared.stop || shared.jobs.empty())
                return;
            job = std::move(shared.jobs.front());
            shared.jobs.pop_front();
        }
        std::optional<Error> error;
        bool redo = !opened || !reach(reader, next, job.index, job.member);
        std::uint64_t filled = 0;
        while (!redo && !error && !shared.stop) {
            const auto piece = nextPiece(reader, job.member);
            if (!piece) {
                error = piece.error();
            } else if (!*piece) {
                redo = filled != job.place.size;
                break;
            } else if ((*piece)->size() > job.place.size - filled) {
                redo = true;
            } else {
                std::memcpy(shared.ring.at(job.place.start) + filled, (*piece)->data(), (*piece)->size());
                filled += (*piece)->size();
            }
        }
        {
            std::lock_guard lock(shared.mutex);
            Entry& entry = *job.entry;
            entry.redo = redo;
            entry.error = std::move(error);
            if (!redo && !entry.error)
                entry.pieces.push_back(job.place);
            entry.complete = true;
            ++shared.helped;
            shared.jobBytes -= job.place.size;
            shared.wakeWriter(&entry);
        }
    }
}

struct Lead {
    Shared& shared;
    const std::filesystem::path& archive;
    unsigned helperLimit;
    std::uint64_t helperFrom;
    std::vector<std::jthread> helperThreads; // started by the lead, joined once it has ended
};

// Whether the next member goes to a helper: while few members wait for the helpers, and
// their places take at most half the ring, so that the lead never waits long for room.
// Otherwise the lead decompresses it itself; a busy helper thus leaves more to the lead.
bool forHelper(const Lead& lead, const Member& member)
{
    const Shared& shared = lead.shared;
    const auto size = static_cast<std::uint64_t>(member.size);
    if (lead.helperLimit == 0 || member.size < 0 || size < lead.helperFrom || size > shared.ring.capacity / 2)
        return false;
    return shared.jobs.size() < jobsPerHelper * lead.helperLimit
        && shared.jobBytes + size <= shared.ring.capacity / 2;
}

// The lead: lists every member in archive order for the writer, and decompresses those it
// keeps into the ring piece by piece, exactly as the single-threaded extraction reads them.
void leadArchive(Lead& lead)
{
    Shared& shared = lead.shared;
    Reader reader;
    const auto finish = [&](Entry end) {
        std::lock_guard lock(shared.mutex);
        shared.leadDone = true;
        shared.post(std::move(end));
        shared.writerWakes.notify_one();
        shared.helperWakes.notify_all();
    };
    if (auto opened = openArchive(reader, lead.archive); !opened)
        return finish(last(opened.error()));

    for (std::size_t index = 0;; ++index) {
        {
            std::unique_lock lock(shared.mutex);
            if (shared.entries.size() >= entriesAhead)
                shared.leadWait(lock, [&] { return shared.halfEmpty(); });
            if (shared.stop)
                return;
        }
        auto listed = nextMember(reader);
        if (!listed)
            return finish(last(listed.error()));
        if (!*listed)
            return finish(last());

        std::unique_lock lock(shared.mutex);
        Entry entry;
        entry.member = std::move(**listed);
        entry.index = index;
        if (!hasData(entry.member)) {
            entry.complete = true;
            shared.post(std::move(entry));
            continue;
        }
        if (forHelper(lead, entry.member)) {
            const auto place = shared.take(lock, static_cast<std::uint64_t>(entry.member.size));
            if (!place)
                return;
            entry.helped = true;
            entry.reserved = *place;
            shared.jobBytes += place->size;
            Entry& posted = shared.post(std::move(entry));
            shared.jobs.push_back(Job{&posted, index, posted.member, *place});
            if (shared.jobs.size() > shared.idleHelpers && shared.helpers < lead.helperLimit) {
                ++shared.helpers;
                lead.helperThreads.emplace_back([&shared, &archive = lead.archive] { help(shared, archive); });
            }
            shared.helperWakes.notify_one();
            continue;
        }

        Entry& streamed = shared.post(std::move(entry));
        const Member member = streamed.member;
        lock.unlock();
        for (;;) {
            const auto piece = nextPiece(reader, member);
            if (!piece || !*piece) {
                std::lock_guard guard(shared.mutex);
                if (!piece)
                    streamed.error = piece.error();
                streamed.complete = true;
                shared.wakeWriter(&streamed);
                break;
            }
            // A piece larger than the ring goes in parts.
            for (std::span<const char> rest = **piece; !rest.empty();) {
                const std::size_t size = std::min<std::uint64_t>(rest.size(), shared.ring.capacity);
                std::unique_lock wait(shared.mutex);
                const auto place = shared.take(wait, size);
                if (!place)
                    return;
                wait.unlock();
                std::memcpy(shared.ring.at(place->start), rest.data(), size);
                rest = rest.subspan(size);
                std::lock_guard guard(shared.mutex);
                streamed.pieces.push_back(*place);
                streamed.pending += size;
                shared.wakeWriter(&streamed);
            }
        }
    }
}

// Runs the lead; when the writer leaves, however it leaves, stops the lead and the helpers
// and waits for them.
struct LeadThread {
    Lead& lead;
    std::jthread thread;

    explicit LeadThread(Lead& work) : lead(work), thread([&work] { leadArchive(work); }) {}
    LeadThread(const LeadThread&) = delete;
    LeadThread& operator=(const LeadThread&) = delete;
    ~LeadThread()
    {
        {
            std::lock_guard lock(lead.shared.mutex);
            lead.shared.stop = true;
            lead.shared.leadWakes.notify_all();
            lead.shared.helperWakes.notify_all();
        }
        thread.join(); // the lead starts the helpers: join it first
        lead.helperThreads.clear();
    }
};

} // namespace

std::expected<void, Error> extractParallel(const std::filesystem::path& archive,
    const std::filesystem::path& target, const ExtractOptions& options, unsigned threads, ExtractStats* stats)
{
    Shared shared;
    shared.ring.capacity = std::max<std::uint64_t>(options.aheadLimit, 1);
    shared.ring.bytes = std::make_unique_for_overwrite<char[]>(shared.ring.capacity);

    Lead lead{shared, archive, threads - 1, std::min(helperMinimum, shared.ring.capacity / 4), {}};
    const LeadThread running(lead);

    const auto report = [&] {
        if (stats) {
            std::lock_guard lock(shared.mutex);
            *stats = ExtractStats{1 + shared.helpers, shared.peakInFlight, shared.helped};
        }
    };
    const auto finish = [&](std::expected<void, Error> result) {
        report();
        return result;
    };

    Writer writer{target, {}, {}};
    std::optional<Reader> own; // for the members a helper left to the writer
    std::size_t ownNext = 0;
    std::vector<Piece> runs;
    for (;;) {
        Entry* entry = nullptr;
        {
            std::unique_lock lock(shared.mutex);
            shared.writerWait(lock, nullptr, [&] { return !shared.entries.empty(); });
            entry = &shared.entries.front();
            if (entry->helped)
                shared.writerWait(lock, entry, [&] { return entry->complete; });
        }
        if (entry->kind == Entry::Kind::End)
            return finish({});
        if (entry->kind == Entry::Kind::Failure)
            return finish(std::unexpected(*entry->error));
        if (options.cancelled && options.cancelled())
            return finish(std::unexpected(cancellation()));
        const Member& member = entry->member;

        // Writes what the entry has in the ring, in runs as long as the ring holds them
        // side by side.
        const auto fromRing = [&](const Fd& file) -> std::expected<void, Error> {
            for (;;) {
                runs.clear();
                {
                    std::unique_lock lock(shared.mutex);
                    const auto ready = [&] { return entry->written < entry->pieces.size() || entry->complete; };
                    shared.writerWait(lock, entry, ready);
                    if (entry->written == entry->pieces.size())
                        return entry->error ? std::unexpected(*entry->error) : std::expected<void, Error>{};
                    for (; entry->written < entry->pieces.size(); ++entry->written) {
                        const Piece& piece = entry->pieces[entry->written];
                        entry->pending -= piece.size;
                        if (!runs.empty() && shared.ring.at(runs.back().start) + runs.back().size == shared.ring.at(piece.start))
                            runs.back().size += piece.size;
                        else
                            runs.push_back(piece);
                    }
                    entry->pieces.clear();
                    entry->written = 0;
                }
                for (const Piece& run : runs) {
                    if (options.cancelled && options.cancelled())
                        return std::unexpected(cancellation());
                    auto written = writeBytes(file, shared.ring.at(run.start), run.size, member);
                    if (!entry->helped)
                        shared.release(run);
                    if (!written)
                        return written;
                }
            }
        };
        const auto fromOwnReader = [&](const Fd& file) -> std::expected<void, Error> {
            if (!own) {
                own.emplace();
                if (auto opened = openArchive(*own, archive); !opened)
                    return std::unexpected(opened.error());
            }
            if (!reach(*own, ownNext, entry->index, member))
                return std::unexpected(failure(ErrorKind::Corrupted, describe(member) + " cannot be read again"));
            return copyData(*own, file, member, options.cancelled);
        };
        auto written = entry->redo ? writeMember(writer, member, fromOwnReader) : writeMember(writer, member, fromRing);
        if (entry->helped)
            shared.release(entry->reserved);
        if (!written)
            return finish(written);
        std::lock_guard lock(shared.mutex);
        shared.entries.pop_front();
        if (shared.leadWaits && shared.halfEmpty())
            shared.leadWakes.notify_one();
    }
}

} // namespace zip::detail
