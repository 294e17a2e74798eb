#pragma once

#include "zip/ring.h"
#include "zip/target_files.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// How the threads of the parallel extraction hand members over to the writer, the calling
// thread. The lead lists every member, in archive order, as an entry for the writer. Each
// thread that decompresses puts the data into a ring of its own, piece by piece as libarchive
// hands it over, and the writer empties the rings onto the disk, member after member. A thread
// takes its members in archive order, so each ring is a queue that the writer empties in the
// order it was filled, and a member of any size passes through a bounded ring. A large member
// may instead go into an unnamed file of the target's that its thread writes itself, and that
// the writer links in place in its turn (see Shared::filesAhead).
namespace zip::detail {

// Members the lead may list ahead of the writer.
constexpr std::size_t entriesAhead = 4096;
// Unnamed files open for members ahead of the writer, at most: descriptors stay for the writer.
constexpr unsigned filesOpenLimit = 32;
// Bytes of a member gathered before the writer waiting for them is woken.
constexpr std::uint64_t batchSize = 1024 * 1024;

// A stretch of a member's data in a ring.
struct Piece {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// One member as the writer takes it, or the end of the archive.
struct Entry {
    enum class Kind { Member, End, Failure };
    Kind kind = Kind::Member;
    Member member;
    std::size_t index = 0;       // position in the archive, from 0
    Ring* ring = nullptr;        // where its data is, once a thread has started on it
    bool writerExtracts = false; // a helper could not reach it: the writer extracts it itself
    std::vector<Piece> pieces;   // data in order; the writer has taken the first `written`
    std::size_t written = 0;
    std::uint64_t pending = 0;  // bytes not yet taken (for `toFile`, written and not yet seen)
    Fd file;                    // an unnamed file of the target's opened for the member, if any
    bool countsFile = false;    // the entry was listed with `file`: one of Shared::filesOpen
    bool toFile = false;        // a thread writes the data into `file` rather than a ring
    bool complete = false;      // every piece is in (or the failure below)
    std::optional<Error> error; // the failure met after the pieces; for kind Failure, the archive's

    // Whether no thread fills the entry any more and the writer has taken all its data: only
    // then may the writer let it go.
    bool finished() const { return complete && written == pieces.size(); }
};

// The entry after the last member: the end of the archive, or the failure that stops it.
inline Entry endEntry(std::optional<Error> error = std::nullopt)
{
    Entry entry;
    entry.kind = error ? Entry::Kind::Failure : Entry::Kind::End;
    entry.error = std::move(error);
    entry.complete = true;
    return entry;
}

// A member given to a helper.
struct Job {
    Entry* entry = nullptr;   // its member and index stay as listed while the job waits
    std::uint64_t weight = 0; // its share of the helpers' backlog
};

// What the threads share, guarded by `mutex`. Each thread sleeps on a condition of its own
// and is woken only while it sleeps: the writer when there is a batch to write or a member is
// complete, a thread filling a ring once the writer has emptied half of it, a helper when a
// member comes for it.
struct Shared {
    std::mutex mutex;
    std::condition_variable writerWakes;
    bool writerWaits = false;
    const Entry* writerAwaits = nullptr; // the entry the writer waits on; null: a new entry
    std::condition_variable helperWakes;

    std::vector<std::unique_ptr<Ring>> rings; // one per thread, kept until the writer is done
    Ring* leadRing = nullptr;
    std::deque<Entry> entries; // from the writer's member on; references stay valid
    std::deque<Job> jobs;      // members waiting for a helper
    unsigned helpers = 0;      // helpers started
    unsigned idleHelpers = 0;
    std::uint64_t helperBacklog = 0; // bytes given to helpers and not yet decompressed
    bool leadDone = false;
    bool leadAwaitsEntries = false; // the lead sleeps on its ring until the writer drops entries
    std::uint64_t inFlight = 0;     // bytes in all rings
    std::uint64_t peakInFlight = 0;
    std::size_t helped = 0;
    std::size_t filed = 0; // members written into unnamed files
    unsigned writers = 0;  // writer threads started, set by the writer
    std::atomic<bool> stop{false};

    // Members from `fileFrom` bytes on may be written by the thread that reads them into an
    // unnamed file (O_TMPFILE) of the target, once the target exists: the writer then links the
    // file in place, or copies it into a file standing there, in archive order. Such a file is
    // no part of the tree until then, and the system frees it however the extraction ends. The
    // member committed last and one of its temporary name always go through a ring. Set before
    // the threads start; `fileFolder` and `fileWritesBack` once `filesAhead` is true.
    std::uint64_t fileFrom = 0;
    std::string commitLast;
    Fd fileFolder;
    bool fileWritesBack = false; // writesBack of the target
    std::atomic<bool> filesAhead{false};
    std::atomic<unsigned> filesOpen{0}; // unnamed files not yet placed, at most filesOpenLimit
    // For the lead, rather than wait for room in its ring: takes a member with a file of its own
    // from the helpers' queue and decompresses it; false when there is none. Set by the lead.
    std::function<bool()> leadHelps;

    // Sleeps until `ready` holds, for the writer, waiting on `entry` (null: on a new entry).
    template <typename Ready>
    void writerWait(std::unique_lock<std::mutex>& lock, const Entry* entry, Ready ready)
    {
        writerWaits = true;
        writerAwaits = entry;
        writerWakes.wait(lock, ready);
        writerWaits = false;
    }

    // With the lock held: wakes the writer if it waits on this entry (null: on a new one)
    // and there is a batch for it, or the entry is complete or started.
    void wakeWriter(const Entry* entry, bool anyway = false)
    {
        if (writerWaits && writerAwaits == entry
            && (anyway || !entry || entry->complete || entry->pending >= batchSize))
            writerWakes.notify_one();
    }

    // Sleeps until `ready` holds or the extraction stops, for the thread filling `ring`. The
    // writer may be waiting for less than a batch: it gets what there is first.
    template <typename Ready> void fillerWait(std::unique_lock<std::mutex>& lock, Ring& ring, Ready ready)
    {
        if (writerWaits)
            writerWakes.notify_one();
        ring.waits = true;
        ring.wakes.wait(lock, [&] { return stop || ready(); });
        ring.waits = false;
    }

    // Appends `data` to the entry's pieces in `ring`, waiting for room; false once the
    // extraction stops.
    bool append(Ring& ring, Entry& entry, std::span<const char> data);

    // Copies the entry's member, which the reader has reached, into `ring` for the writer.
    void stream(Reader& reader, Ring& ring, Entry& entry);

    // For the lead: an unnamed file of the target for the member, when it should go into one.
    Fd fileFor(const Member& member);

    // Writes the entry's member, which the reader has reached, into the entry's file.
    void streamToFile(Reader& reader, Entry& entry);

    // For the writer: the first entry, once a thread has started on it or it is complete.
    Entry& nextEntry()
    {
        std::unique_lock lock(mutex);
        writerWait(lock, nullptr, [&] { return !entries.empty(); });
        Entry& entry = entries.front();
        writerWait(lock, &entry, [&] { return entry.ring || entry.toFile || entry.complete; });
        return entry;
    }

    // For the writer: drops the first entry, which it has written. An entry that a thread may
    // still fill, or whose data the writer has not all taken, fails instead and is kept until
    // the threads have ended.
    std::expected<void, Error> dropWritten();

    // For the writer: stops the lead and the helpers, waking any that sleeps.
    void stopAll();

    // For the writer: frees `ring` up to the end of `piece`; all before it is free already.
    void release(Ring& ring, const Piece& piece)
    {
        std::lock_guard lock(mutex);
        inFlight -= std::min(piece.size, inFlight);
        ring.release(piece.start + piece.size);
        if (ring.waits && !(&ring == leadRing && leadAwaitsEntries) && ring.atMostHalfFull())
            ring.wakes.notify_one();
    }
};

// For the writer: writes what the entry has in its ring into `file`, in runs as long as the
// ring holds them side by side, as the thread filling the ring hands them over. `runs` is
// scratch space. Starts the write-back of a large file as it goes when `writeBack`.
std::expected<void, Error> writeFromRing(Shared& shared, Entry& entry, const Fd& file,
    std::vector<Piece>& runs, const std::function<bool()>& cancelled, bool writeBack);

// For the writer: puts the member that a thread writes into the entry's file in its place, once
// the thread is done, asking `cancelled` as the data comes in.
std::expected<void, Error> placeFromFile(
    Shared& shared, TargetFiles& files, Entry& entry, const std::function<bool()>& cancelled);

// For the writer: lets the threads write members into unnamed files of the target, once it
// exists, unless its files are flushed one by one.
void offerFilesAhead(Shared& shared, const TargetFiles& files);

// For the writer: takes the entry's data out of its ring into `data` while that holds at most
// `limit` bytes. True once the entry is complete and all its data taken (its error, if any, is
// still the entry's); false, with the data taken so far, when the next piece does not fit.
bool takeData(Shared& shared, Entry& entry, std::string& data, std::uint64_t limit);

} // namespace zip::detail
