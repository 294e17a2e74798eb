#include "zip/zip.h"

#include "zip/extract_parallel.h"
#include "zip/writer.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace zip {

namespace {

constexpr unsigned maxThreads = 8;
std::atomic<unsigned> threadsSet{0};

} // namespace

std::expected<std::vector<std::string>, Error> memberNames(const std::filesystem::path& archive)
{
    detail::Reader reader;
    if (auto opened = detail::openArchive(reader, archive, detail::firstRead); !opened)
        return std::unexpected(opened.error());
    std::vector<std::string> names;
    for (;;) {
        auto member = detail::nextMember(reader);
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            return names;
        names.push_back(std::move((*member)->name));
    }
}

std::expected<void, Error> extractAllSerial(
    const std::filesystem::path& archive, const std::filesystem::path& target, const ExtractOptions& options)
{
    detail::Reader reader;
    if (auto opened = detail::openArchive(reader, archive); !opened)
        return opened;
    detail::Writer writer{target, {}, {}};
    for (;;) {
        if (options.cancelled && options.cancelled())
            return std::unexpected(detail::cancellation());
        auto member = detail::nextMember(reader);
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            return {};
        const detail::Member& current = **member;
        const auto copy = [&](const detail::Fd& file) {
            return detail::copyData(reader, file, current, options.cancelled);
        };
        if (auto written = detail::writeMember(writer, current, copy); !written)
            return written;
    }
}

std::expected<void, Error> extractAll(const std::filesystem::path& archive,
    const std::filesystem::path& target, const ExtractOptions& options, ExtractStats* stats)
{
    const unsigned threads = options.threads ? options.threads : defaultThreads();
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
    return std::clamp(std::thread::hardware_concurrency(), 1u, maxThreads);
}

void setDefaultThreads(unsigned threads)
{
    threadsSet = threads;
}

} // namespace zip
