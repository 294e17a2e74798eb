#include "zip/directory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unistd.h>

// The walk follows libarchive's seekable ZIP reader step by step (how it finds the end record,
// the directory and each local header's offset), so that readers of the windows see the
// members at the very offsets a reader of the whole archive does. Where that reader would fail
// or could be told apart, the walk gives up; the extraction then reads the whole archive.
namespace zip::detail {

namespace {

// Sequential reads of the file through one buffer.
class FileBytes {
public:
    FileBytes(int fd, std::int64_t size) : fd_(fd), size_(size) {}

    // `count` bytes at `at`, or null when the file ends before them or cannot be read.
    const unsigned char* at(std::uint64_t at, std::size_t count)
    {
        if (at > static_cast<std::uint64_t>(size_) || count > static_cast<std::uint64_t>(size_) - at)
            return nullptr;
        if (at < start_ || at + count > start_ + buffer_.size()) {
            buffer_.resize(std::max<std::size_t>(count, bufferSize));
            const std::size_t wanted
                = std::min<std::uint64_t>(buffer_.size(), static_cast<std::uint64_t>(size_) - at);
            std::size_t got = 0;
            while (got < wanted) {
                const ssize_t read
                    = ::pread(fd_, buffer_.data() + got, wanted - got, static_cast<off_t>(at + got));
                if (read < 0 && errno == EINTR)
                    continue;
                if (read <= 0)
                    return nullptr;
                got += static_cast<std::size_t>(read);
            }
            buffer_.resize(got);
            start_ = at;
        }
        return buffer_.data() + (at - start_);
    }

private:
    static constexpr std::size_t bufferSize = 1 << 20;
    int fd_;
    std::int64_t size_;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> buffer_;
};

std::uint16_t le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

std::uint64_t le64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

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

bool isSignature(const unsigned char* p, std::string_view signature)
{
    return std::memcmp(p, signature.data(), 4) == 0;
}

constexpr std::string_view recordSignature{"PK\1\2", 4};
constexpr std::string_view endSignature{"PK\5\6", 4};
constexpr std::string_view end64Signature{"PK\6\6", 4};
constexpr std::string_view locatorSignature{"PK\6\7", 4};
constexpr std::size_t endSize = 22;
constexpr std::size_t end64Size = 56;
constexpr std::size_t locatorSize = 20;
constexpr std::size_t recordSize = 46;
// How far from the end libarchive looks for the end record.
constexpr std::int64_t endSearch = 16 * 1024;
constexpr std::uint32_t unknown32 = 0xFFFFFFFF;

// Where the directory is stated to start, and where libarchive begins to look for it.
struct Located {
    std::uint64_t stated = 0;
    std::uint64_t searchFrom = 0;
    bool zip64 = false;
};

// The ZIP64 end record that the locator at `locator` points to, as libarchive checks it.
std::optional<Located> locateZip64(FileBytes& bytes, const unsigned char* locator)
{
    if (le32(locator + 4) != 0 || le32(locator + 16) != 1)
        return std::nullopt;
    const std::uint64_t at = le64(locator + 8);
    const unsigned char* record = bytes.at(at, end64Size);
    if (!record)
        return std::nullopt;
    const std::uint64_t size = le64(record + 4) + 12;
    if (size < end64Size || size > 16384 || !bytes.at(at, static_cast<std::size_t>(size)))
        return std::nullopt;
    record = bytes.at(at, end64Size);
    if (le32(record + 16) != 0 || le32(record + 20) != 0 || le64(record + 24) != le64(record + 32))
        return std::nullopt;
    const std::uint64_t stated = le64(record + 48);
    return Located{stated, stated, true};
}

// The last end record in the file's last 16 KiB, and the directory it states.
std::optional<Located> locate(FileBytes& bytes, std::int64_t fileSize)
{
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
    const unsigned char* end = tail + *found;
    const std::uint64_t endAt = from + *found;
    std::optional<Located> located;
    const std::uint32_t size = le32(end + 12);
    const std::uint32_t stated = le32(end + 16);
    if (le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 10) == le16(end + 8)
        && static_cast<std::uint64_t>(stated) + size <= endAt)
        located = Located{stated, endAt - size, false};
    // A ZIP64 locator right before the end record takes precedence when it holds.
    if (*found >= locatorSize && isSignature(end - locatorSize, locatorSignature)) {
        std::array<unsigned char, locatorSize> locator{};
        std::memcpy(locator.data(), end - locatorSize, locatorSize);
        if (auto zip64 = locateZip64(bytes, locator.data()))
            located = zip64;
    }
    return located;
}

// The first record, or end record, at or after `from`.
std::optional<std::uint64_t> firstRecord(FileBytes& bytes, std::uint64_t from, std::int64_t fileSize)
{
    for (std::uint64_t at = from; at + 20 <= static_cast<std::uint64_t>(fileSize); ++at) {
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

} // namespace

std::optional<Directory> walkDirectory(int fd, std::int64_t fileSize)
{
    FileBytes bytes(fd, fileSize);
    const auto located = locate(bytes, fileSize);
    if (!located || located->searchFrom >= static_cast<std::uint64_t>(fileSize))
        return std::nullopt;
    const auto start = firstRecord(bytes, located->searchFrom, fileSize);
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
    if (directory.records.empty())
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
