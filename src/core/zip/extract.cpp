/*
 * Lists an archive's member names and extracts its members on the calling thread, or passes the
 * work to extractParallel when more than one thread is wanted. The overloads that take a path open
 * the file and lend its descriptor to those that do the work. With a guard set, serial extraction
 * reads the archive twice: one pass offers the names, then a fresh reader copies the data.
 * extractParallel falls back on extractAllSerial, so the serial path must never lead back to
 * extractAll.
 */
#include "zip/zip.h"

#include "zip/commit.h"
#include "zip/extract_parallel.h"
#include "zip/reader.h"
#include "zip/target_files.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace zip {

namespace {

constexpr unsigned maxThreads = 8;
// Zero means that no number was set, and defaultThreads then asks the hardware.
std::atomic<unsigned> threadsSet{0};

// The single-threaded extraction's members, one after the other as the reader reaches them.
std::expected<void, Error> writeEveryMember(
    detail::Reader& reader, detail::TargetFiles& files, const ExtractOptions& options)
{
    for (;;) {
        if (options.cancelled && options.cancelled())
            return std::unexpected(detail::cancellation());
        auto member = detail::nextMember(reader);
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            return {};
        const detail::Member& current = **member;
        // Reads from wherever `reader` stands, so it has to run before the next call of nextMember
        // moves on.
        const auto copy = [&](const detail::Fd& file) {
            return detail::copyData(reader, file, current, options.cancelled, writesBack(files));
        };
        if (auto written = detail::writeMember(files, current, copy); !written)
            return written;
    }
}

} // namespace

namespace detail {

std::expected<void, Error> forEachName(
    const LentArchive& archive, const std::function<void(std::string&& name)>& visit)
{
    Reader reader;
    // Only headers are read: small reads, no data.
    if (auto opened = openArchive(reader, archive, firstRead); !opened)
        return opened;
    for (;;) {
        auto member = nextMember(reader);
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            return {};
        visit(std::move((*member)->name));
    }
}

// A fault met while reading the headers wins over a refusal: a damaged archive is reported as such
// even if an earlier name was refused.
std::expected<void, Error> checkNames(const LentArchive& archive, const ExtractOptions& options)
{
    if (!options.refuse)
        return {};
    std::optional<std::string> refused; // the first, reported once every header has been read
    // Once a name is refused the guard is not asked again, though the walk goes on to the last
    // header.
    auto walked = forEachName(archive, [&](std::string&& name) {
        if (!refused && options.refuse(name))
            refused = std::move(name);
    });
    if (!walked)
        return walked;
    if (refused)
        return std::unexpected(failure(ErrorKind::Refused, "member " + shown(*refused) + " is refused"));
    return {};
}

} // namespace detail

std::expected<std::vector<std::string>, Error> memberNames(const std::filesystem::path& archive)
{
    const auto file = detail::openFile(archive);
    if (!file)
        return std::unexpected(file.error());
    return memberNames(LentArchive{file->fd, archive.string()});
}

std::expected<std::vector<std::string>, Error> memberNames(const LentArchive& archive)
{
    std::vector<std::string> names;
    if (auto walked
        = detail::forEachName(archive, [&](std::string&& name) { names.push_back(std::move(name)); });
        !walked)
        return std::unexpected(walked.error());
    return names;
}

std::expected<void, Error> extractAllSerial(
    const std::filesystem::path& archive, const std::filesystem::path& target, const ExtractOptions& options)
{
    const auto file = detail::openFile(archive);
    if (!file)
        return std::unexpected(file.error());
    return extractAllSerial(LentArchive{file->fd, archive.string()}, target, options);
}

std::expected<void, Error> extractAllSerial(
    const LentArchive& archive, const std::filesystem::path& target, const ExtractOptions& options)
{
    // Comes before targetFiles, so a refused name ends the extraction before any member is
    // written.
    if (auto checked = detail::checkNames(archive, options); !checked)
        return checked;
    detail::Reader reader;
    if (auto opened = detail::openArchive(reader, archive); !opened)
        return opened;
    detail::TargetFiles files = detail::targetFiles(target, options);
    // finishTarget is given the result of the writing, failure included, so it runs however the
    // loop ended.
    return detail::finishTarget(files, writeEveryMember(reader, files, options));
}

std::expected<void, Error> extractAll(const std::filesystem::path& archive,
    const std::filesystem::path& target, const ExtractOptions& options, ExtractStats* stats)
{
    const auto file = detail::openFile(archive);
    if (!file)
        return std::unexpected(file.error());
    return extractAll(LentArchive{file->fd, archive.string()}, target, options, stats);
}

std::expected<void, Error> extractAll(const LentArchive& archive, const std::filesystem::path& target,
    const ExtractOptions& options, ExtractStats* stats)
{
    const unsigned threads = options.threads ? options.threads : defaultThreads();
    // extractParallel divides by `threads - 1`, so a single thread must not get there.
    if (threads <= 1) {
        if (stats)
            *stats = ExtractStats{};
        return extractAllSerial(archive, target, options);
    }
    return detail::extractParallel(archive, target, options, threads, stats);
}

unsigned defaultThreads()
{
    if (const unsigned set = threadsSet)
        return set;
    // hardware_concurrency may return 0 when the number is unknown, which becomes 1; 4 stays 4 and
    // 16 becomes 8. Numbers from setDefaultThreads or the options are not capped this way.
    return std::clamp(std::thread::hardware_concurrency(), 1u, maxThreads);
}

// Passing 0 brings back the hardware's number.
void setDefaultThreads(unsigned threads)
{
    threadsSet = threads;
}

} // namespace zip
