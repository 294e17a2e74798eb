#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reading and extracting ZIP archives through libarchive's seekable (central directory) reader.
namespace zip {

enum class ErrorKind {
    Missing,          // the archive file does not exist
    Corrupted,        // not a ZIP, a bad header, a CRC-32 mismatch, an empty file
    PermissionDenied, // opening the archive, creating a folder or writing a member refused
    Other,            // anything else: unsupported or encrypted member, full disk, a folder
                      // where a file must go, a file where a folder must go
    Refused,          // ExtractOptions::refuse turned down a member's name
    NotOnDisk,        // every member was written, but flushing them to the disk or putting
                      // the member committed last in place failed
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string detail; // one line: what failed and why, naming the member when there is one
};

// An archive file the caller holds open and lends for one call: it is read through `fd` alone,
// at positions of its own (the descriptor's offset is left as it is), and never opened again by
// a name. `name` stands for it in failures. The functions that take a path open the file once
// and read it as this.
struct LentArchive {
    int fd = -1;
    std::string name;
};

// The member names as stored in the archive, in central-directory order.
std::expected<std::vector<std::string>, Error> memberNames(const std::filesystem::path& archive);
std::expected<std::vector<std::string>, Error> memberNames(const LentArchive& archive);

// A member's name and the first bytes of what extracting it writes: its data, a link's text.
struct MemberHead {
    std::string name; // as stored in the archive
    std::string head; // at most the bytes asked for; empty for a folder or an encrypted member
};

// Offers every member, in central-directory order, with the first `bytes` of its content to
// `visit`; the rest of each member is not read. A member whose data cannot be read (an
// unsupported method) comes with an empty head; a damaged archive ends the walk with its error,
// after the members read before it.
std::expected<void, Error> forEachHead(const std::filesystem::path& archive, std::size_t bytes,
    const std::function<void(MemberHead&& member)>& visit);

// The relative path a member lands at below the target: split at "/", a leading drive or
// root removed, empty, "." and ".." components dropped. Empty when nothing is left.
std::string cleanMemberName(std::string_view name);

// Whether a member with this stored name would land on the file `fileName` of the target: the
// name itself, or its cleaned form, equals it. Never for an empty `fileName`.
bool landsOn(std::string_view memberName, std::string_view fileName);

// Whether extracting a member with this stored name would overwrite the running program:
// landsOn the program's file name.
bool overwritesProgram(std::string_view memberName, std::string_view programName);

struct ExtractOptions {
    // Polled on the calling thread before each member and each piece of data written; true
    // stops the extraction with kind Other.
    std::function<bool()> cancelled;
    // Threads that read and decompress while the calling thread writes: 0 takes
    // defaultThreads(), 1 does all the work on the calling thread.
    unsigned threads = 0;
    // Most bytes decompressed and not yet written, in all; larger members pass in pieces.
    std::uint64_t aheadLimit = 16 << 20;
    // When set, every member's header is read and every name offered to it before anything
    // is written: a damaged header, or a name for which it returns true (kind Refused),
    // stops the extraction with the target untouched. The parallel extraction decompresses
    // meanwhile.
    std::function<bool(std::string_view name)> refuse;
    // The cleaned name (cleanMemberName) of the member that records a finished extraction, the
    // game folder's version file: it is written in its turn under a temporary name beside its
    // own, and renamed over the file of its name only once every other member is written and
    // flushed to the disk. An extraction that ends any earlier, however it ends, leaves that
    // file as it was. Empty: none.
    std::string commitLast;
    // Every member written is on the disk before the extraction succeeds: each file system
    // that received a file (a folder below the target may be another mount) is flushed. Always
    // so when a member is committed last.
    bool flush = false;
};

// The name under which the member committed last is written before it is renamed over its
// own: ".NAME.kestrin-partial" in the folder of `relative` ("data/.version.kestrin-partial" for
// "data/version"). A fixed name: a file left by a run that was killed is replaced by the next.
std::string temporaryName(const std::string& relative);

// How an extraction went, for tests and benchmarks.
struct ExtractStats {
    unsigned threads = 0;           // threads that read the archive besides the writer; 0: none
    std::uint64_t peakInFlight = 0; // most bytes decompressed and not yet written at once
    std::size_t helped = 0;         // members decompressed by a helper thread
    unsigned writers = 0;           // threads that wrote small files beside the calling thread
    std::size_t filed = 0;          // members written into files of their own by their readers
};

// Extracts every member in central-directory order below `target`, creating folders as
// needed and overwriting existing files. Links are written as regular files holding their
// stored content. Times are not applied, nor stored permissions, except that a file stored
// with an execute bit by a Unix host is written executable (files::fileMode), and an
// overwritten file gets the mode a new one would. Members before a failing one
// stay written; none after it is; the failing member's file is left empty. A named pipe, a
// socket or a device where a file must go fails the extraction, as a folder does. Other threads read
// and decompress the members while the calling thread writes them, one after the other; a large
// member's data its reading thread writes itself, into an unnamed file of the target that the
// calling thread puts in place in its turn.
std::expected<void, Error> extractAll(const std::filesystem::path& archive,
    const std::filesystem::path& target, const ExtractOptions& options = {}, ExtractStats* stats = nullptr);
std::expected<void, Error> extractAll(const LentArchive& archive, const std::filesystem::path& target,
    const ExtractOptions& options = {}, ExtractStats* stats = nullptr);

// The same extraction done entirely on the calling thread: the reference for extractAll.
std::expected<void, Error> extractAllSerial(const std::filesystem::path& archive,
    const std::filesystem::path& target, const ExtractOptions& options = {});
std::expected<void, Error> extractAllSerial(
    const LentArchive& archive, const std::filesystem::path& target, const ExtractOptions& options = {});

// The number of threads extractAll uses by default: one per core, at most 8.
unsigned defaultThreads();
// Benchmarks: changes that number; 0 restores one per core.
void setDefaultThreads(unsigned threads);

} // namespace zip
