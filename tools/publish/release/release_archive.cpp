/*
 * Turns a list of members into a deflated ZIP whose order, modes and times come from the members
 * and the release time, not from the build files' own metadata. writeZip sets up one libarchive
 * writer, sorts the members with zipOrder and hands them one by one to writeMember, which writes
 * the header and leaves the content to writeData. The size stands in the header before any data,
 * so writeData holds what it reads to that size. The first failure ends the run as an error text,
 * and nothing here removes the partly written file.
 */
#include "release/release_archive.h"

#include "clib/c_handle.h"
#include "zip/utf8_locale.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace publish::release {

namespace {

using WriterPtr = clib::Handle<archive, archive_write_free>;
using EntryPtr = clib::Handle<archive_entry, archive_entry_free>;

constexpr std::size_t chunkSize = 1 << 20;

// Both the sort and the header take the name from here, so they cannot disagree: folder "data" is
// "data/" in each.
std::string storedName(const ZipMember& member)
{
    return member.folder ? member.name + "/" : member.name;
}

// The reason is kept in the handle, so this must run before the handle is freed; it is null when
// libarchive recorded none.
std::string failure(archive* handle, const std::string& what)
{
    const char* reason = archive_error_string(handle);
    return what + ": " + (reason ? reason : "the ZIP writer failed");
}

std::expected<void, std::string> writeData(
    archive* handle, const ZipMember& member, support::Progress& progress)
{
    // Bytes in memory win over `source`, which is then never opened.
    if (member.bytes) {
        if (archive_write_data(handle, member.bytes->data(), member.bytes->size()) < 0)
            return std::unexpected(failure(handle, "cannot store " + member.name));
        support::advanceProgress(progress, member.bytes->size());
        return {};
    }
    const clib::File file{std::fopen(member.source.c_str(), "rb")};
    if (!file)
        return std::unexpected("cannot read " + member.source.string());
    std::vector<char> buffer(chunkSize);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        // Asked before the count: fread also returns 0 on an error, which would otherwise pass for
        // the end of the file.
        if (std::ferror(file.get()))
            return std::unexpected("cannot read " + member.source.string());
        if (got == 0)
            break;
        total += got;
        // The header announced the size: a file that grows meanwhile would be cut short.
        if (total > member.size)
            break;
        if (archive_write_data(handle, buffer.data(), got) < 0)
            return std::unexpected(failure(handle, "cannot store " + member.name));
        support::advanceProgress(progress, got);
    }
    // Catches both directions. With an announced size of 100, a file cut to 60 ends with total 60,
    // and one grown to 130 leaves the loop with 130 before the excess is written.
    if (total != member.size)
        return std::unexpected(member.source.string()
            + " changed while it was being stored; publish again once the build is complete");
    return {};
}

std::expected<void, std::string> writeMember(
    archive* handle, const ZipMember& member, support::Progress& progress)
{
    const EntryPtr entry{archive_entry_new()};
    if (!entry)
        return std::unexpected("out of memory");
    const std::string name = storedName(member);
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), member.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), member.folder || member.executable ? 0755 : 0644);
    archive_entry_set_mtime(entry.get(), releaseTime(), 0);
    // A known size lets the writer leave ZIP64 out of every member that does not need it.
    const std::uint64_t size = member.folder ? 0 : member.bytes ? member.bytes->size() : member.size;
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    // Anything but ARCHIVE_OK stops the release, libarchive's warnings included.
    if (archive_write_header(handle, entry.get()) != ARCHIVE_OK)
        return std::unexpected(failure(handle, "cannot store " + name));
    if (member.folder)
        return {};
    return writeData(handle, member, progress);
}

} // namespace

std::time_t releaseTime()
{
    constexpr std::time_t fixed = 946684800; // 2000-01-01 00:00:00 UTC
    const char* given = std::getenv("SOURCE_DATE_EPOCH");
    if (!given || *given == '\0')
        return fixed;
    char* end = nullptr;
    const long long seconds = std::strtoll(given, &end, 10);
    // The whole text must be a number: "86400" is taken, while "12x" stops at the x and "-5" is
    // negative, so both give the fixed time.
    return *end == '\0' && seconds >= 0 ? static_cast<std::time_t>(seconds) : fixed;
}

std::vector<ZipMember> zipOrder(std::vector<ZipMember> members)
{
    // false sorts before true, so a `last` member "version" follows even "zebra.txt".
    std::ranges::sort(members, {}, [](const ZipMember& member) {
        return std::pair{member.last, storedName(member)};
    });
    return members;
}

std::expected<void, std::string> writeZip(
    const std::filesystem::path& path, std::vector<ZipMember> members, support::Progress& progress)
{
    // libarchive turns names into UTF-8 from the thread's locale, and fails on any non-ASCII
    // name under "C"; names here are UTF-8 already, so the writer runs under a UTF-8 locale.
    const zip::Utf8LocaleScope locale;
    // Declared after the locale scope, so it is destroyed first and the writer is freed while the
    // UTF-8 locale still holds.
    const WriterPtr handle{archive_write_new()};
    if (!handle)
        return std::unexpected("out of memory");
    archive* writer = handle.get();
    if (archive_write_set_format_zip(writer) != ARCHIVE_OK
        || archive_write_set_options(writer, "zip:compression=deflate") != ARCHIVE_OK
        // No padding after the end record: the file ends where the archive ends.
        || archive_write_set_bytes_in_last_block(writer, 1) != ARCHIVE_OK)
        return std::unexpected(failure(writer, "cannot set up the ZIP writer"));
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK)
        return std::unexpected(failure(writer, "cannot write " + path.string()));
    for (const ZipMember& member : zipOrder(std::move(members))) {
        if (auto written = writeMember(writer, member, progress); !written)
            return written;
    }
    // Closing writes the ZIP's central directory. Left to the handle's destructor, a failure here,
    // such as a full disk, would go unreported.
    if (archive_write_close(writer) != ARCHIVE_OK)
        return std::unexpected(failure(writer, "cannot finish " + path.string()));
    return {};
}

} // namespace publish::release
