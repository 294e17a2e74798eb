#include "zip/directory.h"

#include "zip/bytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

// The walk follows libarchive's seekable ZIP reader step by step (how it finds the end record,
// the directory and each local header's offset), so that readers of the windows see the
// members at the very offsets a reader of the whole archive does. Where that reader would fail
// or could be told apart, the walk gives up; the extraction then reads the whole archive.
namespace zip::detail {

namespace {

void put16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

void put64(std::string& out, std::uint64_t value)
{
    put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

// How far from the end the end record is looked for: the longest comment and the record.
constexpr std::int64_t endSearch = 65535 + endSize;

// The ZIP64 end record that the locator at `locator` points to, as libarchive checks it, in
// the file as libarchive is shown it.
std::optional<EndRecord> readZip64End(FileBytes& bytes, const unsigned char* locator, std::uint64_t end)
{
    if (le32(locator + 4) != 0 || le32(locator + 16) != 1)
        return std::nullopt;
    const std::uint64_t at = le64(locator + 8);
    const unsigned char* record = at < end && end - at >= end64Size ? bytes.at(at, end64Size) : nullptr;
    if (!record)
        return std::nullopt;
    const std::uint64_t size = le64(record + 4) + 12;
    if (size < end64Size || size > 16384 || end - at < size || !bytes.at(at, static_cast<std::size_t>(size)))
        return std::nullopt;
    record = bytes.at(at, end64Size);
    if (le32(record + 16) != 0 || le32(record + 20) != 0 || le64(record + 24) != le64(record + 32))
        return std::nullopt;
    const std::uint64_t stated = le64(record + 48);
    return EndRecord{0, stated, stated, le64(record + 32), true};
}

} // namespace

std::optional<EndRecord> findEndRecord(FileBytes& bytes)
{
    const std::int64_t fileSize = bytes.size();
    const std::int64_t searched = std::min(endSearch, fileSize);
    const std::uint64_t from = static_cast<std::uint64_t>(fileSize - searched);
    if (searched < static_cast<std::int64_t>(endSize))
        return std::nullopt;
    const unsigned char* tail = bytes.at(from, static_cast<std::size_t>(searched));
    if (!tail)
        return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t i = static_cast<std::size_t>(searched) - endSize + 1; i-- > 0;) {
        if (isSignature(tail + i, endSignature)) {
            found = i;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    std::array<unsigned char, endSize> end{};
    std::memcpy(end.data(), tail + *found, endSize);
    const std::uint64_t endAt = from + *found;
    std::optional<EndRecord> located;
    const std::uint32_t size = le32(end.data() + 12);
    const std::uint32_t stated = le32(end.data() + 16);
    if (le16(end.data() + 4) == 0 && le16(end.data() + 6) == 0
        && le16(end.data() + 10) == le16(end.data() + 8)
        && static_cast<std::uint64_t>(stated) + size <= endAt)
        located = EndRecord{endAt, stated, endAt - size, le16(end.data() + 10), false};
    // A ZIP64 locator right before the end record takes precedence when it holds.
    if (endAt >= locatorSize) {
        std::array<unsigned char, locatorSize> locator{};
        const unsigned char* before = bytes.at(endAt - locatorSize, locatorSize);
        if (before && isSignature(before, locatorSignature)) {
            std::memcpy(locator.data(), before, locatorSize);
            if (auto zip64 = readZip64End(bytes, locator.data(), endAt + endSize)) {
                located = zip64;
                located->at = endAt;
            }
        }
    }
    return located;
}

std::optional<std::uint64_t> firstRecord(FileBytes& bytes, std::uint64_t from)
{
    for (std::uint64_t at = from; at + 20 <= static_cast<std::uint64_t>(bytes.size()); ++at) {
        const unsigned char* p = bytes.at(at, 4);
        if (!p)
            return std::nullopt;
        if (isSignature(p, recordSignature) || isSignature(p, endSignature) || isSignature(p, end64Signature))
            return at;
    }
    return std::nullopt;
}

// The local header's offset in a record's ZIP64 extra field, read the way libarchive reads
// it: each 64-bit value is present only when its 32-bit field is all ones. False when the
// extra fields are malformed.
bool readZip64Offset(const unsigned char* extra, std::size_t length, std::uint64_t uncompressed,
    std::uint64_t compressed, std::int64_t& local)
{
    if (length < 4)
        return std::all_of(extra, extra + length, [](unsigned char c) { return c == 0; });
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t offset = 0; offset + 4 <= length;) {
        const std::uint16_t id = le16(extra + offset);
        std::size_t size = le16(extra + offset + 2);
        offset += 4;
        if (offset + size > length)
            return false;
        if (id == 0x0001) {
            std::size_t at = offset;
            const auto take = [&](auto& field) {
                if (field != unknown32)
                    return true;
                if (size < 8 || le64(extra + at) > largest)
                    return false;
                field = static_cast<std::remove_reference_t<decltype(field)>>(le64(extra + at));
                at += 8;
                size -= 8;
                return true;
            };
            if (!take(uncompressed) || !take(compressed) || !take(local))
                return false;
            size += at - offset;
        }
        offset += size;
    }
    return true;
}

std::optional<Directory> walkDirectory(int fd, std::int64_t fileSize)
{
    FileBytes whole(fd, fileSize);
    const auto located = findEndRecord(whole);
    if (!located)
        return std::nullopt;
    // The file as libarchive is shown it.
    FileBytes bytes(fd, static_cast<std::int64_t>(located->end()));
    if (located->searchFrom >= located->end())
        return std::nullopt;
    const auto start = firstRecord(bytes, located->searchFrom);
    if (!start)
        return std::nullopt;

    Directory directory;
    directory.correction = static_cast<std::int64_t>(*start - located->stated);
    directory.zip64 = located->zip64;
    // libarchive applies no correction to a directory that a ZIP64 end record locates.
    if (directory.zip64 && directory.correction != 0)
        return std::nullopt;
    std::int64_t previous = -1;
    for (std::uint64_t at = *start;;) {
        const unsigned char* p = bytes.at(at, 4);
        if (!p)
            return std::nullopt;
        if (isSignature(p, endSignature) || isSignature(p, end64Signature)) {
            directory.end = at;
            break;
        }
        if (!isSignature(p, recordSignature))
            return std::nullopt;
        p = bytes.at(at, recordSize);
        if (!p)
            return std::nullopt;
        const std::size_t nameLength = le16(p + 28);
        const std::size_t extraLength = le16(p + 30);
        const std::size_t commentLength = le16(p + 32);
        const std::uint64_t compressed = le32(p + 20);
        const std::uint64_t uncompressed = le32(p + 24);
        std::int64_t local = static_cast<std::int64_t>(le32(p + 42)) + directory.correction;
        const unsigned char* extra = bytes.at(at + recordSize + nameLength, extraLength);
        if (!extra || !readZip64Offset(extra, extraLength, uncompressed, compressed, local))
            return std::nullopt;
        // libarchive takes the members in the order of their local headers; in that order
        // the windows list them exactly as a reader of the whole directory does.
        if (local <= previous)
            return std::nullopt;
        previous = local;
        directory.records.push_back(at);
        at += recordSize + nameLength + extraLength + commentLength;
        // A window's own end record follows this record. Should the record end in what
        // reads as a ZIP64 locator, libarchive would take it for one.
        if (!directory.zip64) {
            const unsigned char* before = bytes.at(at - locatorSize, 4);
            if (!before || isSignature(before, locatorSignature))
                return std::nullopt;
        }
    }
    if (directory.records.empty() || directory.records.size() != located->members)
        return std::nullopt;
    directory.records.shrink_to_fit();
    return directory;
}

std::optional<Window> windowOf(const Directory& directory, std::size_t first, std::size_t count)
{
    const std::size_t last = first + count;
    if (count == 0 || last > directory.records.size())
        return std::nullopt;
    const std::uint64_t start = directory.records[first];
    const std::uint64_t end = last < directory.records.size() ? directory.records[last] : directory.end;
    const std::uint64_t size = end - start;
    // The stated start that gives the window's records the whole directory's correction.
    const std::uint64_t stated = start - static_cast<std::uint64_t>(directory.correction);

    Window window{first, end, {}};
    std::string& tail = window.tail;
    if (directory.zip64) {
        tail += end64Signature;
        put64(tail, end64Size - 12);
        put16(tail, 45);
        put16(tail, 45);
        put32(tail, 0);
        put32(tail, 0);
        put64(tail, count);
        put64(tail, count);
        put64(tail, size);
        put64(tail, stated);
        tail += locatorSignature;
        put32(tail, 0);
        put64(tail, end);
        put32(tail, 1);
        tail += endSignature;
        put16(tail, 0);
        put16(tail, 0);
        put16(tail, 0xFFFF);
        put16(tail, 0xFFFF);
        put32(tail, unknown32);
        put32(tail, unknown32);
        put16(tail, 0);
        return window;
    }
    if (stated >= unknown32 || size >= unknown32 || count >= 0xFFFF)
        return std::nullopt;
    tail += endSignature;
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, static_cast<std::uint16_t>(count));
    put16(tail, static_cast<std::uint16_t>(count));
    put32(tail, static_cast<std::uint32_t>(size));
    put32(tail, static_cast<std::uint32_t>(stated));
    put16(tail, 0);
    return window;
}

} // namespace zip::detail
