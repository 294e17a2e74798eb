#include "zip/directory.h"

#include "zip/bytes.h"
#include "zip/reader.h"

#include <algorithm>
#include <string_view>

// The count and the names that the end record and the central directory state, read the way
// libarchive's seekable reader reads them (see directory.cpp), so that what it lists can be
// held against them.
namespace zip::detail {

namespace {

// Bytes read at once around local headers: many small members' headers in one read.
constexpr std::size_t localRead = 16 * 1024;

// The data of the Info-ZIP Unicode Path field (0x7075) among `extra`, which libarchive
// takes for the name when its local header holds one.
std::optional<std::string_view> unicodePath(const unsigned char* extra, std::size_t length)
{
    for (std::size_t offset = 0; offset + 4 <= length;) {
        const std::uint16_t id = le16(extra + offset);
        const std::size_t size = std::min<std::size_t>(le16(extra + offset + 2), length - offset - 4);
        if (id == 0x7075)
            return std::string_view(reinterpret_cast<const char*>(extra + offset + 4), size);
        offset += 4 + size;
    }
    return std::nullopt;
}

// Whether the local header at `local` names another member than its record: another name, or a
// Unicode Path field that the record lacks or holds otherwise. No header there (libarchive
// fails on it) is no verdict. `record` holds the record's name and then its extra fields.
std::optional<std::string> otherLocalName(
    FileBytes& locals, std::int64_t local, std::string_view name, std::string_view recordExtra)
{
    const unsigned char* header
        = local >= 0 ? locals.at(static_cast<std::uint64_t>(local), localSize) : nullptr;
    if (!header || !isSignature(header, localSignature))
        return std::nullopt;
    const std::size_t nameLength = le16(header + 26);
    const std::size_t extraLength = le16(header + 28);
    const unsigned char* rest
        = locals.at(static_cast<std::uint64_t>(local) + localSize, nameLength + extraLength);
    if (!rest)
        return std::nullopt;
    const std::string_view localName(reinterpret_cast<const char*>(rest), nameLength);
    const auto localPath = unicodePath(rest + nameLength, extraLength);
    const auto recordPath
        = unicodePath(reinterpret_cast<const unsigned char*>(recordExtra.data()), recordExtra.size());
    if (localName == name && (!localPath || localPath == recordPath))
        return std::nullopt;
    return std::string(localPath ? *localPath : localName);
}

} // namespace

std::expected<std::optional<EndRecord>, Error> checkListing(int fd, std::int64_t fileSize)
{
    FileBytes whole(fd, fileSize);
    const auto located = findEndRecord(whole);
    if (!located)
        return std::nullopt;
    // The file as libarchive is shown it.
    const auto shownSize = static_cast<std::int64_t>(located->end());
    FileBytes bytes(fd, shownSize);
    FileBytes locals(fd, shownSize, localRead);
    const auto start
        = located->searchFrom < located->end() ? firstRecord(bytes, located->searchFrom) : std::nullopt;
    if (!start)
        return located;
    const std::int64_t correction = static_cast<std::int64_t>(*start - located->stated);

    std::vector<std::int64_t> offsets; // of the local headers, in the directory's order
    bool ascending = true;
    for (std::uint64_t at = *start;;) {
        const unsigned char* p = bytes.at(at, 4);
        if (!p)
            return located;
        if (isSignature(p, endSignature) || isSignature(p, end64Signature))
            break;
        if (!isSignature(p, recordSignature))
            return located;
        p = bytes.at(at, recordSize);
        if (!p)
            return located;
        const std::size_t nameLength = le16(p + 28);
        const std::size_t extraLength = le16(p + 30);
        const std::size_t commentLength = le16(p + 32);
        const std::uint64_t compressed = le32(p + 20);
        const std::uint64_t uncompressed = le32(p + 24);
        std::int64_t local = static_cast<std::int64_t>(le32(p + 42)) + correction;
        const unsigned char* named = bytes.at(at + recordSize, nameLength + extraLength);
        if (!named)
            return located;
        const std::string_view name(reinterpret_cast<const char*>(named), nameLength);
        const std::string_view extra(reinterpret_cast<const char*>(named) + nameLength, extraLength);
        if (readZip64Offset(named + nameLength, extraLength, uncompressed, compressed, local)) {
            if (auto other = otherLocalName(locals, local, name, extra))
                return std::unexpected(failure(ErrorKind::Corrupted,
                    "member " + shown(name) + " is named " + shown(*other) + " in its local header"));
        }
        ascending = ascending && (offsets.empty() || local > offsets.back());
        offsets.push_back(local);
        at += recordSize + nameLength + extraLength + commentLength;
    }
    if (offsets.size() != located->members)
        return std::unexpected(failure(ErrorKind::Corrupted,
            "the end record states " + std::to_string(located->members)
                + " members, the central directory holds " + std::to_string(offsets.size())));
    if (!ascending) {
        std::sort(offsets.begin(), offsets.end());
        if (std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end())
            return std::unexpected(failure(
                ErrorKind::Corrupted, "two records of the central directory point to one local header"));
    }
    return located;
}

} // namespace zip::detail
