/*
 * Passes members' data from the threads that decompress it to the one writer, through bounded
 * rings or unnamed files. A filling thread uses stream and append for a ring, or streamToFile for
 * a file that fileFor opened; the writer answers with takeData and writeFromRing, or with
 * placeFromFile, and then lets the entry go with dropWritten. Data is decompressed, copied and
 * written without the mutex, which guards the piece lists, counters and flags instead. Setting
 * complete is the filling thread's last change to an entry, and a stop leaves it unset.
 */
#include "zip/handoff.h"

#include <cstring>
#include <utility>

#include <fcntl.h>

namespace zip::detail {

bool Shared::append(Ring& ring, Entry& entry, std::span<const char> data)
{
    while (!data.empty()) {
        // A piece larger than the ring goes in parts.
        const std::uint64_t size = std::min<std::uint64_t>(data.size(), ring.capacity);
        std::optional<std::uint64_t> start;
        {
            std::unique_lock lock(mutex);
            start = ring.place(size);
            // With no room in its ring, the lead decompresses a queued member rather than sleep.
            // The lock is released meanwhile, as the writer needs it to free room, so place must
            // be asked again after every member helped.
            while (!start && &ring == leadRing && leadHelps && !stop) {
                lock.unlock();
                const bool tookOne = leadHelps();
                lock.lock();
                if (!tookOne)
                    break;
                start = ring.place(size);
            }
            if (!start) {
                // Waits for the ring to be half empty rather than for the first gap that fits, so
                // that the thread is not woken for every piece the writer releases.
                fillerWait(lock, ring, [&] {
                    start = ring.atMostHalfFull() ? ring.place(size) : std::nullopt;
                    return start.has_value();
                });
            }
            // The wait also ends on a stop, with start still unset, so this test must come before
            // start is dereferenced.
            if (stop)
                return false;
            ring.take(*start, size);
            inFlight += size;
            peakInFlight = std::max(peakInFlight, inFlight);
        }
        // Copied without the lock: take has reserved the stretch, and the writer does not know of
        // it until the piece is listed below.
        std::memcpy(ring.at(*start), data.data(), size);
        data = data.subspan(size);
        std::lock_guard lock(mutex);
        entry.pieces.push_back(Piece{*start, size});
        entry.pending += size;
        wakeWriter(&entry);
    }
    return true;
}

void Shared::stream(Reader& reader, Ring& ring, Entry& entry)
{
    for (;;) {
        const auto piece = nextPiece(reader, entry.member);
        // The end of the data and a failure both complete the entry. Pieces appended before a
        // failure stay listed, and writeFromRing writes them before it returns the error.
        if (!piece || !*piece) {
            std::lock_guard lock(mutex);
            if (!piece)
                entry.error = piece.error();
            entry.complete = true;
            wakeWriter(&entry);
            return;
        }
        if (!append(ring, entry, **piece))
            return;
    }
}

Fd Shared::fileFor(const Member& member)
{
    // The acquire pairs with the release in offerFilesAhead, so fileFolder is set once the flag
    // reads true. The lead alone raises filesOpen and the writer lowers it, so the limit still
    // holds at the increment below.
    if (!filesAhead.load(std::memory_order_acquire) || filesOpen >= filesOpenLimit || member.size < 0
        || static_cast<std::uint64_t>(member.size) < fileFrom || !hasData(member))
        return {};
    if (!commitLast.empty()) {
        const std::string relative = cleanMemberName(member.name);
        if (relative == commitLast || relative == temporaryName(commitLast))
            return {};
    }
    // Read and written: the writer copies it into a file that stands at the member's name.
    Fd file(::openat(fileFolder.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, files::fileMode(member.executable)));
    // A target that cannot give an unnamed file is no error: the empty Fd is returned and not
    // counted.
    if (file)
        ++filesOpen;
    return file;
}

void Shared::streamToFile(Reader& reader, Entry& entry)
{
    files::WriteBack back{fileWritesBack, 0, 0};
    std::uint64_t unseen = 0; // written since the writer was last told
    std::optional<Error> error;
    for (;;) {
        if (stop)
            return;
        const auto piece = nextPiece(reader, entry.member);
        if (!piece) {
            error = piece.error();
            break;
        }
        if (!*piece)
            break;
        if (auto written = writeBytes(entry.file, (*piece)->data(), (*piece)->size(), entry.member);
            !written) {
            error = written.error();
            break;
        }
        files::noteWritten(back, entry.file, (*piece)->size());
        unseen += (*piece)->size();
        // Told in batches, to spare the lock: with pieces of 256 KiB, the fourth brings unseen to
        // 1 MiB, which moves to pending. A smaller remainder is never added; complete wakes the
        // writer for it.
        if (unseen >= batchSize) {
            std::lock_guard lock(mutex);
            entry.pending += std::exchange(unseen, 0);
            wakeWriter(&entry);
        }
    }
    if (!error && fileWritesBack)
        files::startWriteBack(entry.file);
    std::lock_guard lock(mutex);
    entry.error = std::move(error);
    entry.complete = true;
    wakeWriter(&entry);
}

std::expected<void, Error> Shared::dropWritten()
{
    std::lock_guard lock(mutex);
    Entry& entry = entries.front();
    // Popping destroys the entry, and a thread still filling it holds a reference to it.
    if (!entry.finished())
        return std::unexpected(
            failure(ErrorKind::Other, describe(entry.member) + " was written before its data was all read"));
    // Its file goes with it, placed or not (a member that a helper could not reach is read again).
    if (entry.countsFile)
        --filesOpen;
    // The lead is woken once 2048 of the 4096 entries are left, so that it can list many before it
    // sleeps again.
    entries.pop_front();
    // The lead waits on its ring while it is too far ahead.
    if (leadRing && leadRing->waits && leadAwaitsEntries && entries.size() <= entriesAhead / 2)
        leadRing->wakes.notify_one();
    return {};
}

void Shared::stopAll()
{
    // Taken although stop is atomic: a thread that has just read it as false could otherwise fall
    // asleep after the notification and miss it.
    std::lock_guard lock(mutex);
    stop = true;
    helperWakes.notify_all();
    for (const auto& ring : rings)
        ring->wakes.notify_all();
}

std::expected<void, Error> placeFromFile(
    Shared& shared, TargetFiles& files, Entry& entry, const std::function<bool()>& cancelled)
{
    for (bool complete = false; !complete;) {
        {
            std::unique_lock lock(shared.mutex);
            shared.writerWait(lock, &entry, [&] { return entry.complete || entry.pending > 0; });
            complete = entry.complete;
            // Without this reset the next wait would return at once on bytes already seen, and the
            // loop would spin.
            entry.pending = 0;
        }
        if (cancelled && cancelled())
            return std::unexpected(cancellation());
    }
    // Read without the lock, as the thread no longer touches an entry seen complete.
    if (entry.error) {
        // Made and emptied as a member whose data fails always is.
        const Error error = *entry.error;
        return writeMember(files, entry.member,
            [&](const Fd&) -> std::expected<void, Error> { return std::unexpected(error); });
    }
    return placeFile(files, entry.member, entry.file);
}

void offerFilesAhead(Shared& shared, const TargetFiles& files)
{
    if (shared.filesAhead || shared.fileFrom == 0 || files.syncEachFile)
        return;
    // The threads' own descriptor, as they may run on once the writer has let go of the target.
    // A target not yet made is not made here: it is offered once the writer has made it.
    shared.fileFolder = Fd(files.folder ? ::fcntl(files.folder.fd, F_DUPFD_CLOEXEC, 0)
                                        : ::open(files.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Must be set, like fileFolder, before the release store below publishes both. If the folder
    // could not be opened, the flag stays false and a later call tries again.
    shared.fileWritesBack = writesBack(files);
    if (shared.fileFolder)
        shared.filesAhead.store(true, std::memory_order_release);
}

bool takeData(Shared& shared, Entry& entry, std::string& data, std::uint64_t limit)
{
    Ring& ring = *entry.ring;
    for (;;) {
        std::unique_lock lock(shared.mutex);
        shared.writerWait(
            lock, &entry, [&] { return entry.written < entry.pieces.size() || entry.complete; });
        if (entry.written == entry.pieces.size())
            return true;
        // A copy, since the filling thread may grow the vector once the lock is released.
        const Piece piece = entry.pieces[entry.written];
        // The piece that does not fit stays untaken: with 900 bytes held, a limit of 1000 and a
        // piece of 200, written is unchanged and writeFromRing can go on from there.
        if (data.size() + piece.size > limit)
            return false;
        ++entry.written;
        entry.pending -= piece.size;
        lock.unlock();
        // Copied before the release, after which the filling thread may overwrite the stretch.
        data.append(ring.at(piece.start), piece.size);
        shared.release(ring, piece);
    }
}

std::expected<void, Error> writeFromRing(Shared& shared, Entry& entry, const Fd& file,
    std::vector<Piece>& runs, const std::function<bool()>& cancelled, bool writeBack)
{
    Ring& ring = *entry.ring;
    files::WriteBack back{writeBack, 0, 0};
    for (;;) {
        runs.clear();
        {
            std::unique_lock lock(shared.mutex);
            shared.writerWait(
                lock, &entry, [&] { return entry.written < entry.pieces.size() || entry.complete; });
            if (entry.written == entry.pieces.size())
                return entry.error ? std::unexpected(*entry.error) : std::expected<void, Error>{};
            for (; entry.written < entry.pieces.size(); ++entry.written) {
                const Piece& piece = entry.pieces[entry.written];
                entry.pending -= piece.size;
                // Addresses are compared, as one write needs its bytes side by side in memory:
                // pieces of 100 and 50 bytes that touch become one run of 150.
                if (!runs.empty() && ring.at(runs.back().start) + runs.back().size == ring.at(piece.start))
                    runs.back().size += piece.size;
                else
                    runs.push_back(piece);
            }
            // Keeps the list short for a member of any size; written returns to 0 with it, so that
            // finished still compares like with like.
            entry.pieces.clear();
            entry.written = 0;
        }
        for (const Piece& run : runs) {
            if (cancelled && cancelled())
                return std::unexpected(cancellation());
            auto written = writeBytes(file, ring.at(run.start), run.size, entry.member);
            // Released whether or not the write succeeded, and once per run: its end frees all the
            // pieces merged into it.
            shared.release(ring, run);
            if (!written)
                return written;
            files::noteWritten(back, file, run.size);
        }
    }
}

} // namespace zip::detail
