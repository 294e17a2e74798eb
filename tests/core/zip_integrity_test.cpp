// CTest labels: threads
// An extraction succeeds only when every member the archive states was written under the name
// its central directory gives: damaged directories, nameless members and local headers naming
// another file are corrupted, in the single-threaded and the parallel extraction alike; valid
// archives with comments of any length are read.
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/extract_parallel.h"
#include "zip/writers.h"
#include "zip/zip.h"
#include "zip_samples.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::fiveMembers;
using testsupport::fiveMembersTree;
using testsupport::makeZip;
using testsupport::readFile;
using testsupport::tree;
using testsupport::zipFile;
using testsupport::zipFolder;
using testsupport::ZipLayout;
using testsupport::ZipMember;
using testsupport::ZipMethod;

namespace {

struct Way {
    std::string name;
    unsigned threads = 1;
    std::size_t window = 0; // members in each window of the directory; 0: the default
    bool writers = false;   // small files written from several threads, whatever the archive
};

const std::vector<Way> ways = {{"serial", 1}, {"two threads", 2},
    {"three threads, windows of one member", 3, 1}, {"three writers, windows of one member", 3, 1, true}};

class ZipIntegrity : public ::testing::Test {
protected:
    std::expected<void, zip::Error> extract(
        const Way& way, zip::ExtractOptions options = {}, zip::ExtractStats* stats = nullptr)
    {
        fs::remove_all(target);
        options.threads = way.threads;
        if (way.threads == 1)
            return zip::extractAllSerial(archive, target, options);
        zip::detail::setWindowMembers(way.window);
        zip::detail::setSpread(way.writers ? std::optional(true) : std::nullopt);
        auto result = zip::extractAll(archive, target, options, stats);
        zip::detail::setSpread(std::nullopt);
        zip::detail::setWindowMembers(0);
        return result;
    }

    // Extracts the archive every way, with and without a guard: corrupted each time, with
    // nothing written, and the member list refused too.
    void expectCorruptedBeforeAnything(const std::string& bytes, const std::string& detail = {})
    {
        testsupport::writeBinary(archive, bytes);
        // Listing the names must fail as well, so a caller can't be shown members of an archive
        // that extraction would then reject.
        const auto names = zip::memberNames(archive);
        ASSERT_FALSE(names);
        EXPECT_EQ(names.error().kind, zip::ErrorKind::Corrupted) << names.error().detail;
        for (const Way& way : ways) {
            for (const bool guarded : {false, true}) {
                SCOPED_TRACE(way.name + (guarded ? ", guarded" : ""));
                zip::ExtractOptions options;
                // This guard refuses no name. Setting it is enough to make the extraction read
                // every header before writing, so the rejection is checked on that path too.
                if (guarded)
                    options.refuse = [](std::string_view) { return false; };
                const auto result = extract(way, options);
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().kind, zip::ErrorKind::Corrupted) << result.error().detail;
                EXPECT_EQ(result.error().detail.find('\n'), std::string::npos);
                // The default detail is empty and is found in any text, which leaves only the kind
                // and the single-line form to be checked.
                EXPECT_NE(result.error().detail.find(detail), std::string::npos) << result.error().detail;
                EXPECT_FALSE(fs::exists(target));
            }
        }
    }

    testsupport::TempFolder scratch{"zip-integrity"};
    fs::path archive = scratch.path / "archive.zip";
    fs::path target = scratch.path / "target";
};

TEST_F(ZipIntegrity, IntactFixturesExtractEveryWay)
{
    for (const ZipLayout& layout :
        {ZipLayout{}, ZipLayout{.zip64 = true}, ZipLayout{.prefix = "#!/bin/sh\n"}}) {
        testsupport::writeBinary(archive, makeZip(fiveMembers(), layout));
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            const auto result = extract(way);
            ASSERT_TRUE(result) << result.error().detail;
            EXPECT_EQ(tree(target), fiveMembersTree());
        }
    }
}

// Each damage leaves libarchive listing fewer or more members than the end record states, or
// two records on one member's data.
TEST_F(ZipIntegrity, DamagedDirectoryIsCorruptedBeforeAnythingIsWritten)
{
    struct Case {
        std::string what;
        ZipLayout layout;
        std::string detail; // part of the failure's text
    };
    // The texts name both numbers where they can: five records under a stated count of 6 give
    // "states 6 members, the central directory holds 5". Repeated records are reported by the
    // local header they share instead.
    const std::vector<Case> cases = {
        {"first record's signature damaged", {.damagedFirstRecord = true}, "the end record states 5 members"},
        {"first record's signature damaged, zip64", {.zip64 = true, .damagedFirstRecord = true}, "5 members"},
        {"a gap longer than the directory before the end record", {.gapBeforeEnd = 4096},
            "the central directory holds 0"},
        {"a gap shorter than the directory before the end record", {.gapBeforeEnd = 30}, ""},
        {"directory size 0", {.statedDirectorySize = 0}, "the central directory holds 0"},
        {"directory size ending inside the last record", {.statedDirectorySize = 10}, "holds 0"},
        {"directory size one record short", {.statedDirectorySize = 200}, ""},
        {"count above the records", {.statedMembers = 6}, "states 6 members, the central directory holds 5"},
        {"count below the records", {.statedMembers = 4}, "states 4 members, the central directory holds 5"},
        {"count of none", {.statedMembers = 0}, "states 0 members"},
        {"count above the records, zip64", {.zip64 = true, .statedMembers = 9}, "states 9 members"},
        {"count below the records, zip64", {.zip64 = true, .statedMembers = 1}, "states 1 members"},
        {"count above the records, a program before the archive",
            {.prefix = std::string(900, '#'), .statedMembers = 7}, "states 7 members"},
        {"two records of one member", {.repeatedRecord = 2}, "one local header"},
        {"two records of one member, in reverse order", {.reversedDirectory = true, .repeatedRecord = 0},
            "one local header"},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.what);
        expectCorruptedBeforeAnything(makeZip(fiveMembers(), sample.layout), sample.detail);
    }
}

TEST_F(ZipIntegrity, LocalHeaderNamingAnotherFileIsCorruptedBeforeAnythingIsWritten)
{
    struct Case {
        std::size_t member;
        std::string localName;
        bool zip64 = false;
    };
    // The names differ from the central one in various ways: "dir/B.bin" only in the case of one
    // letter, while "dir/b.bin.longer" starts with the whole central name, so comparing just that
    // many characters would let it through.
    const std::vector<Case> cases = {
        {0, "kestrin"},
        {2, "dir/B.bin"},
        {4, "dir/d/../../../elsewhere"},
        {4, "dir/"},
        {3, ""},
        {2, "dir/b.bin.longer", true},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.localName);
        auto members = fiveMembers();
        const std::string central = members[sample.member].name;
        members[sample.member].localName = sample.localName;
        // For member 2 with "dir/B.bin" the failure has to contain: member "dir/b.bin" is named
        // "dir/B.bin" in its local header.
        expectCorruptedBeforeAnything(makeZip(members, ZipLayout{.zip64 = sample.zip64}),
            "member \"" + central + "\" is named \"" + sample.localName + "\" in its local header");
    }
}

// A member whose name cleans to nothing has no file to be written to: unless it is an empty
// folder entry, it is corrupted, and reported where it stands, as any damaged member is.
TEST_F(ZipIntegrity, MemberNamingNoFileIsCorruptedUnlessAnEmptyFolder)
{
    struct Case {
        ZipMember member;
        bool corrupted;
    };
    // A folder entry by name that still carries data, so skipping it would lose contents without a
    // word; "../" without data appears below as one that is skipped.
    ZipMember folderWithData = zipFolder("../");
    folderWithData.data = "data";
    const std::vector<Case> cases = {
        {zipFile("/", "y"), true},
        {zipFile("..", "x"), true},
        {zipFile("./.", "x", ZipMethod::Deflate), true},
        {zipFile("../", "x"), true}, // a trailing "/" makes it a folder entry, with data
        {zipFile("", "x"), true},
        {zipFile("", ""), true}, // a file entry with no name: not a folder to skip
        {zipFile("C:", ""), true},
        {folderWithData, true},
        {testsupport::zipSymlink("..", "target"), true},
        {zipFolder("../"), false},
        {zipFolder("/"), false},
        {zipFolder("./"), false},
        {zipFolder("C:/.."), false},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE("\"" + sample.member.name + "\" " + (sample.corrupted ? "corrupted" : "skipped"));
        // The neighbours show where the extraction stops: "before" precedes the sample in the
        // archive and "after" follows it.
        testsupport::writeBinary(
            archive, makeZip({zipFile("before", "b"), sample.member, zipFile("after", "a")}));
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            const auto result = extract(way);
            if (!sample.corrupted) {
                ASSERT_TRUE(result) << result.error().detail;
                // The extra parentheses keep the commas of the map type and its braces from being
                // taken as separators between macro arguments.
                EXPECT_EQ(tree(target),
                    (std::map<std::string, std::string>{{"after", "file:a"}, {"before", "file:b"}}));
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, zip::ErrorKind::Corrupted) << result.error().detail;
            EXPECT_EQ(result.error().detail,
                "member \"" + sample.member.name + "\" names no file below the target");
            // Holds for the parallel ways too: "after" may sit in another thread's window, yet it
            // must not be left behind when an earlier member fails.
            EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"before", "file:b"}}));

            // With a guard, every header is read before anything is written.
            zip::ExtractOptions guarded;
            guarded.refuse = [](std::string_view) { return false; };
            const auto checked = extract(way, guarded);
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, zip::ErrorKind::Corrupted) << checked.error().detail;
            // Unlike the run above, not even "before" is written, since the bad name is found
            // while the headers are being read.
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// libarchive looks for the end record in the last 16 KiB of the file only.
TEST_F(ZipIntegrity, CommentsOfAnyLengthAreRead)
{
    struct Case {
        std::string what;
        ZipLayout layout;
        std::vector<ZipMember> members = fiveMembers();
    };
    std::vector<Case> cases;
    for (const std::size_t length : {std::size_t{0}, std::size_t{16 * 1024 - 22}, std::size_t{16 * 1024 + 1},
             std::size_t{40'000}, std::size_t{65'535}}) {
        const std::string comment(length, 'c');
        const std::string size = std::to_string(length);
        cases.push_back({size + "-byte comment", {.comment = comment}});
        cases.push_back({size + "-byte comment, zip64", {.zip64 = true, .comment = comment}});
        cases.push_back({size + "-byte comment, a program before the archive",
            {.prefix = std::string(5000, '#'), .comment = comment}});
        cases.push_back({size + "-byte comment, no members", {.comment = comment}, {}});
    }
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.what);
        testsupport::writeBinary(archive, makeZip(sample.members, sample.layout));
        const auto names = zip::memberNames(archive);
        ASSERT_TRUE(names) << names.error().detail;
        EXPECT_EQ(names->size(), sample.members.size());
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            zip::ExtractStats stats;
            const auto result = extract(way, {}, &stats);
            ASSERT_TRUE(result) << result.error().detail;
            if (sample.members.empty()) {
                EXPECT_FALSE(fs::exists(target));
                continue;
            }
            EXPECT_EQ(tree(target), fiveMembersTree());
            // Read through windows of its directory, not left to the single-threaded extraction.
            EXPECT_EQ(stats.threads > 0, way.threads > 1);
        }
    }
}

} // namespace
