#include "zip/handoff.h"

#include <cstring>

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
            if (!start) {
                fillerWait(lock, ring, [&] {
                    start = ring.atMostHalfFull() ? ring.place(size) : std::nullopt;
                    return start.has_value();
                });
            }
            if (stop)
                return false;
            ring.take(*start, size);
            inFlight += size;
            peakInFlight = std::max(peakInFlight, inFlight);
        }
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

std::expected<void, Error> Shared::dropWritten()
{
    std::lock_guard lock(mutex);
    Entry& entry = entries.front();
    if (!entry.finished())
        return std::unexpected(
            failure(ErrorKind::Other, describe(entry.member) + " was written before its data was all read"));
    entries.pop_front();
    // The lead waits on its ring while it is too far ahead.
    if (leadRing && leadRing->waits && leadAwaitsEntries && entries.size() <= entriesAhead / 2)
        leadRing->wakes.notify_one();
    return {};
}

void Shared::stopAll()
{
    std::lock_guard lock(mutex);
    stop = true;
    helperWakes.notify_all();
    for (const auto& ring : rings)
        ring->wakes.notify_all();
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
        const Piece piece = entry.pieces[entry.written];
        if (data.size() + piece.size > limit)
            return false;
        ++entry.written;
        entry.pending -= piece.size;
        lock.unlock();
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
                if (!runs.empty() && ring.at(runs.back().start) + runs.back().size == ring.at(piece.start))
                    runs.back().size += piece.size;
                else
                    runs.push_back(piece);
            }
            entry.pieces.clear();
            entry.written = 0;
        }
        for (const Piece& run : runs) {
            if (cancelled && cancelled())
                return std::unexpected(cancellation());
            auto written = writeBytes(file, ring.at(run.start), run.size, entry.member);
            shared.release(ring, run);
            if (!written)
                return written;
            files::noteWritten(back, file, run.size);
        }
    }
}

} // namespace zip::detail
