#include "updater/download.h"

#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/window.h"
#include "update/resume.h"
#include "updater/failure_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace updater {

namespace {

std::optional<std::vector<std::chrono::milliseconds>> retryWaitsOverride;

std::string systemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// The bar's share of a download, by the position reached in the file: no point is given twice,
// so a download that starts again from zero adds nothing until it passes where it was.
struct Bar {
    plan::Share share;
    std::uint64_t chunk = 0; // bytes a point; 0 while no length is known
    std::uint64_t credited = 0;

    void sizeFor(std::uint64_t total)
    {
        if (chunk == 0)
            chunk = plan::chunkSize(total, share);
    }
    void credit(std::uint64_t points)
    {
        if (points > credited) {
            gui::raiseProgress(static_cast<int>(points - credited));
            credited = points;
        }
    }
    void reach(std::uint64_t position)
    {
        if (chunk > 0)
            credit(position / chunk);
    }
    // The body is complete: a last, shorter chunk counts too; without a length, one jump.
    void finish(std::uint64_t position)
    {
        if (chunk == 0)
            gui::raiseProgress(plan::unannouncedPoints(share));
        else
            credit(position / chunk + (position % chunk > 0 ? 1 : 0));
    }
};

// An archive download on its way to the disk over one or more requests.
struct Download {
    const DownloadRequest& request;
    std::string url{};
    std::string recordPath{};
    resume::Record wanted{};                // the address and the signed statement: what a record must match
    std::optional<resume::Record> record{}; // the record on disk for the file being written
    files::Fd file{};
    std::uint64_t written = 0; // bytes in the file, all of them in `hash` for a signed release
    // The archive goes to the disk as it arrives: the flush after its extraction, which takes
    // whatever its file system holds unwritten, then finds little of it left.
    files::WriteBack writeBack{};
    std::optional<signature::Sha256> hash{};
    std::optional<http::Resume> asked{};  // the rest of the file asked for by this request
    bool startOver = false;               // the answer was no part of the file on disk
    bool begun = false;                   // a body began in this run: a later break is retried
    std::optional<std::string> refusal{}; // why an answer was refused that no retry mends
    bool beyondSigned = false;            // more bytes arrived than the signature states
    bool warned = false;
    std::optional<std::string> saveError{}; // why the file could not be written, once it could not
    Bar bar{};
};

// Writes the record whole and flushed, so that it never vouches for a file it does not describe;
// one that cannot be written is removed, and the download then simply cannot be resumed.
void writeRecord(Download& download, const resume::Record& record)
{
    download.record = record;
    auto file = files::createAnew(download.recordPath);
    if (file && files::writeAll(*file, resume::format(record)) && ::fsync(file->fd) == 0)
        return;
    download.record.reset();
    std::ignore = files::removeFile(download.recordPath);
}

void forget(Download& download)
{
    download.record.reset();
    std::ignore = files::removeFile(download.recordPath);
}

// The partial file an earlier run left, when it is a plain file of its own (not a link, nor
// shared with another name) that can be read and written; its size then.
std::optional<std::pair<files::Fd, std::uint64_t>> openPartial(const std::string& name)
{
    files::Fd file(::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)
        return std::nullopt;
    return std::pair{std::move(file), static_cast<std::uint64_t>(status.st_size)};
}

// Feeds the bytes already in the file to a new hash; false when they cannot be read.
bool hashKept(Download& download)
{
    download.hash.emplace();
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < download.written;) {
        const auto want
            = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), download.written - at));
        const ssize_t got = ::pread(download.file.fd, block.data(), want, static_cast<off_t>(at));
        if (got <= 0)
            return false;
        download.hash->update(std::string_view(block.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Before the first request: continues the file an earlier run left when its record matches.
void takeOverPartial(Download& download)
{
    const auto text = files::readAll(download.recordPath, 4096);
    const auto found = text ? resume::parse(*text) : std::nullopt;
    auto partial = found ? openPartial(download.request.name) : std::nullopt;
    const auto asked
        = partial ? resume::resumeRequest(*found, download.wanted, partial->second) : std::nullopt;
    if (!asked)
        return; // an archive without a matching record is never continued: it is made anew
    download.file = std::move(partial->first);
    download.written = asked->from; // a whole file gives back its last byte, asked for again
    download.record = found;
    if (download.request.signedFor && !hashKept(download)) {
        download.file = files::Fd();
        download.written = 0;
        return;
    }
    download.asked = asked;
    download.bar.sizeFor(*resume::expectedLength(*found));
    download.bar.reach(download.written);
}

// The file emptied for a whole body, which the hash then starts over with.
std::optional<std::string> restartFile(Download& download)
{
    if (::ftruncate(download.file.fd, 0) != 0 || ::lseek(download.file.fd, 0, SEEK_SET) != 0)
        return download.saveError = systemError("cannot empty the file", errno);
    download.written = 0;
    download.writeBack = {};
    if (download.request.signedFor)
        download.hash.emplace();
    return std::nullopt;
}

void warnOfSpace(Download& download, std::optional<std::uint64_t> remaining)
{
    if (!remaining || download.warned)
        return;
    download.warned = true;
    const auto space = download.request.freeSpace ? download.request.freeSpace() : files::freeSpace(".");
    if (space && *remaining > *space)
        gui::showWarning("Warning: your hard drive may not have enough space for this download.");
}

// The response has begun. A continued download appends only to the rest of the same file; a
// whole body goes into a file of the download's own, made anew (whatever stood at the name, a
// file or a link, is replaced, never written through), after its record is on the disk.
std::optional<std::string> begin(Download& download, const http::Response& response)
{
    const resume::Answer answer = download.asked
        ? resume::judge(response, download.asked->from, *download.record)
        : resume::Answer::Whole;
    if (answer == resume::Answer::StartOver) {
        download.startOver = true;
        return "the server's answer is no part of the file on disk";
    }
    // A part where the whole was asked for, or a whole that is not the signed size (a portal's
    // page, another file), is no archive: refused before the file on disk is touched.
    if (!download.asked && response.status == 206)
        return download.refusal = "the server sent a part of the archive where the whole was asked for";
    const auto& signedFor = download.request.signedFor;
    if (answer == resume::Answer::Whole && signedFor && response.length
        && *response.length != signedFor->size)
        return download.refusal = "the server announces " + std::to_string(*response.length)
            + " bytes, the signature " + std::to_string(signedFor->size);
    download.begun = true;
    if (answer == resume::Answer::Append) {
        if (::ftruncate(download.file.fd, static_cast<off_t>(download.written)) != 0
            || ::lseek(download.file.fd, 0, SEEK_END) < 0)
            return download.saveError = systemError("cannot continue the file", errno);
        warnOfSpace(download, *resume::expectedLength(*download.record) - download.written);
        return std::nullopt;
    }
    if (download.asked) {
        if (auto failed = restartFile(download))
            return failed;
    } else {
        auto file = files::createAnew(download.request.name);
        if (!file)
            return download.saveError = systemError("cannot create the file", file.error());
        download.file = std::move(*file);
        download.written = 0;
        download.writeBack = {};
        if (download.request.signedFor)
            download.hash.emplace();
    }
    writeRecord(download, resume::recordOf(download.url, response, download.wanted));
    if (response.length)
        download.bar.sizeFor(*response.length);
    warnOfSpace(download, response.length);
    return std::nullopt;
}

// Writes a piece of the body and advances the bar by the chunks it completes.
std::optional<std::string> save(Download& download, std::span<const char> piece)
{
    // A signed download keeps only the bytes its signature accounts for, and stops past them.
    const std::uint64_t signedSize = download.request.signedFor ? download.request.signedFor->size : 0;
    const bool beyondSigned = download.hash && piece.size() > signedSize - download.written;
    if (beyondSigned)
        piece = piece.first(signedSize - download.written);
    if (download.hash)
        download.hash->update(std::string_view(piece.data(), piece.size()));
    if (auto written = files::writeAll(download.file, std::string_view(piece.data(), piece.size())); !written)
        return download.saveError = systemError("cannot write the file", written.error());
    download.written += piece.size();
    files::noteWritten(download.writeBack, download.file, piece.size());
    download.bar.reach(download.written);
    if (beyondSigned) {
        download.beyondSigned = true;
        return "the archive is larger than its signature states";
    }
    return std::nullopt;
}

// Waits before a retry, ended at once by Close or a signal.
void waitBeforeRetry(std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (gui::ending())
            gui::close();
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds{50},
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())));
    }
    if (gui::ending())
        gui::close();
}

// A signed release whose bytes are not the ones signed: the archive and its record go, so that
// the next run starts clean, and the corrupted box tells why.
[[noreturn]] void refuseContent(Download& download, const std::string& reason)
{
    download.file = files::Fd();
    std::ignore = files::removeFile(download.request.name);
    forget(download);
    failSignature(download.request.name, reason);
}

} // namespace

files::Fd downloadArchive(const DownloadRequest& request)
{
    Download download{.request = request,
        .url = config::serverAddress(config::get(), request.name),
        .recordPath = resume::recordName(request.name),
        .bar = {.share = request.share}};
    download.wanted.url = download.url;
    if (request.signedFor) {
        download.wanted.signedSize = request.signedFor->size;
        download.wanted.signedSha256 = signature::hex(request.signedFor->sha256);
    }
    takeOverPartial(download);

    const std::vector<std::chrono::milliseconds> waits = retryWaitsOverride.value_or(resume::retryWaits());
    std::size_t retries = 0;
    bool startedOver = false;
    for (;;) {
        http::Sink sink;
        sink.begin = [&](const http::Response& response) { return begin(download, response); };
        sink.data = [&](std::span<const char> piece) { return save(download, piece); };
        sink.cancelled = [] { return gui::ending(); };
        download.startOver = false;
        auto result = http::stream(download.url, request.limits, sink, download.asked);
        // A body that ends cleanly short of the length the record or the signature states is a
        // broken one too.
        const auto whole = download.record ? resume::expectedLength(*download.record)
            : request.signedFor            ? std::optional(request.signedFor->size)
                                           : std::nullopt;
        if (result && whole && download.written < *whole)
            result = std::unexpected(http::Failure{.kind = http::FailureKind::BrokenBody,
                .description = "the body ended after " + std::to_string(download.written) + " of "
                    + std::to_string(*whole) + " bytes",
                .bodyBegun = true});
        if (result)
            break;
        const http::Failure& failure = result.error();
        if (failure.kind == http::FailureKind::Cancelled)
            gui::close();
        if (download.beyondSigned)
            refuseContent(download,
                "the archive is larger than the " + std::to_string(request.signedFor->size)
                    + " bytes signed");
        if (download.refusal && request.signedFor)
            failSignature(request.name, *download.refusal);
        if (download.refusal)
            gui::fail("Error: " + *download.refusal + "." + gui::contactLine());
        // An answer that is no part of the file on disk (a 416, another range) is asked again
        // from zero, once.
        const bool refusedPart = download.asked
            && (download.startOver || (failure.kind == http::FailureKind::Status && failure.status == 416));
        if (refusedPart && !startedOver) {
            startedOver = true;
            forget(download);
            download.asked.reset();
            continue;
        }
        // Once a body began, a break of a later attempt (even before its own body) is retried too.
        const bool retry = http::retryable(failure) || (download.begun && http::broke(failure));
        if (!retry || retries == waits.size() || download.saveError)
            gui::fail(downloadFailureText(request.name, failure, download.saveError, gui::contactLine()));
        waitBeforeRetry(waits[retries++]);
        // The rest of the same file, when its record allows; otherwise all of it again.
        download.asked = download.record
            ? resume::resumeRequest(*download.record, download.wanted, download.written)
            : std::nullopt;
    }

    download.bar.finish(download.written);
    // The file stays open for the extraction; closing a duplicate of it reports what closing
    // it would (a network file system's write-back).
    const int duplicate = ::dup(download.file.fd);
    if (duplicate >= 0 && ::close(duplicate) != 0)
        gui::fail("The " + request.name + " archive could not be saved: "
            + systemError("cannot close the file", errno) + "." + gui::contactLine());
    if (request.signedFor) {
        const auto digest = download.hash->finish();
        if (!digest)
            refuseContent(download, digest.error());
        if (const auto matches = signature::checkContent(*request.signedFor, download.written, *digest);
            !matches)
            refuseContent(download, matches.error());
    }
    return std::move(download.file);
}

void forgetDownload(const std::string& name)
{
    std::ignore = files::removeFile(resume::recordName(name));
}

void setRetryWaits(std::optional<std::vector<std::chrono::milliseconds>> waits)
{
    retryWaitsOverride = std::move(waits);
}

} // namespace updater
