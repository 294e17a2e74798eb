/*
 * Builds the named ZIP samples that tests run through, together with smaller member lists for
 * single purposes. sampleData supplies repeatable content, the list functions cut members from it
 * or from runs of one letter, and makeZip turns them into archives. comparisonSet gathers the
 * broad collection: methods, odd names, duplicates, checksum faults, name clashes and broken
 * files. Nothing is random from run to run, so a failure can be repeated. Only manyMembers, and
 * the samples made from it, shrink with sampleScale.
 */
#include "zip_samples.h"

#include <random>

namespace testsupport {

// About 1.3 MB of text lines with 64 noise bytes after each, so it compresses, but not to almost
// nothing. The last round may run a little past the limit.
std::string sampleData()
{
    // The seed is fixed and the engine's output is laid down by the C++ standard. Its raw values
    // are used below because distributions may differ between libraries.
    std::mt19937 random(12345);
    std::string data;
    while (data.size() < (1 << 20) + 300'000) {
        data += "line " + std::to_string(data.size()) + " of a game file\n";
        for (int i = 0; i < 64; ++i)
            data += static_cast<char>(random() & 0xFF);
    }
    return data;
}

// At scale 1 this gives 2500 files in d0, d1 and d2, each folder's own member just before its
// first file: 2503 in all. At scale 100 it is 25 files, ten to a folder.
std::vector<ZipMember> manyMembers()
{
    const int scale = testsupport::sampleScale();
    const int count = 2500 / scale;
    const int perFolder = 1000 / scale;
    const std::string data = sampleData().substr(0, 300'000);
    const std::vector methods{ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma};
    std::vector<ZipMember> members;
    for (int i = 0; i < count; ++i) {
        const std::string folder = "d" + std::to_string(i / perFolder) + "/";
        if (i % perFolder == 0)
            members.push_back(zipFolder(folder));
        // Sizes run from 0 to 36 bytes, with 150'000 at 99, 199 and so on. Since 100 is a multiple
        // of 4, those large members all get the fourth method, LZMA. With fewer than 100 files
        // there are none.
        const std::size_t size = i % 100 == 99 ? 150'000 : static_cast<std::size_t>(i % 37);
        // The start stays below 100'000, so even a large member ends within the 300'000 bytes of
        // `data`.
        members.push_back(
            zipFile(folder + std::to_string(i), data.substr(static_cast<std::size_t>(i) * 7 % 100'000, size),
                methods[static_cast<std::size_t>(i) % 4]));
    }
    return members;
}

// Member i is one letter repeated 1000 + 97 * i times: number 23 is 3231 bytes of 'x'. A
// wrongCrcAt outside 0 to count - 1 leaves every checksum right.
std::string numbered(int count, ZipMethod method, int wrongCrcAt)
{
    std::vector<ZipMember> members;
    for (int i = 0; i < count; ++i) {
        ZipMember member = zipFile(
            "part/" + std::to_string(i), std::string(1000 + 97 * i, static_cast<char>('a' + i % 26)), method);
        member.wrongCrc = i == wrongCrcAt;
        members.push_back(member);
    }
    return makeZip(members);
}

// Each sample has a name, the archive's bytes and a list of names with contents, empty for most;
// some add a final false. The order of members inside an archive often is the point of the sample,
// so it must be kept.
std::vector<Sample> comparisonSet()
{
    const std::string data = sampleData().substr(0, 200'000);
    std::vector<Sample> samples;
    for (const bool zip64 : {false, true}) {
        for (const ZipMethod method :
            {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma}) {
            // The enum values are ZIP's own method numbers, giving names such as "method 8 zip64".
            samples.push_back({"method " + std::to_string(static_cast<int>(method)) + (zip64 ? " zip64" : ""),
                makeZip(
                    {zipFile("big.bin", data, method), zipFile("dir/small.txt", "small", method),
                        zipFile("empty", "", method), zipFile("dir/sub/mid", data.substr(0, 50'000), method)},
                    ZipLayout{.zip64 = zip64}),
                {}});
        }
    }
    // Each file holds a different digit, which shows which member ended up at which path.
    samples.push_back({"traversal names",
        makeZip({zipFile("../x", "1"), zipFile("/y", "2"), zipFile("C:/z", "3"), zipFile("a//b", "4"),
            zipFile("./w", "5"), zipFile("a/../c", "6"), zipFile("//v/./u", "7"), zipFile("d:/../../t", "8"),
            zipFile("..\\..\\s", "9"), zipFolder("../"), zipFolder("./")}),
        {}});
    // "x", "./x" and "/x" are three spellings of one path, and "big" shrinks from 200'000 bytes to
    // 9. "old" gets 3 bytes in place of a longer text, so a leftover tail would show.
    samples.push_back({"duplicates, the later wins",
        makeZip({zipFile("x", "first", ZipMethod::Deflate), zipFile("big", data, ZipMethod::Deflate),
            zipFile("./x", "second"), zipFile("/x", data.substr(0, 9000), ZipMethod::Lzma),
            zipFile("big", "small now", ZipMethod::Bzip2), zipFile("old", "new")}),
        {{"old", "a much longer old content"}, {"kept", "kept"}}});
    samples.push_back({"many members, methods mixed",
        [&] {
            std::vector<ZipMember> members;
            for (int i = 0; i < 300; ++i) {
                const auto method = std::vector{
                    ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma}[i % 4];
                if (i % 50 == 0)
                    members.push_back(zipFolder("f" + std::to_string(i / 50) + "/"));
                // The start is below 190'000 and the size below 9000, so every piece lies within
                // the 200'000 bytes and none is cut short.
                members.push_back(zipFile("f" + std::to_string(i / 50) + "/m" + std::to_string(i),
                    data.substr(static_cast<std::size_t>(i) * 3001 % 190'000,
                        static_cast<std::size_t>(i) * 37 % 9000),
                    method));
            }
            return makeZip(members);
        }(),
        {}});
    // With zero sizes in the local headers, the end of the stored member cannot be told from its
    // own header.
    for (const bool zip64 : {false, true}) {
        samples.push_back({std::string("data descriptors") + (zip64 ? " zip64" : ""),
            makeZip({zipFile("stored", data.substr(0, 70'000)), zipFile("deflated", data, ZipMethod::Deflate),
                        zipFile("bzip2", data.substr(0, 90'000), ZipMethod::Bzip2),
                        zipFile("lzma", data.substr(0, 80'000), ZipMethod::Lzma), zipFile("empty", "")},
                ZipLayout{.zip64 = zip64, .dataDescriptors = true}),
            {}});
    }
    // The prefix is 17 bytes of script and 5000 of '#', yet the first member's offset is still
    // written as 0; a reader must find the shift of 5017 itself.
    samples.push_back({"a program before the archive",
        makeZip({zipFile("a", data.substr(0, 100'000), ZipMethod::Deflate), zipFile("b", "b")},
            ZipLayout{.prefix = "#!/bin/sh\nexit 0\n" + std::string(5000, '#')}),
        {}});
    // Read whole: the windows would list the members in the directory's order, not in the
    // order of their local headers, which is the order libarchive lists them in.
    samples.push_back({"directory in reverse order",
        makeZip({zipFile("x", "first"), zipFile("y", data.substr(0, 100'000), ZipMethod::Deflate),
                    zipFile("x", "second")},
            ZipLayout{.reversedDirectory = true}),
        {}, false});
    samples.push_back({"many members", makeZip(manyMembers()), {}});
    samples.push_back({"many members, CRC mismatches near the end",
        [] {
            auto members = manyMembers();
            const int scale = testsupport::sampleScale();
            // These are positions in the list, folder members included: at scale 1, position 2300
            // holds file 2297. At scale 100 both divisions give 23, and a single member is marked.
            members[static_cast<std::size_t>(2300 / scale)].wrongCrc = true;
            members[static_cast<std::size_t>(2399 / scale)].wrongCrc = true;
            return makeZip(members);
        }(),
        {}});
    // The link dir/up comes before dir/up/x, so the path of the later file leads through it.
    samples.push_back({"symbolic links",
        makeZip(
            {zipSymlink("link", "../../etc/passwd"), zipSymlink("dir/up", "/"), zipFile("dir/up/x", "x")}),
        {}});
    samples.push_back({"CRC mismatch in the middle, deflate", numbered(40, ZipMethod::Deflate, 23), {}});
    samples.push_back({"CRC mismatch in the middle, stored", numbered(40, ZipMethod::Stored, 17), {}});
    samples.push_back({"CRC mismatch of a large member",
        [&] {
            ZipMember bad = zipFile("large", data, ZipMethod::Deflate);
            bad.wrongCrc = true;
            return makeZip({zipFile("before", "b"), bad, zipFile("after", "a")});
        }(),
        {}});
    // Just the flag is set: the data stays plain, and there is no encryption header in front of
    // it.
    ZipMember encrypted = zipFile("secret", "0123456789abcdef0123456789");
    encrypted.encrypted = true;
    ZipMember unknown = zipFile("odd", "data");
    // The data is packed as Stored; the number 77 stands in both headers.
    unknown.methodNumber = 77;
    samples.push_back(
        {"encrypted member", makeZip({zipFile("before", "b"), encrypted, zipFile("after", "a")}), {}});
    samples.push_back(
        {"unknown method", makeZip({zipFile("before", "b"), unknown, zipFile("after", "a")}), {}});
    // In this sample and the next, "a" or "x" is wanted both as a file and as a folder, and "c"
    // follows the clash.
    samples.push_back({"file where a later folder must go",
        makeZip({zipFile("a", "a"), zipFile("a/b", "b"), zipFile("c", "c")}), {}});
    samples.push_back({"folder where a later file must go",
        makeZip({zipFolder("x/"), zipFile("x", "x"), zipFile("c", "c")}), {}});
    samples.push_back(
        {"existing file where a folder must go", makeZip({zipFile("e/f", "f")}), {{"e", "existing"}}});

    const std::vector<ZipMember> pair = damageablePair();
    const std::string good = makeZip(pair);
    // The first member's data starts at byte 31, after a 30-byte header and a name of one letter,
    // so bytes 40 to 47 lie inside its deflate stream.
    samples.push_back({"garbage in compressed data", garbled(good, 40, 8), {}});
    // Bytes 0 to 3 are the signature of the first local header.
    samples.push_back({"garbage over a local header", garbled(good, 0, 4), {}, false});
    // The cut takes the end record with it, as that stands last in the file.
    samples.push_back({"truncated in the middle", good.substr(0, good.size() / 2), {}, false});
    samples.push_back(
        {"no central directory", makeZip(pair, ZipLayout{.omitCentralDirectory = true}), {}, false});
    samples.push_back(
        {"central directory cut", makeZip(pair, ZipLayout{.cutCentralDirectory = true}), {}, false});
    samples.push_back({"empty file", "", {}, false});
    // Unlike the sample before it, this one has content: the 22-byte end record, stating no
    // members.
    samples.push_back({"empty archive", makeZip({}), {}, false});
    return samples;
}

// One deflated and one stored member, cut from neighbouring parts of the sample data. The first
// must stay longer than a few dozen bytes when compressed, as comparisonSet garbles bytes 40 to
// 47.
std::vector<ZipMember> damageablePair()
{
    const std::string data = sampleData();
    return {zipFile("a", data.substr(0, 5000), ZipMethod::Deflate), zipFile("b", data.substr(5000, 4000))};
}

// XOR with a value other than zero changes every byte it touches: 'P', 0x50, becomes 0x0A. The
// range must lie within `bytes`, which is a copy, so the caller's archive stays whole.
std::string garbled(std::string bytes, std::size_t at, std::size_t count)
{
    for (std::size_t i = at; i < at + count; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    return bytes;
}

// Member i has i * 50 bytes, so m0 is empty and m3 has 150. Even numbers are stored, odd ones
// deflated.
std::vector<ZipMember> steppedMembers(int count)
{
    std::vector<ZipMember> list;
    for (int i = 0; i < count; ++i)
        list.push_back(zipFile("m" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 50, 'x'),
            i % 2 ? ZipMethod::Deflate : ZipMethod::Stored));
    return list;
}

// Names and contents here must match fiveMembersTree; change the two together.
std::vector<ZipMember> fiveMembers()
{
    return {zipFile("a.txt", std::string(3000, 'a'), ZipMethod::Deflate), zipFolder("dir/"),
        zipFile("dir/b.bin", std::string(700, 'b')), zipFile("c", "c", ZipMethod::Bzip2),
        zipFile("dir/d", std::string(90'000, 'd'), ZipMethod::Deflate)};
}

// Written in the form that tree() returns: sorted by path, and the folder without its closing
// slash.
std::map<std::string, std::string> fiveMembersTree()
{
    return {{"a.txt", "file:" + std::string(3000, 'a')}, {"c", "file:c"}, {"dir", "folder"},
        {"dir/b.bin", "file:" + std::string(700, 'b')}, {"dir/d", "file:" + std::string(90'000, 'd')}};
}

std::string fileThenFolderOfAnotherWriter()
{
    const unsigned char bytes[] = {0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x21, 0x00, 0x10, 0x36, 0x9f, 0x8c, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x61, 0x66, 0x69, 0x6c, 0x65, 0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x21, 0x00, 0x83, 0x16, 0xdc, 0x8c, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00,
        0x00, 0x00, 0x61, 0x2f, 0x62, 0x78, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x21, 0x00, 0x10, 0x36, 0x9f, 0x8c, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x61, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21,
        0x00, 0x83, 0x16, 0xdc, 0x8c, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x23, 0x00, 0x00, 0x00, 0x61, 0x2f, 0x62,
        0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x60, 0x00, 0x00, 0x00, 0x45,
        0x00, 0x00, 0x00, 0x00, 0x00};
    // The length is passed explicitly because the table contains zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A fixed table, because lzma() in the archive builder takes its properties from preset 6 and
// ZipMember has no field for choosing others.
std::string lzmaAskingForAHugeDictionary()
{
    const unsigned char bytes[] = {0x50, 0x4b, 0x03, 0x04, 0x3f, 0x00, 0x02, 0x00, 0x0e, 0x00, 0x00, 0x00,
        0x21, 0x00, 0xfe, 0xb4, 0x7f, 0x48, 0x16, 0x00, 0x00, 0x00, 0xc8, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
        0x00, 0x67, 0x61, 0x6d, 0x65, 0x2e, 0x62, 0x69, 0x6e, 0x09, 0x04, 0x05, 0x00, 0x5d, 0xb9, 0xff, 0xff,
        0xff, 0x00, 0x37, 0x6f, 0x67, 0x07, 0xff, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x03,
        0x04, 0x3f, 0x00, 0x02, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x74, 0x79, 0x09, 0x04,
        0x05, 0x00, 0x5d, 0x00, 0x00, 0x80, 0x00, 0x00, 0x83, 0xff, 0xfb, 0xff, 0xff, 0xc0, 0x00, 0x00, 0x00,
        0x50, 0x4b, 0x01, 0x02, 0x3f, 0x03, 0x3f, 0x00, 0x02, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x21, 0x00, 0xfe,
        0xb4, 0x7f, 0x48, 0x16, 0x00, 0x00, 0x00, 0xc8, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x67, 0x61, 0x6d, 0x65, 0x2e,
        0x62, 0x69, 0x6e, 0x50, 0x4b, 0x01, 0x02, 0x3f, 0x03, 0x3f, 0x00, 0x02, 0x00, 0x0e, 0x00, 0x00, 0x00,
        0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x3c, 0x00, 0x00, 0x00, 0x65, 0x6d,
        0x70, 0x74, 0x79, 0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x69, 0x00,
        0x00, 0x00, 0x72, 0x00, 0x00, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

} // namespace testsupport
