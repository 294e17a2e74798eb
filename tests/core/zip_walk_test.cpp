// The walk of the central directory repeats how libarchive's seekable reader finds and reads
// it. On every archive the tests build, libarchive's reader of the whole file, the walk's
// records and readers of each window must agree on the members, their order and where each
// one's data starts; where the walk gives up, what libarchive lists is stated, since the
// single-threaded extraction then stands on it. A libarchive that reads otherwise fails here,
// not in a player's install (the build names the versions this was seen to hold for).
#include "fs/files.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/bytes.h"
#include "zip/directory.h"
#include "zip/reader.h"
#include "zip/utf8_locale.h"
#include "zip_samples.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::fiveMembers;
using testsupport::makeZip;
using testsupport::zipFile;
using testsupport::zipFolder;
using testsupport::ZipLayout;
using testsupport::ZipMember;
using testsupport::ZipMethod;
using zip::detail::ArchivePtr;
using zip::detail::Directory;

// One member as a seekable reader lists it.
struct Listed {
    std::string name; // "(no name)" when libarchive cannot give it in UTF-8
    // The bytes read once the header is: where the member's data starts, or for a symbolic
    // link, where its stored target ends (libarchive reads the target with the header).
    std::int64_t position = 0;
    int status = ARCHIVE_OK;
    bool link = false;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed)
{
    out << testing::PrintToString(listed.name) << " at " << listed.position;
    if (listed.status != ARCHIVE_OK)
        out << ", status " << listed.status;
    return out << (listed.link ? ", link" : "");
}

// What a seekable reader lists, and how the listing ends: "end", "fails" (a fatal error), or
// "not opened" (libarchive takes it for no ZIP archive).
struct Listing {
    std::vector<Listed> members;
    std::string end;
};

Listing listFrom(archive* handle)
{
    Listing listing;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(handle, &entry);
        if (status == ARCHIVE_EOF || status == ARCHIVE_FATAL) {
            listing.end = status == ARCHIVE_EOF ? "end" : "fails";
            return listing;
        }
        const char* name = archive_entry_pathname(entry);
        listing.members.push_back({name ? name : "(no name)", archive_filter_bytes(handle, 0), status,
            archive_entry_filetype(entry) == AE_IFLNK});
    }
}

// libarchive's seekable reader alone over `bytes`, held in memory: nothing of the
// extraction's own reading stands between the two.
Listing libarchiveListing(const std::string& bytes)
{
    const zip::Utf8LocaleScope locale;
    ArchivePtr handle(archive_read_new());
    archive_read_support_format_zip_seekable(handle.get());
    if (archive_read_open_memory(handle.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return {{}, "not opened"};
    return listFrom(handle.get());
}

// The listing in words: each member's name, marked when its header read with a warning or
// failed, then how the listing ends.
std::vector<std::string> wordsOf(const Listing& listing)
{
    std::vector<std::string> words;
    for (const Listed& member : listing.members) {
        words.push_back(member.name);
        if (member.status != ARCHIVE_OK)
            words.back() += member.status == ARCHIVE_WARN ? " (warning)" : " (failed)";
    }
    words.push_back(listing.end);
    return words;
}

// The file as the extraction shows it to libarchive: up to the end of its end record, so that
// a comment longer than libarchive looks back over does not hide it.
std::string shownToLibarchive(const std::string& bytes, int fd)
{
    zip::detail::FileBytes file(fd, static_cast<std::int64_t>(bytes.size()));
    const auto end = zip::detail::findEndRecord(file);
    return end ? bytes.substr(0, end->end()) : bytes;
}

// Where libarchive should be once it has read the header of the member whose record the walk
// found at `record`: the local header the record points to, moved by the walk's correction,
// past its own name and extra fields, and for a link past its stored target.
std::int64_t positionByTheWalk(
    const std::string& bytes, const Directory& directory, std::uint64_t record, bool link)
{
    using zip::detail::le16;
    using zip::detail::le32;
    const auto* file = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* p = file + record;
    std::int64_t local = static_cast<std::int64_t>(le32(p + 42)) + directory.correction;
    const std::uint32_t compressed = le32(p + 20);
    if (!zip::detail::readZip64Offset(
            p + zip::detail::recordSize + le16(p + 28), le16(p + 30), le32(p + 24), compressed, local)
        || local < 0 || static_cast<std::size_t>(local) + zip::detail::localSize > bytes.size())
        return -1;
    const unsigned char* header = file + local;
    const std::int64_t data
        = local + static_cast<std::int64_t>(zip::detail::localSize + le16(header + 26) + le16(header + 28));
    if (!link)
        return data;
    // The tests' links are never ZIP64 members.
    return compressed == zip::detail::unknown32 ? -1 : data + compressed;
}

struct Sample {
    std::string what;
    std::string bytes;
    // The comparison set's own word on it: whether the parallel extraction reads it through
    // windows (an archive whose windows fail at once is read whole after all).
    std::optional<bool> windowed;
};

std::string kindOf(const ZipMember& member)
{
    switch (member.kind) {
    case testsupport::ZipKind::File:
        return "file";
    case testsupport::ZipKind::Folder:
        return "folder";
    case testsupport::ZipKind::Symlink:
        break;
    }
    return "link";
}

// The archives of the other ZIP tests that the comparison set does not hold, built the same way.
std::vector<Sample> otherTestsArchives()
{
    std::vector<Sample> samples;
    const auto add = [&](std::string what, std::string bytes) {
        samples.push_back({std::move(what), std::move(bytes), {}});
    };

    // zip_directory_test.cpp
    const std::string prefix(3000, '#');
    const auto seven = testsupport::steppedMembers(7);
    add("directory: plain", makeZip(seven));
    add("directory: zip64", makeZip(seven, {.zip64 = true}));
    add("directory: data descriptors", makeZip(seven, {.dataDescriptors = true}));
    add("directory: a program before the archive", makeZip(seven, {.prefix = prefix}));
    add("directory: a program before a zip64 archive", makeZip(seven, {.zip64 = true, .prefix = prefix}));
    add("directory: in reverse order", makeZip(seven, {.reversedDirectory = true}));
    add("directory: no members", makeZip({}));
    add("directory: none", makeZip(seven, {.omitCentralDirectory = true}));
    add("directory: cut", makeZip(seven, {.cutCentralDirectory = true}));
    add("directory: cut in the middle", makeZip(seven).substr(0, 400));
    add("directory: not an archive", std::string(5000, 'z'));
    add("directory: a 65,535-byte comment", makeZip(seven, {.comment = std::string(65535, 'c')}));
    add("directory: a 65,535-byte comment, zip64",
        makeZip(seven, {.zip64 = true, .comment = std::string(65535, 'c')}));
    add("directory: a count above the records", makeZip(seven, {.statedMembers = 8}));
    add("directory: a count below the records", makeZip(seven, {.statedMembers = 6}));
    add("directory: two records of one member", makeZip(seven, {.repeatedRecord = 3}));
    const auto nine = testsupport::steppedMembers(9);
    add("directory windows: plain", makeZip(nine));
    add("directory windows: zip64", makeZip(nine, {.zip64 = true}));
    add("directory windows: data descriptors", makeZip(nine, {.dataDescriptors = true}));
    add("directory windows: a program before the archive", makeZip(nine, {.prefix = std::string(700, 'p')}));
    add("directory windows: a comment", makeZip(nine, {.comment = std::string(30'000, 'c')}));

    // zip_integrity_test.cpp
    const auto five = fiveMembers();
    add("integrity: intact", makeZip(five));
    add("integrity: intact, zip64", makeZip(five, {.zip64 = true}));
    add("integrity: intact, a program before the archive", makeZip(five, {.prefix = "#!/bin/sh\n"}));
    const std::vector<std::pair<std::string, ZipLayout>> damaged = {
        {"first record's signature damaged", {.damagedFirstRecord = true}},
        {"first record's signature damaged, zip64", {.zip64 = true, .damagedFirstRecord = true}},
        {"a gap longer than the directory before the end record", {.gapBeforeEnd = 4096}},
        {"a gap shorter than the directory before the end record", {.gapBeforeEnd = 30}},
        {"directory size 0", {.statedDirectorySize = 0}},
        {"directory size ending inside the last record", {.statedDirectorySize = 10}},
        {"directory size one record short", {.statedDirectorySize = 200}},
        {"count above the records", {.statedMembers = 6}},
        {"count below the records", {.statedMembers = 4}},
        {"count of none", {.statedMembers = 0}},
        {"count above the records, zip64", {.zip64 = true, .statedMembers = 9}},
        {"count below the records, zip64", {.zip64 = true, .statedMembers = 1}},
        {"count above the records, a program before the archive",
            {.prefix = std::string(900, '#'), .statedMembers = 7}},
        {"two records of one member", {.repeatedRecord = 2}},
        {"two records of one member, in reverse order", {.reversedDirectory = true, .repeatedRecord = 0}},
    };
    for (const auto& [what, layout] : damaged)
        add("integrity: " + what, makeZip(five, layout));
    const std::vector<std::tuple<std::size_t, std::string, bool>> localNames
        = {{0, "kestrin", false}, {2, "dir/B.bin", false}, {4, "dir/d/../../../elsewhere", false},
            {4, "dir/", false}, {3, "", false}, {2, "dir/b.bin.longer", true}};
    for (const auto& [member, localName, zip64] : localNames) {
        auto members = five;
        members[member].localName = localName;
        add("integrity: local header named \"" + localName + "\"" + (zip64 ? ", zip64" : ""),
            makeZip(members, {.zip64 = zip64}));
    }
    ZipMember folderWithData = zipFolder("../");
    folderWithData.data = "data";
    for (const ZipMember& nameless : {zipFile("/", "y"), zipFile("..", "x"),
             zipFile("./.", "x", ZipMethod::Deflate), zipFile("../", "x"), zipFile("", "x"), zipFile("", ""),
             zipFile("C:", ""), folderWithData, testsupport::zipSymlink("..", "target"), zipFolder("../"),
             zipFolder("/"), zipFolder("./"), zipFolder("C:/..")})
        add("integrity: a " + kindOf(nameless) + " named \"" + nameless.name + "\""
                + (nameless.data.empty() ? "" : " with data"),
            makeZip({zipFile("before", "b"), nameless, zipFile("after", "a")}));
    for (const std::size_t length : {std::size_t{0}, std::size_t{16 * 1024 - 22}, std::size_t{16 * 1024 + 1},
             std::size_t{40'000}, std::size_t{65'535}}) {
        const std::string comment(length, 'c');
        const std::string size = "integrity: a " + std::to_string(length) + "-byte comment";
        add(size, makeZip(five, {.comment = comment}));
        add(size + ", zip64", makeZip(five, {.zip64 = true, .comment = comment}));
        add(size + ", a program before the archive",
            makeZip(five, {.prefix = std::string(5000, '#'), .comment = comment}));
        add(size + ", no members", makeZip({}, {.comment = comment}));
    }

    // zip_test.cpp
    ZipMember utf8 = zipFile("\xC3\xA9t\xC3\xA9.txt", "1");
    utf8.utf8Name = true;
    ZipMember utf8Folder = zipFolder("\xE6\x97\xA5\xE6\x9C\xAC/");
    utf8Folder.utf8Name = true;
    add("names: UTF-8, CP437 and unflagged",
        makeZip({zipFile("z", "z"), utf8, zipFile("caf\x82.txt", "2"), zipFile("\xC3\xBC-unflagged", "3"),
            utf8Folder, zipFile("../kestrin", "4"), zipFile("a", "5")}));
    ZipMember invalid = zipFile("bad\xFF\xFE", "x");
    invalid.utf8Name = true;
    add("names: flagged UTF-8 but invalid", makeZip({zipFile("ok", "ok"), invalid}));
    std::vector<ZipMember> parts;
    for (int i = 0; i < 30; ++i)
        parts.push_back(zipFile("part/" + std::to_string(i), std::string(20'000, 'p'), ZipMethod::Deflate));
    parts.insert(parts.begin() + 25, invalid);
    add("names: flagged UTF-8 but invalid, among thirty members", makeZip(parts));
    add("names: backslashes",
        makeZip({zipFile("..\\..\\x", "1"), zipFile("C:\\y", "2"), zipFile("d/..\\z", "3")}));
    add("names: folders that clean to nothing",
        makeZip({zipFolder("../"), zipFolder("./"), zipFolder("/"), zipFile("k", "k")}));
    std::vector<ZipMember> modes;
    for (const std::uint16_t mode : {0755, 0700, 0010, 04777, 03644, 0644, 0444}) {
        ZipMember member = zipFile("mode " + std::to_string(mode), "data", ZipMethod::Deflate);
        member.mode = mode;
        modes.push_back(member);
    }
    modes.back().madeOnUnix = false;
    ZipMember link = testsupport::zipSymlink("link", "bin/game");
    link.mode = 0777;
    modes.push_back(link);
    add("stored modes, and an archive made on MS-DOS", makeZip(modes));
    const std::string data = testsupport::sampleData();
    const std::string good = makeZip(
        {zipFile("a", data.substr(0, 5000), ZipMethod::Deflate), zipFile("b", data.substr(5000, 4000))});
    std::string garbledEnd = good;
    for (std::size_t i = good.size() - 22; i < good.size() - 18; ++i)
        garbledEnd[i] = static_cast<char>(garbledEnd[i] ^ 0x5A);
    add("damaged: a text file", "This is not an archive.\nJust text.\n");
    add("damaged: truncated by one byte", good.substr(0, good.size() - 1));
    add("damaged: garbage over the end record", garbledEnd);
    add("damaged: garbage only", data.substr(100, 20000));

    // zip_regression_test.cpp
    ZipMember wrongCrc = zipFile("C:/z", "7");
    wrongCrc.wrongCrc = true;
    add("regression: a CRC-32 mismatch before the last member",
        makeZip({zipFile("../x", "1"), zipFile("/y", "2"), wrongCrc, zipFile("a//b/./c", "3")}));
    add("regression: another writer's file, then folder", testsupport::fileThenFolderOfAnotherWriter());
    add("regression: an LZMA member asking for a huge dictionary",
        testsupport::lzmaAskingForAHugeDictionary());
    return samples;
}

// Every archive the ZIP tests build, and the extraction fuzzers' seeds.
std::vector<Sample> everyArchive()
{
    std::vector<Sample> samples;
    for (const testsupport::Sample& sample : testsupport::comparisonSet())
        samples.push_back({"comparison set: " + sample.what, sample.bytes, sample.windowed});
    for (Sample& sample : otherTestsArchives())
        samples.push_back(std::move(sample));
    for (const std::string corpus : {"extract", "extract_differential"}) {
        const fs::path folder = fs::path(KESTRIN_SOURCE_DIR) / "fuzz" / "corpus" / corpus;
        std::set<fs::path> seeds;
        for (const auto& entry : fs::directory_iterator(folder))
            seeds.insert(entry.path());
        for (const fs::path& seed : seeds)
            samples.push_back(
                {"seed " + corpus + "/" + seed.filename().string(), testsupport::readFile(seed), {}});
    }
    return samples;
}

// An archive that the parallel extraction leaves to a reader of the whole file: the records
// the walk found (nothing: it gave up; a count: the check of the whole archive refused what
// the walk found), and what libarchive lists of the file as the extraction shows it.
struct Fallback {
    std::optional<std::size_t> walked;
    std::vector<std::string> libarchive;
};

const std::vector<std::string> notOpened = {"not opened"};
const std::vector<std::string> failsAtOnce = {"fails"};
const std::vector<std::string> noneListed = {"end"};
const std::vector<std::string> fiveListed = {"a.txt", "dir/", "dir/b.bin", "c", "dir/d", "end"};
const std::vector<std::string> sevenListed = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "end"};

// Every archive the walk leaves alone. libarchive takes the members in the order of their local
// headers, lists what the records hold whatever count the end record states, takes a local
// header's name for the member's, and takes no file that is only an end record for an archive.
const std::map<std::string, Fallback> fallbacks = {
    {"comparison set: directory in reverse order", {{}, {"x", "y", "x", "end"}}},
    {"comparison set: truncated in the middle", {{}, notOpened}},
    {"comparison set: no central directory", {{}, notOpened}},
    {"comparison set: central directory cut", {{}, notOpened}},
    {"comparison set: empty file", {{}, notOpened}},
    {"comparison set: empty archive", {{}, notOpened}},
    {"directory: a program before a zip64 archive", {{}, notOpened}},
    {"directory: in reverse order", {{}, sevenListed}},
    {"directory: no members", {{}, notOpened}},
    {"directory: none", {{}, notOpened}},
    {"directory: cut", {{}, notOpened}},
    {"directory: cut in the middle", {{}, notOpened}},
    {"directory: not an archive", {{}, notOpened}},
    {"directory: a count above the records", {{}, sevenListed}},
    {"directory: a count below the records", {{}, sevenListed}},
    {"directory: two records of one member", {{}, sevenListed}},
    {"integrity: first record's signature damaged", {{}, failsAtOnce}},
    {"integrity: first record's signature damaged, zip64", {{}, failsAtOnce}},
    {"integrity: a gap longer than the directory before the end record", {{}, noneListed}},
    {"integrity: a gap shorter than the directory before the end record", {{}, failsAtOnce}},
    {"integrity: directory size 0", {{}, noneListed}},
    {"integrity: directory size ending inside the last record", {{}, noneListed}},
    {"integrity: directory size one record short", {{}, failsAtOnce}},
    {"integrity: count above the records", {{}, fiveListed}},
    {"integrity: count below the records", {{}, fiveListed}},
    {"integrity: count of none", {{}, fiveListed}},
    {"integrity: count above the records, zip64", {{}, fiveListed}},
    {"integrity: count below the records, zip64", {{}, fiveListed}},
    {"integrity: count above the records, a program before the archive", {{}, fiveListed}},
    {"integrity: two records of one member", {{}, fiveListed}},
    {"integrity: two records of one member, in reverse order", {{}, fiveListed}},
    {"integrity: local header named \"kestrin\"", {5, {"kestrin", "dir/", "dir/b.bin", "c", "dir/d", "end"}}},
    {"integrity: local header named \"dir/B.bin\"", {5, {"a.txt", "dir/", "dir/B.bin", "c", "dir/d", "end"}}},
    {"integrity: local header named \"dir/d/../../../elsewhere\"",
        {5, {"a.txt", "dir/", "dir/b.bin", "c", "dir/d/../../../elsewhere", "end"}}},
    {"integrity: local header named \"dir/\"", {5, {"a.txt", "dir/", "dir/b.bin", "c", "dir/", "end"}}},
    {"integrity: local header named \"\"", {5, {"a.txt", "dir/", "dir/b.bin", "", "dir/d", "end"}}},
    {"integrity: local header named \"dir/b.bin.longer\", zip64",
        {5, {"a.txt", "dir/", "dir/b.bin.longer", "c", "dir/d", "end"}}},
    {"integrity: a 0-byte comment, no members", {{}, notOpened}},
    {"integrity: a 16362-byte comment, no members", {{}, notOpened}},
    {"integrity: a 16385-byte comment, no members", {{}, notOpened}},
    {"integrity: a 40000-byte comment, no members", {{}, notOpened}},
    {"integrity: a 65535-byte comment, no members", {{}, notOpened}},
    {"damaged: a text file", {{}, notOpened}},
    {"damaged: truncated by one byte", {{}, notOpened}},
    {"damaged: garbage over the end record", {{}, notOpened}},
    {"damaged: garbage only", {{}, notOpened}},
    {"regression: an LZMA member asking for a huge dictionary", {2, {"game.bin", "", "end"}}},
    {"seed extract/empty-archive", {{}, notOpened}},
    {"seed extract_differential/empty-archive", {{}, notOpened}},
};

class ZipWalk : public ::testing::Test {
protected:
    // Holds the walk against libarchive on one archive: the records and readers of windows of
    // one, two, three and all members against libarchive's reader of the whole file when the
    // walk vouches for it, else libarchive's listing against the stated one.
    void compare(const Sample& sample)
    {
        SCOPED_TRACE(sample.what);
        testsupport::writeBinary(archive, sample.bytes);
        const files::Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        const auto directory
            = zip::detail::walkDirectory(file.fd, static_cast<std::int64_t>(sample.bytes.size()));
        zip::detail::Reader whole;
        const bool wholeOpens = zip::detail::openArchive(whole, archive).has_value() && !whole.noMembers;
        const Listing listing = libarchiveListing(shownToLibarchive(sample.bytes, file.fd));

        const auto fallback = fallbacks.find(sample.what);
        if (!directory || !wholeOpens) {
            ASSERT_NE(fallback, fallbacks.end()) << "left to a reader of the whole file, which lists "
                                                 << testing::PrintToString(wordsOf(listing));
            used.insert(sample.what);
            EXPECT_NE(sample.windowed, true);
            EXPECT_EQ(
                directory ? std::optional(directory->records.size()) : std::nullopt, fallback->second.walked);
            EXPECT_EQ(wordsOf(listing), fallback->second.libarchive);
            return;
        }
        ASSERT_EQ(fallback, fallbacks.end()) << "read through windows";

        // libarchive lists every record, or stops at a member it fails on; windows past that
        // member are never read.
        const std::size_t total = directory->records.size();
        const std::size_t listed = listing.members.size();
        ASSERT_TRUE(listing.end == "end" ? listed == total : listed < total)
            << "the walk found " << total << " records, libarchive lists "
            << testing::PrintToString(wordsOf(listing));
        for (std::size_t i = 0; i < listed; ++i)
            EXPECT_EQ(
                positionByTheWalk(sample.bytes, *directory, directory->records[i], listing.members[i].link),
                listing.members[i].position)
                << "member #" << i + 1 << " " << listing.members[i];
        for (const std::size_t size : std::set<std::size_t>{1, 2, 3, total}) {
            for (std::size_t first = 0; first <= std::min(listed, total - 1); first += size) {
                const std::size_t count = std::min(size, total - first);
                SCOPED_TRACE("window of " + std::to_string(count) + " from #" + std::to_string(first + 1));
                const auto window = zip::detail::windowOf(*directory, first, count);
                ASSERT_TRUE(window);
                zip::detail::Reader reader;
                ASSERT_TRUE(zip::detail::openWindow(reader, file.fd, *window));
                const Listing windowed = listFrom(reader.handle.get());
                const std::size_t last = std::min(first + count, listed);
                EXPECT_EQ(windowed.members,
                    std::vector(listing.members.begin() + static_cast<std::ptrdiff_t>(first),
                        listing.members.begin() + static_cast<std::ptrdiff_t>(last)));
                EXPECT_EQ(windowed.end, first + count <= listed ? "end" : listing.end);
            }
        }
    }

    testsupport::TempFolder scratch{"zip-walk"};
    fs::path archive = scratch.path / "archive.zip";
    std::set<std::string> used; // the fallbacks met
};

TEST_F(ZipWalk, WalkAndWindowsListWhatLibarchiveListsOnEveryTestArchive)
{
    std::set<std::string> names;
    for (const Sample& sample : everyArchive()) {
        EXPECT_TRUE(names.insert(sample.what).second) << "two archives named " << sample.what;
        compare(sample);
    }
    for (const auto& [what, fallback] : fallbacks)
        EXPECT_TRUE(used.contains(what)) << "no archive left to a reader of the whole file is named " << what;
}

} // namespace
