#pragma once

#include "zip/handoff.h"
#include "zip/target_files.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

// Writing an archive of many small members from several threads. File creation is what such an
// archive costs, and the kernel creates files in different folders side by side. The calling
// thread, the dispatcher, takes the members in archive order as before and hands each small file
// whose folder it has already made to a writer thread; every member of one folder goes to the
// same writer while any of them waits (a folder is known by its inode, so two names of one folder
// count as one), so a folder's members are written in archive order. A writer creates a file only
// where nothing stands (O_EXCL), which it can take back. Anything else (a file to overwrite, a
// failure) waits until every earlier member is written, and is then written exactly as the single
// writer writes it: the first failure is the single writer's, and the files that later members
// made meanwhile are taken back. Folders, large members and the member committed last are
// written by the dispatcher itself once every member handed over before them is written.
namespace zip::detail {

// The largest member a writer takes; larger ones are written by the dispatcher.
inline constexpr std::uint64_t largestHandedOver = 64 * 1024;
// From this many writers on, each with a processor of its own, each starts the write-back of the
// files it makes: the many small requests, made side by side, then cost less than the flush
// spends on the files one after the other. With fewer writers, or more writers than processors,
// the flush writes them faster in one go (see CONTRIBUTING's benchmark).
inline constexpr unsigned writeBackWriters = 4;
// Members waiting for the writers, at most, and folders they wait in (each open once).
inline constexpr std::size_t jobsLimit = 8192;
inline constexpr std::size_t foldersLimit = 64;

// A folder that writers write into, open once for all its members.
struct WriteFolder {
    Fd fd;
    std::pair<dev_t, ino_t> id;
    unsigned writer = 0;      // the writer of its members while any waits
    std::size_t inFlight = 0; // members handed over and not yet written
};

// A member handed to a writer: its name in its folder and its whole content.
struct WriteJob {
    std::size_t index = 0; // position in the archive
    Member member;
    std::shared_ptr<WriteFolder> folder;
    std::string leaf;
    std::string data;
};

struct Writers {
    struct Queue {
        std::deque<WriteJob> jobs;
        std::condition_variable wakes;
        bool waits = false;
    };
    // A file a writer made that an earlier member may still take back.
    struct Made {
        std::shared_ptr<WriteFolder> folder;
        std::string leaf;
    };

    TargetFiles& files;
    std::string temporary;  // the temporary name of the member committed last, if any
    bool writeBack = false; // each file's write-back is started once it is written
    std::mutex mutex;
    std::vector<std::unique_ptr<Queue>> queues; // one per writer
    std::vector<std::jthread> threads;
    std::condition_variable dispatcherWakes;
    bool dispatcherWaits = false;
    bool dispatcherAwaitsFolder = false; // for a folder to have no member waiting
    std::condition_variable turnWakes;   // writers waiting until every earlier member is written
    unsigned turnWaiters = 0;
    std::set<std::size_t> outstanding;                           // indices handed over, not yet written
    std::map<std::size_t, Made> unconfirmed;                     // by index, made while earlier members wait
    std::map<std::size_t, std::vector<std::string>> foldersMade; // the same for folders, outermost first
    std::mutex targetMutex; // TargetFiles while the dispatcher makes folders and a writer writes in turn
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<WriteFolder>> folders; // those with members waiting
    std::size_t queued = 0;
    std::uint64_t queuedBytes = 0;
    std::uint64_t bytesLimit = 0;
    std::optional<std::pair<std::size_t, Error>> failed; // the first failure, by index
    std::optional<std::size_t> cancelledAt;              // the dispatcher stopped before this member
    bool stop = false;

    // The dispatcher's folder of the last member handed over.
    std::string currentName;
    std::shared_ptr<WriteFolder> current;

    explicit Writers(TargetFiles& target) : files(target) {}
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;
    ~Writers();
};

// Whether an archive of `members` members whose directory ends at `bytes` is written from
// several threads: many members, small on average.
bool spreadsWriting(std::size_t members, std::uint64_t bytes);

// Tests: whether every archive the parallel extraction reads is written from several threads
// (true), none is (false), or as spreadsWriting decides (nothing, the default).
void setSpread(std::optional<bool> spread);
std::optional<bool> spreadSet();

// Starts `count` writer threads for `files`, with at most `bytesLimit` bytes of content waiting
// for them. Nothing when no thread can be had.
std::unique_ptr<Writers> startWriters(TargetFiles& files, unsigned count, std::uint64_t bytesLimit);

// What the dispatcher does with a member that a helper could not reach: reads it again itself.
using ReadAgain = std::function<std::expected<void, Error>(const Entry& entry, const Fd& file)>;

// The dispatcher: writes every entry the lead lists, in archive order, handing the small files
// to `writerCount` writer threads (none: it writes every member itself).
std::expected<void, Error> writeEntries(Shared& shared, TargetFiles& files, const ExtractOptions& options,
    unsigned writerCount, const ReadAgain& readAgain);

// For the dispatcher: hands the entry's member to a writer when it may go to one (true). Otherwise
// waits until every member handed over is written and returns false: the dispatcher writes the
// member itself, starting with `head`, the data already taken from the ring. A failure of a member
// handed over earlier is returned instead, with the files of later members taken back.
std::expected<bool, Error> handOver(Writers& writers, Shared& shared, Entry& entry, std::string& head,
    const std::function<bool()>& cancelled);

// For the dispatcher: waits until every member handed over is written; the first failure among
// them, with the files of later members taken back. `cancelled`, when set, is asked meanwhile:
// true stops the extraction before the first member still waiting.
std::expected<void, Error> allWritten(Writers& writers, const std::function<bool()>& cancelled);

} // namespace zip::detail
