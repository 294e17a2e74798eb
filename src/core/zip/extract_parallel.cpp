#include "zip/extract_parallel.h"

#include "zip/commit.h"
#include "zip/handoff.h"
#include "zip/ring.h"
#include "zip/target_files.h"
#include "zip/writers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <sys/stat.h>

// How the work is shared. Walking through an archive costs libarchive about as much per
// member as decompressing a small one, so one reader, the lead, walks the archive once, in
// order, and lists every member for the writer, the calling thread, which writes them in the
// same order. The lead decompresses the small members itself; larger ones go to helpers,
// started when the first such member comes. Each of these threads hands the data it
// decompresses to the writer through a ring of its own, or for a member of 1 MiB or more
// through an unnamed file of the target that it writes itself (see handoff.h). Such members
// wait for whichever thread is free first, the lead included once it would wait for room in its
// ring or has listed everything.
//
// How the archive is read. libarchive keeps a record of every member of the directory a
// reader is opened on, so no thread opens one on the whole archive: one walk of the central
// directory notes where each member's record lies (8 bytes a member, shared by every thread),
// and readers are opened on windows of it (see directory.h). The lead reads window after
// window; a helper, and the writer for a member a helper could not reach, open a window of
// that one member. Before anything is written, the writer opens every window once, as a
// reader of the whole archive reads the whole directory first, and offers every name to the
// guard. An archive whose directory the walk cannot vouch for is extracted by the
// single-threaded extraction instead, which reports its faults.
namespace zip::detail {

namespace {

// Members in each window of the directory that the lead and the check read through: about
// 0.7 MB of libarchive's records apiece.
constexpr std::size_t defaultWindow = 4096;
std::atomic<std::size_t> windowSet{0};
// Members from this size up may go to a helper, if its ring holds four of them.
constexpr std::uint64_t helperMinimum = 64 * 1024;
// Members waiting for each helper, at most.
constexpr std::size_t jobsPerHelper = 4;
// Members from this size up are written by the thread that reads them into a file of their own,
// so that large members are decompressed side by side whatever the rings hold.
constexpr std::uint64_t defaultFileFrom = 1 << 20;
std::atomic<std::uint64_t> fileFromSet{0};
// The archive as every thread reads it: the file, open once, and the walk of its directory.
struct Archive {
    int fd = -1;
    Directory directory;
    std::size_t window = defaultWindow; // members in each window
};

// Opens `reader` on the window of the member at `index` alone and reads its header: false
// when that fails or gives another member than the one listed.
bool readAlone(Reader& reader, const Archive& archive, std::size_t index, const Member& listed)
{
    const auto window = windowOf(archive.directory, index, 1);
    if (!window || !openWindow(reader, archive.fd, *window))
        return false;
    const auto member = nextMember(reader);
    return member && *member && (*member)->name == listed.name && (*member)->size == listed.size;
}

// Decompresses the member of a job: into its file, if it has one, or else into `ring`. A member
// that cannot be reached (a header on the way fails) is left to the writer.
void runJob(Shared& shared, const Archive& archive, Reader& reader, Ring* ring, const Job& job)
{
    Entry& entry = *job.entry;
    const bool reached = readAlone(reader, archive, entry.index, entry.member);
    {
        std::lock_guard lock(shared.mutex);
        ++shared.helped;
        if (reached && entry.file) {
            entry.toFile = true;
            ++shared.filed;
        } else if (reached) {
            entry.ring = ring;
        } else {
            entry.writerExtracts = true;
            entry.complete = true;
        }
        shared.wakeWriter(&entry, true);
    }
    if (reached && entry.toFile)
        shared.streamToFile(reader, entry);
    else if (reached)
        shared.stream(reader, *ring, entry);
    std::lock_guard lock(shared.mutex);
    shared.helperBacklog -= job.weight;
}

// A helper: decompresses the members given to it, one after the other.
void runHelper(Shared& shared, const Archive& archive, Ring& ring)
{
    Reader reader;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(shared.mutex);
            ++shared.idleHelpers;
            shared.helperWakes.wait(
                lock, [&] { return shared.stop || !shared.jobs.empty() || shared.leadDone; });
            --shared.idleHelpers;
            if (shared.stop || shared.jobs.empty())
                return;
            job = shared.jobs.front();
            shared.jobs.pop_front();
        }
        runJob(shared, archive, reader, &ring, job);
        if (shared.stop)
            return;
    }
}

// For the lead, which would otherwise wait: decompresses the first member waiting for a helper
// that goes into a file of its own. False when there is none.
bool helpOnce(Shared& shared, const Archive& archive, Reader& reader)
{
    Job job;
    {
        std::lock_guard lock(shared.mutex);
        const auto first = std::find_if(shared.jobs.begin(), shared.jobs.end(),
            [](const Job& waiting) { return static_cast<bool>(waiting.entry->file); });
        if (shared.stop || first == shared.jobs.end())
            return false;
        job = *first;
        shared.jobs.erase(first);
    }
    runJob(shared, archive, reader, nullptr, job);
    return true;
}

struct Lead {
    Shared& shared;
    const Archive& archive;
    unsigned helperLimit;
    std::uint64_t ringSize;                  // of the lead's ring
    std::uint64_t helperRingSize;            // of each helper's ring
    std::uint64_t helperFrom;                // members from this size up may go to a helper
    std::vector<std::jthread> helperThreads; // started by the lead, joined once it has ended
};

// The weight of a member given to a helper: its size, or the least a helper takes when the
// size is unknown.
std::uint64_t weightOf(const Lead& lead, const Member& member)
{
    return member.size < 0 ? lead.helperFrom : static_cast<std::uint64_t>(member.size);
}

// Whether the next member goes to a helper: a larger one, while few wait for the helpers and,
// unless it goes into a file of its own, their backlog is at most a ring each. A busy helper
// thus leaves more members to the lead, and two large members in a row are decompressed side
// by side rather than one after the other by the same helper. Members with files wait for
// whichever thread is free first, the lead included (see helpOnce), so that the lead lists on.
bool goesToHelper(const Lead& lead, const Entry& entry)
{
    return lead.helperLimit > 0 && weightOf(lead, entry.member) >= lead.helperFrom
        && lead.shared.jobs.size() < jobsPerHelper * lead.helperLimit
        && (entry.file || lead.shared.helperBacklog < lead.helperLimit * lead.helperRingSize);
}

// With the lock held: starts one more helper, with a ring of its own. When either cannot be had,
// no more are tried.
bool startHelper(Lead& lead)
{
    Shared& shared = lead.shared;
    if (auto ring = makeRing(lead.helperRingSize)) {
        Ring& helperRing = *shared.rings.emplace_back(std::move(ring)); // room reserved
        try {
            lead.helperThreads.push_back(startThread(
                [&shared, &archive = lead.archive, &helperRing] { runHelper(shared, archive, helperRing); }));
            ++shared.helpers;
            return true;
        } catch (const std::system_error&) {
            shared.rings.pop_back();
        }
    }
    lead.helperLimit = shared.helpers;
    return false;
}

// For the lead: lists the member for the writer, once the writer is near enough behind, and
// gives it to a helper when one should take it, with the file it goes into if any. The entry
// the lead decompresses itself, or null: a member without data, one a helper takes, or the
// extraction stops.
Entry* listMember(Lead& lead, Member&& member, std::size_t index, Fd&& file)
{
    Shared& shared = lead.shared;
    std::unique_lock lock(shared.mutex);
    if (shared.entries.size() >= entriesAhead) {
        // Woken by the writer's drops alone, not by every piece it frees.
        shared.leadAwaitsEntries = true;
        shared.fillerWait(lock, *shared.leadRing, [&] { return shared.entries.size() <= entriesAhead / 2; });
        shared.leadAwaitsEntries = false;
    }
    if (shared.stop)
        return nullptr;
    Entry entry;
    entry.member = std::move(member);
    entry.index = index;
    entry.file = std::move(file);
    entry.countsFile = static_cast<bool>(entry.file);
    const bool data = hasData(entry.member);
    bool given = data && goesToHelper(lead, entry);
    // A helper that cannot be had leaves its members to those there are, or to the lead.
    if (given && shared.jobs.size() >= shared.idleHelpers && shared.helpers < lead.helperLimit
        && !startHelper(lead))
        given = shared.helpers > 0;
    if (!data) {
        entry.complete = true;
    } else if (!given && entry.file) {
        entry.toFile = true;
        ++shared.filed;
    } else if (!given) {
        entry.ring = shared.leadRing;
    }
    shared.entries.push_back(std::move(entry));
    Entry& posted = shared.entries.back();
    shared.wakeWriter(nullptr);
    if (given) {
        const std::uint64_t weight = weightOf(lead, posted.member);
        shared.helperBacklog += weight;
        shared.jobs.push_back(Job{&posted, weight});
        shared.helperWakes.notify_one();
    }
    return data && !given ? &posted : nullptr;
}

// The lead: lists every member in archive order for the writer, and decompresses those it
// keeps into its ring, exactly as the single-threaded extraction reads them.
void runLead(Lead& lead)
{
    Shared& shared = lead.shared;
    Reader reader;
    Reader aside; // for the members the lead takes from the helpers
    Ring& ring = *shared.leadRing;
    shared.leadHelps = [&] { return helpOnce(shared, lead.archive, aside); };
    // Once all is listed, the lead helps with what waits.
    const auto finish = [&](Entry end) {
        {
            std::lock_guard lock(shared.mutex);
            shared.leadDone = true;
            shared.entries.push_back(std::move(end));
            shared.writerWakes.notify_one();
            shared.helperWakes.notify_all();
        }
        while (helpOnce(shared, lead.archive, aside)) {}
    };
    const Directory& directory = lead.archive.directory;
    const std::size_t total = directory.records.size();
    const std::size_t windowSize = lead.archive.window;
    for (std::size_t index = 0; index < total; ++index) {
        if (index % windowSize == 0) {
            const auto window = windowOf(directory, index, std::min(windowSize, total - index));
            auto opened = window
                ? openWindow(reader, lead.archive.fd, *window)
                : std::unexpected(failure(ErrorKind::Corrupted, "damaged central directory"));
            if (!opened)
                return finish(endEntry(opened.error()));
        }
        auto listed = nextMember(reader);
        if (!listed)
            return finish(endEntry(listed.error()));
        // The walk counted each window's members; a window that lists fewer fails here.
        if (!*listed)
            return finish(endEntry(
                failure(ErrorKind::Corrupted, "member #" + std::to_string(index + 1) + " is missing")));

        Fd file = shared.fileFor(**listed);
        if (Entry* kept = listMember(lead, std::move(**listed), index, std::move(file)))
            kept->toFile ? shared.streamToFile(reader, *kept) : shared.stream(reader, ring, *kept);
        if (shared.stop)
            return;
    }
    finish(endEntry());
}

// Runs the lead; when the writer leaves, however it leaves, stops the lead and the helpers
// and waits for them.
struct LeadThread {
    Lead& lead;
    std::jthread thread;

    explicit LeadThread(Lead& work) : lead(work), thread(startThread([&work] { runLead(work); })) {}
    LeadThread(const LeadThread&) = delete;
    LeadThread& operator=(const LeadThread&) = delete;
    ~LeadThread()
    {
        lead.shared.stopAll();
        thread.join(); // the lead starts the helpers: join it first
        lead.helperThreads.clear();
    }
};

// What the check of the windows found.
enum class Check { Sound, Refused, Unsure };

// Opens every window of the directory before anything is written, as a reader of the whole
// archive reads its whole directory first. With a guard, reads every header and offers every
// name to it, keeping only the first it refuses; without one, the first header of each window.
// Unsure when a window fails or lists other members than the walk found: the single-threaded
// extraction then reports the fault exactly.
Check checkWindows(const Archive& archive, const ExtractOptions& options, std::optional<std::string>& refused)
{
    Reader reader;
    const std::size_t total = archive.directory.records.size();
    const std::size_t windowSize = archive.window;
    for (std::size_t first = 0; first < total; first += windowSize) {
        const std::size_t count = std::min(windowSize, total - first);
        const auto window = windowOf(archive.directory, first, count);
        if (!window || !openWindow(reader, archive.fd, *window))
            return Check::Unsure;
        const std::size_t headers = options.refuse ? count + 1 : 1;
        for (std::size_t read = 0; read < headers; ++read) {
            const auto member = nextMember(reader);
            if (!member || !*member != (read == count))
                return Check::Unsure;
            if (*member && options.refuse && !refused && options.refuse((*member)->name))
                refused = (*member)->name;
        }
    }
    return refused ? Check::Refused : Check::Sound;
}

// The archive's directory walked, or nothing when the archive is better read whole.
std::optional<Archive> walk(const LentArchive& lent)
{
    struct stat status {};
    if (::fstat(lent.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    auto directory = walkDirectory(lent.fd, status.st_size);
    if (!directory)
        return std::nullopt;
    // libarchive must take the file for a ZIP archive by its own end record too.
    Reader whole;
    if (!openArchive(whole, lent, firstRead) || whole.noMembers)
        return std::nullopt;
    const std::size_t set = windowSet;
    return Archive{lent.fd, std::move(*directory), set ? set : defaultWindow};
}

// Decompresses a member that a helper could not reach with the writer's own reader.
std::expected<void, Error> extractAgain(Reader& reader, const Archive& archive, const Entry& entry,
    const Fd& file, const std::function<bool()>& cancelled, bool writeBack)
{
    if (!readAlone(reader, archive, entry.index, entry.member))
        return std::unexpected(
            failure(ErrorKind::Corrupted, describe(entry.member) + " cannot be read again"));
    return copyData(reader, file, entry.member, cancelled, writeBack);
}

} // namespace

void setWindowMembers(std::size_t members)
{
    windowSet = members;
}

void setFilesFrom(std::uint64_t bytes)
{
    fileFromSet = bytes;
}

std::expected<void, Error> extractParallel(const LentArchive& lent, const std::filesystem::path& target,
    const ExtractOptions& options, unsigned threads, ExtractStats* stats)
{
    const auto archive = walk(lent);
    if (!archive) {
        if (stats)
            *stats = ExtractStats{};
        return extractAllSerial(lent, target, options);
    }

    // The lead's ring takes half of the bound, the helpers' rings the other half.
    const unsigned helperLimit = threads - 1;
    Shared shared;
    const std::uint64_t fileFrom = fileFromSet;
    shared.fileFrom = fileFrom ? fileFrom : defaultFileFrom;
    shared.commitLast = options.commitLast;
    const std::uint64_t helperRing = options.aheadLimit / 2 / helperLimit;
    Lead lead{shared, *archive, helperLimit, options.aheadLimit / 2, helperRing,
        std::min(helperMinimum, helperRing / 4), {}};
    lead.helperThreads.reserve(helperLimit);
    shared.rings.reserve(threads);
    if (auto ring = makeRing(lead.ringSize))
        shared.leadRing = shared.rings.emplace_back(std::move(ring)).get();
    const auto finish = [&](std::expected<void, Error> result) {
        if (stats) {
            std::lock_guard lock(shared.mutex);
            *stats = ExtractStats{
                1 + shared.helpers, shared.peakInFlight, shared.helped, shared.writers, shared.filed};
        }
        return result;
    };
    TargetFiles files = targetFiles(target, options);
    offerFilesAhead(shared, files);
    // Without a ring or a thread for the lead, the calling thread does all the work.
    std::optional<LeadThread> running;
    try {
        if (shared.leadRing)
            running.emplace(lead);
    } catch (const std::system_error&) {
    }
    if (running) {
        // The lead is already decompressing while the windows are checked.
        std::optional<std::string> refused;
        switch (checkWindows(*archive, options, refused)) {
        case Check::Sound: {
            Reader again; // for the members a helper left to the writer
            const auto readAgain = [&](const Entry& entry, const Fd& file) {
                return extractAgain(again, *archive, entry, file, options.cancelled, writesBack(files));
            };
            const unsigned writers
                = spreadsWriting(archive->directory.records.size(), archive->directory.end) ? threads : 0;
            return finish(finishTarget(files, writeEntries(shared, files, options, writers, readAgain)));
        }
        case Check::Refused:
            return finish(
                std::unexpected(failure(ErrorKind::Refused, "member " + shown(*refused) + " is refused")));
        case Check::Unsure:
            break;
        }
    }
    running.reset();
    // What was listed goes, with any files written ahead: they take no room from what follows.
    shared.jobs.clear();
    shared.entries.clear();
    if (stats)
        *stats = ExtractStats{};
    return extractAllSerial(lent, target, options);
}

} // namespace zip::detail
