/*
 * Turns a list of members into the bytes of a ZIP archive, with zlib, bzip2 and liblzma doing the
 * compression and every header written field by field. makeZip takes each member through compress,
 * writes its local header and data at once, and keeps its central directory record aside. After
 * the last member it alters the records as the layout asks, appends them and lets putEndRecords
 * close the archive. Offsets count from the end of the layout's prefix throughout. The zip...
 * functions fill in members, and errors of the compression libraries are thrown as runtime_error.
 */
#include "test_archives.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// All ones in a 32-bit field sends the reader to the 64-bit value in the zip64 extra field or end
// record.
constexpr std::uint32_t zip64Marker = 0xFFFFFFFF;
constexpr std::uint16_t dosTime = 0;                                   // 00:00:00
// Year since 1980 from bit 9, month from bit 5, day in the low bits: 40 << 9 | 1 << 5 | 1 is
// 0x5021.
constexpr std::uint16_t dosDate = ((2020 - 1980) << 9) | (1 << 5) | 1; // 2020-01-01
// The high byte names the host, 3 for Unix and 0 for MS-DOS, and tells readers how to take the
// external attributes; the low byte is version 3.0 of the format.
constexpr std::uint16_t madeByUnix = (3 << 8) | 30;
constexpr std::uint16_t madeByDos = (0 << 8) | 30;

// Low byte first, as ZIP stores its numbers. The wider versions build on this one, so put32 of
// 0x04034b50 writes 50 4b 03 04, which starts with "PK".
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

std::string deflateRaw(const std::string& data)
{
    z_stream stream{};
    // Negative window bits ask for a bare deflate stream, without the zlib header and checksum,
    // which a ZIP member must not have.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the largest possible result, so a single deflate call with Z_FINISH is
    // enough.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // The stream is freed before the result is checked, so the throw below leaks nothing.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::string bzip2(const std::string& data)
{
    // The room bzip2 asks for in the worst case: the input, one percent more and 600 bytes. `size`
    // goes in as this capacity and comes back as the length written.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    auto size = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
            static_cast<unsigned int>(data.size()), 9, 0, 0)
        != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(size);
    return out;
}

// ZIP's LZMA (method 14): LZMA SDK version, properties size, the 5 property bytes, then a
// raw LZMA1 stream, which liblzma ends with an end-of-stream marker.
std::string lzma(const std::string& data)
{
    lzma_options_lzma options{};
    // Unlike the other liblzma calls here, this one returns true on failure.
    if (lzma_lzma_preset(&options, 6))
        throw std::runtime_error("lzma preset failed");
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t properties[5];
    if (lzma_properties_encode(filters, properties) != LZMA_OK)
        throw std::runtime_error("lzma properties failed");

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
        throw std::runtime_error("lzma encoder failed");
    // Room for incompressible input: 100 bytes get 100 + 50 + 1024 = 1174. If it were too small,
    // the coder would not reach LZMA_STREAM_END and the check below would throw.
    std::string body(data.size() + data.size() / 2 + 1024, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(body.data());
    stream.avail_out = body.size();
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    body.resize(stream.total_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        throw std::runtime_error("lzma compression failed");

    std::string out;
    out += static_cast<char>(9); // LZMA SDK 9.20
    out += static_cast<char>(20);
    put16(out, sizeof properties);
    out.append(reinterpret_cast<const char*>(properties), sizeof properties);
    // The 9 bytes in front of the stream are part of the member's data, so makeZip counts them in
    // the compressed size.
    return out + body;
}

// Goes by `method` alone; a methodNumber changes what the headers say, not how the data is packed.
std::string compress(const ZipMember& member)
{
    switch (member.method) {
    case ZipMethod::Stored:
        return member.data;
    case ZipMethod::Deflate:
        return deflateRaw(member.data);
    case ZipMethod::Bzip2:
        return bzip2(member.data);
    case ZipMethod::Lzma:
        return lzma(member.data);
    }
    throw std::logic_error("unknown method");
}

// Flags that depend on the member alone; makeZip adds bit 3, which belongs to the layout.
std::uint16_t flagsOf(const ZipMember& member)
{
    std::uint16_t flags = 0;
    if (member.encrypted)
        flags |= 1 << 0;
    if (member.method == ZipMethod::Lzma)
        flags |= 1 << 1; // the stream ends with an end-of-stream marker
    if (member.utf8Name)
        flags |= 1 << 11;
    return flags;
}

// The Unix file type and permissions go in the upper 16 bits. A plain file without a mode gets
// 0100644, which is 0x81A4, so the field is 0x81A40000.
std::uint32_t externalAttributes(const ZipMember& member)
{
    switch (member.kind) {
    case ZipKind::Folder:
        return ((040000u | member.mode.value_or(0755)) << 16) | 0x10; // and the MS-DOS folder bit
    case ZipKind::Symlink:
        return (0120000u | member.mode.value_or(0777)) << 16;
    case ZipKind::File:
        break;
    }
    return (0100000u | member.mode.value_or(0644)) << 16;
}

// What both headers of a member share, from "version needed" to the sizes.
struct Header {
    std::uint16_t versionNeeded;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t crc;
    // Kept in 64 bits whatever the layout; putCommon narrows the sizes or writes the marker in
    // their place.
    std::uint64_t compressedSize;
    std::uint64_t size;
    std::uint64_t offset; // of the local header
};

// Writes the run of fields that is the same in local and central headers. With zip64 the caller
// must also add an extra field holding the real sizes.
void putCommon(std::string& out, const Header& header, bool zip64)
{
    put16(out, header.versionNeeded);
    put16(out, header.flags);
    put16(out, header.method);
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, header.crc);
    put32(out, zip64 ? zip64Marker : static_cast<std::uint32_t>(header.compressedSize));
    put32(out, zip64 ? zip64Marker : static_cast<std::uint32_t>(header.size));
}

void putEndRecords(std::string& out, std::uint64_t count, std::uint64_t directoryOffset,
    std::uint64_t directorySize, const ZipLayout& layout)
{
    const bool zip64 = layout.zip64;
    const std::size_t prefixSize = layout.prefix.size();
    // Replaced before anything is written, so the zip64 record and the plain one state the same
    // false values.
    count = layout.statedMembers.value_or(count);
    directorySize = layout.statedDirectorySize.value_or(directorySize);
    if (zip64) {
        // Taken before the record is appended; the locator below needs the place where it begins.
        const std::uint64_t recordOffset = out.size() - prefixSize;
        put32(out, 0x06064b50); // zip64 end of central directory record
        // The bytes that follow this field: two of 2, two of 4 and four of 8, 44 in all.
        put64(out, 44);
        put16(out, madeByUnix);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        // The count appears twice: members on this disk, then members on all disks.
        put64(out, count);
        put64(out, count);
        put64(out, directorySize);
        put64(out, directoryOffset);
        put32(out, 0x07064b50); // zip64 end of central directory locator
        put32(out, 0);
        put64(out, recordOffset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Without zip64 the count has to fit in 16 bits: 70000 would be stored as 4464.
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
    put32(out, zip64 ? zip64Marker : static_cast<std::uint32_t>(directorySize));
    put32(out, zip64 ? zip64Marker : static_cast<std::uint32_t>(directoryOffset));
    put16(out, static_cast<std::uint16_t>(layout.comment.size()));
    out += layout.comment;
}

} // namespace

ZipMember zipFile(std::string name, std::string data, ZipMethod method)
{
    ZipMember member;
    member.name = std::move(name);
    member.data = std::move(data);
    member.method = method;
    return member;
}

ZipMember zipScript(std::string name, std::string_view says, ZipMethod method)
{
    // `says` lands between single quotes in the script, so it must not contain one itself.
    ZipMember member = zipFile(std::move(name), "#!/bin/sh\necho '" + std::string(says) + "'\n", method);
    member.mode = 0755;
    return member;
}

ZipMember zipFolder(std::string name)
{
    ZipMember member;
    member.name = std::move(name);
    member.kind = ZipKind::Folder;
    return member;
}

ZipMember zipSymlink(std::string name, std::string target)
{
    ZipMember member;
    member.name = std::move(name);
    member.data = std::move(target);
    member.kind = ZipKind::Symlink;
    return member;
}

// Where a step below changes the records, their order matters: repeat, reverse, then damage. With
// both reversal and damage, the garbled record is therefore the last member's.
std::string makeZip(const std::vector<ZipMember>& members, const ZipLayout& layout)
{
    std::string out = layout.prefix;
    const auto offset = [&] { return out.size() - layout.prefix.size(); };
    std::vector<std::string> records;
    for (const ZipMember& member : members) {
        const std::string body = compress(member);
        Header header{};
        // The format version a reader needs, times ten: 4.5 for zip64, 6.3 for LZMA, else 2.0.
        // Zip64 is tested first and decides for LZMA members too.
        header.versionNeeded = layout.zip64 ? 45 : member.method == ZipMethod::Lzma ? 63 : 20;
        header.flags = static_cast<std::uint16_t>(flagsOf(member) | (layout.dataDescriptors ? 1 << 3 : 0));
        header.method = member.methodNumber.value_or(static_cast<std::uint16_t>(member.method));
        // The checksum covers the uncompressed data. Flipping one bit of it below is sure to make
        // it wrong, and being done before the copy to `local`, it reaches both headers.
        header.crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size())));
        if (member.wrongCrc)
            header.crc ^= 1;
        header.compressedSize = body.size();
        header.size = member.data.size();
        header.offset = offset();
        Header local = header;
        if (layout.dataDescriptors) {
            local.crc = 0;
            local.compressedSize = 0;
            local.size = 0;
        }

        std::string localExtra;
        std::string centralExtra;
        // Extra field 1 holds two 8-byte values in the local header and three in the central one,
        // where the offset is added. The uncompressed size comes first here, the reverse of the
        // order in the header itself.
        if (layout.zip64) {
            put16(localExtra, 0x0001);
            put16(localExtra, 16);
            put64(localExtra, local.size);
            put64(localExtra, local.compressedSize);
            put16(centralExtra, 0x0001);
            put16(centralExtra, 24);
            put64(centralExtra, header.size);
            put64(centralExtra, header.compressedSize);
            put64(centralExtra, header.offset);
        }

        put32(out, 0x04034b50);
        putCommon(out, local, layout.zip64);
        const std::string& localName = member.localName.value_or(member.name);
        put16(out, static_cast<std::uint16_t>(localName.size()));
        put16(out, static_cast<std::uint16_t>(localExtra.size()));
        out += localName + localExtra + body;
        // The descriptor repeats what the local header left at zero, compressed size first, with
        // 8-byte sizes under zip64.
        if (layout.dataDescriptors) {
            put32(out, 0x08074b50);
            put32(out, header.crc);
            if (layout.zip64) {
                put64(out, header.compressedSize);
                put64(out, header.size);
            } else {
                put32(out, static_cast<std::uint32_t>(header.compressedSize));
                put32(out, static_cast<std::uint32_t>(header.size));
            }
        }

        // Filled while the member's values are at hand. The reference is used in this round only,
        // since the next emplace_back may move the strings.
        std::string& directory = records.emplace_back();

        put32(directory, 0x02014b50);
        put16(directory, member.madeOnUnix ? madeByUnix : madeByDos);
        putCommon(directory, header, layout.zip64);
        put16(directory, static_cast<std::uint16_t>(member.name.size()));
        put16(directory, static_cast<std::uint16_t>(centralExtra.size()));
        put16(directory, 0); // comment length
        put16(directory, 0); // disk number
        put16(directory, 0); // internal attributes
        put32(directory, externalAttributes(member));
        put32(directory, layout.zip64 ? zip64Marker : static_cast<std::uint32_t>(header.offset));
        directory += member.name + centralExtra;
    }
    if (layout.omitCentralDirectory)
        return out;
    // The index must be below the number of members. The copy raises records.size(), so the end
    // records count it unless statedMembers says otherwise.
    if (layout.repeatedRecord) {
        const auto at = records.begin() + static_cast<std::ptrdiff_t>(*layout.repeatedRecord);
        const std::string record = *at;
        records.insert(at, record);
    }
    if (layout.reversedDirectory)
        std::reverse(records.begin(), records.end());
    // The last signature byte goes from 2 to 3; the record keeps its length, so those after it
    // stay in place.
    if (layout.damagedFirstRecord && !records.empty())
        records.front()[3] = '\3';
    std::string directory;
    for (const std::string& record : records)
        directory += record;
    const std::uint64_t directoryOffset = offset();
    // The size of the whole directory, even when only its first half is written next.
    const std::uint64_t directorySize = directory.size();
    out += layout.cutCentralDirectory ? directory.substr(0, directory.size() / 2) : directory;
    out += std::string(layout.gapBeforeEnd, '\0');
    putEndRecords(out, records.size(), directoryOffset, directorySize, layout);
    return out;
}

void writeBinary(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out write errors while they can still be thrown; a file that could not
    // be opened fails this check too.
    if (!file.flush())
        throw std::runtime_error("cannot write " + path.string());
}

int sampleScale()
{
    // Text that is not a number reads as 0, which the clamp raises to 1.
    const char* scale = std::getenv("KESTRIN_TEST_SCALE");
    // At most 100: the samples keep a few members in each of their folders.
    return std::clamp(scale ? std::atoi(scale) : 1, 1, 100);
}

} // namespace testsupport
