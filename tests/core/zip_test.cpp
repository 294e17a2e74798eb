// CTest labels: threads
#include "fs/files.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/extract_parallel.h"
#include "zip/writers.h"
#include "zip/zip.h"
#include "zip_samples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <map>
#include <optional>
#include <ostream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// libarchive converts member times with mktime, which glibc serializes with a lock of its own
// that ThreadSanitizer cannot see (without TZ set, each call renews the zone's name).
extern "C" const char* __tsan_default_suppressions() // NOLINT: the name ThreadSanitizer looks for
{
    // The race: prefix makes ThreadSanitizer drop reports whose stacks go through a function
    // matching this name; races elsewhere are still reported. In a build without ThreadSanitizer
    // nothing calls this function, so it has no effect there.
    return "race:tzset_internal\n";
}

namespace fs = std::filesystem;
using testsupport::comparisonSet;
using testsupport::damageablePair;
using testsupport::garbled;
using testsupport::makeZip;
using testsupport::numbered;
using testsupport::readFile;
using testsupport::Sample;
using testsupport::sampleData;
using testsupport::tree;
using testsupport::zipFile;
using testsupport::zipFolder;
using testsupport::ZipLayout;
using testsupport::ZipMember;
using testsupport::ZipMethod;
using testsupport::zipSymlink;

namespace {

// A scratch folder holding the archive and the target.
class ZipFiles : public ::testing::Test {
protected:
    // Two tests take permissions away, one from the archive and one from the target. They are
    // given back here because TearDown runs before the fixture's members, and so the scratch
    // folder, are destroyed. The error_code overloads matter: several tests end without an archive
    // or a target, and the throwing overloads would fail on the missing path.
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(archive, fs::perms::owner_all, ignored);
        fs::permissions(target, fs::perms::owner_all, ignored);
    }

    // Everything in the scratch folder apart from the archive and the target's content.
    std::map<std::string, std::string> outside()
    {
        // The entry "target" itself survives the filter, since just names below "target/" are
        // dropped. A root holding archive.zip, target and target/x gives {"target": "folder"},
        // which equals onlyTarget. A member that escaped with "../x" would add an entry "x" and
        // break that equality.
        auto entries = tree(root);
        std::erase_if(entries, [](const auto& entry) {
            return entry.first == "archive.zip" || entry.first.starts_with("target/");
        });
        return entries;
    }

    // Members are initialized in the order of their declaration, so scratch must stay first: root
    // is taken from it, and archive and target are built from root.
    testsupport::TempFolder scratch{"zip"};
    fs::path root = scratch.path;
    fs::path archive = root / "archive.zip";
    fs::path target = root / "target";
};

// One way of extracting: the single-threaded reference, or the parallel extraction with a
// number of threads and a bound on the bytes decompressed ahead.
struct Way {
    std::string name;
    // A value of 1 selects the single-threaded extraction, for which window, writers and filesFrom
    // are ignored.
    unsigned threads = 1;
    std::uint64_t aheadLimit = zip::ExtractOptions{}.aheadLimit;
    std::size_t window = 0; // members in each window of the directory; 0: the default
    bool writers = false;   // small files written from several threads, whatever the archive
    // Members from this size on are written by their reading thread into a file of their own;
    // 0: the default.
    std::uint64_t filesFrom = 0;
};

// Runs one extraction as the given way describes. Options are taken by value because threads and
// aheadLimit are overwritten from the way; whatever the caller put into those two fields is lost,
// while callbacks such as cancelled and refuse pass through.
std::expected<void, zip::Error> extractWith(const Way& way, const fs::path& archive, const fs::path& target,
    zip::ExtractOptions options = {}, zip::ExtractStats* stats = nullptr)
{
    options.threads = way.threads;
    options.aheadLimit = way.aheadLimit;
    // The single-threaded path returns before stats is used, so a caller that passes stats with a
    // serial way finds it as it was before the call.
    if (way.threads == 1)
        return zip::extractAllSerial(archive, target, options);
    // These three settings are not part of the options, so they outlast the call. They are put
    // back below before the result is returned; otherwise the next way, or a test that calls
    // zip::extractAll directly, would run with the windows, writers and file threshold of this
    // one.
    zip::detail::setWindowMembers(way.window);
    // An optional holding true forces the writers on, while nullopt leaves the choice to the
    // extraction. There is no way here that forces them off.
    zip::detail::setSpread(way.writers ? std::optional(true) : std::nullopt);
    zip::detail::setFilesFrom(way.filesFrom);
    auto result = zip::extractAll(archive, target, options, stats);
    zip::detail::setFilesFrom(0);
    zip::detail::setSpread(std::nullopt);
    zip::detail::setWindowMembers(0);
    return result;
}

const Way serial{"Serial", 1};
// The parallel extraction with room for every member, with a bound so small that most members
// of the tests go through the writer itself, and with every member's data written into a file
// of its own by the thread that reads it.
const std::vector<Way> parallelWays
    = {{"Parallel", 4}, {"ParallelTightBound", 3, 4096}, {"ParallelWindowsOfThree", 2, 1 << 20, 3},
        {"ParallelWriters", 4, 1 << 20, 0, true}, {"ParallelFilesOfTheirOwn", 3, 1 << 20, 0, false, 1}};

// Every extraction test runs on each way.
class ZipTest : public ZipFiles, public ::testing::WithParamInterface<Way> {
protected:
    // Replaces the archive but leaves the target as it is. Tests that call this in a loop
    // therefore remove the target themselves, while others rely on its content staying, to see how
    // existing files are treated.
    std::expected<void, zip::Error> extract(const std::string& bytes)
    {
        testsupport::writeBinary(archive, bytes);
        return extractAll();
    }

    // Kept apart from extract() for tests that write the archive themselves, pass callbacks, or
    // want no archive at all.
    std::expected<void, zip::Error> extractAll(const zip::ExtractOptions& options = {})
    {
        return extractWith(GetParam(), archive, target, options);
    }
};

std::vector<Way> allWays()
{
    std::vector<Way> ways{serial};
    ways.insert(ways.end(), parallelWays.begin(), parallelWays.end());
    return ways;
}

// The way's name becomes the suffix of the test name, and GoogleTest accepts just letters, digits
// and underscores there. Names in serial and parallelWays must keep to that and be unique. Ways
// built inside a test body may have spaces and commas, since they are used for traces and as map
// keys. With the serial way first, each TEST_P body runs six times.
INSTANTIATE_TEST_SUITE_P(Ways, ZipTest, ::testing::ValuesIn(allWays()),
    [](const ::testing::TestParamInfo<Way>& way) { return way.param.name; });

const std::map<std::string, std::string> onlyTarget = {{"target", "folder"}};

// Whether the file system of `folder` makes unnamed files (O_TMPFILE), where members go into files
// of their own; elsewhere they go through the rings.
bool takesUnnamedFiles(const fs::path& folder)
{
    // O_TMPFILE creates a file without a name in the folder, so the probe leaves no entry behind
    // for tree() to find. It must be opened for writing, which the flag demands. The answer
    // depends on the file system under the scratch folder, so tests compare against it instead of
    // expecting one outcome.
    const files::Fd file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return static_cast<bool>(file);
}

TEST_P(ZipTest, EveryMethodExtractsTheExactBytes)
{
    const std::string data = sampleData();
    for (const bool zip64 : {false, true}) {
        for (const ZipMethod method :
            {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma}) {
            SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)) + (zip64 ? ", zip64" : ""));
            // All eight rounds, four methods with and without zip64, expect the same tree. Without
            // this removal a round that wrote nothing would still pass on the files of the round
            // before it.
            fs::remove_all(target);
            const auto result = extract(
                makeZip({zipFile("big.bin", data, method), zipFile("dir/small.txt", "small", method),
                            zipFile("empty", "", method)},
                    ZipLayout{.zip64 = zip64}));
            ASSERT_TRUE(result) << result.error().detail;
            EXPECT_EQ(readFile(target / "big.bin"), data);
            // The folder "dir" is expected although no member names it: it comes from
            // "dir/small.txt". The entry "empty" shows that a member of zero bytes still makes a
            // file, for each method.
            EXPECT_EQ(tree(target),
                (std::map<std::string, std::string>{{"big.bin", "file:" + data}, {"dir", "folder"},
                    {"dir/small.txt", "file:small"}, {"empty", "file:"}}));
        }
    }
}

TEST_P(ZipTest, FolderMembersAndFoldersOnTheWayAreCreated)
{
    // The member "c/" comes after "c/d/e.txt", so by then the folder already exists, created on
    // the way to the file. A folder member that finds its folder in place must be accepted, not
    // reported as a conflict.
    const auto result
        = extract(makeZip({zipFolder("a/"), zipFolder("a/b/"), zipFile("c/d/e.txt", "e"), zipFolder("c/")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(tree(target),
        (std::map<std::string, std::string>{{"a", "folder"}, {"a/b", "folder"}, {"c", "folder"},
            {"c/d", "folder"}, {"c/d/e.txt", "file:e"}}));
}

TEST_P(ZipTest, EmptyArchiveWritesNothing)
{
    const auto result = extract(makeZip({}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(zip::memberNames(archive).value(), std::vector<std::string>{});
}

TEST_P(ZipTest, TraversalNamesLandInsideTheTarget)
{
    // A ".." is dropped and does not cancel the part before it: "a/../b" lands at "a/b", not at
    // "b", and "x/.." lands at "x". A leading drive such as "C:" goes the same way as a leading
    // slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../x", "x"},
        {"/x", "x"},
        {"C:/x", "x"},
        {"a//b", "a/b"},
        {"./x", "x"},
        {"a/../b", "a/b"},
        {"../../../../../x", "x"},
        {"//x/./y", "x/y"},
        {"d:/../../x", "x"},
        {"x/..", "x"},
    };
    for (const auto& [name, landing] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(target);
        const auto result = extract(makeZip({zipFile(name, "content of " + name)}));
        ASSERT_TRUE(result) << result.error().detail;
        // The content is made from the stored name, so the check also tells that the file came
        // from this member and not from an earlier case.
        EXPECT_EQ(readFile(target / landing), "content of " + name);
        EXPECT_EQ(outside(), onlyTarget);
    }
}

TEST_P(ZipTest, BackslashNamesStayInsideTheTarget)
{
    // libarchive turns the backslashes of a name without "/" into folder separators.
    const auto result
        = extract(makeZip({zipFile("..\\..\\x", "1"), zipFile("C:\\y", "2"), zipFile("d/..\\z", "3")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(outside(), onlyTarget);
    // "..\\..\\x" and "C:\\y" hold no slash, so they arrive as "../../x" and "C:/y" and clean to
    // "x" and "y". "d/..\\z" does hold one, so its backslash stays an ordinary character and
    // "..\\z" is a plain file name inside "d".
    EXPECT_EQ(tree(target),
        (std::map<std::string, std::string>{
            {"x", "file:1"}, {"y", "file:2"}, {"d", "folder"}, {"d/..\\z", "file:3"}}));
}

// Members that clean to nothing and hold data are corrupted: see zip_integrity_test.cpp.
TEST_P(ZipTest, FolderMembersThatCleanToNothingAreSkipped)
{
    // The file "k" comes last to show that skipping goes on to the next member instead of ending
    // the extraction.
    const auto result
        = extract(makeZip({zipFolder("../"), zipFolder("./"), zipFolder("/"), zipFile("k", "k")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"k", "file:k"}}));
    EXPECT_EQ(outside(), onlyTarget);
}

TEST_P(ZipTest, SymlinkMemberBecomesARegularFileHoldingItsTarget)
{
    // Had "dir/up" become a link to "/", the third member would have been written as "/x", beyond
    // the scratch folder and out of sight of outside(). So the tree check, which wants "dir/up" to
    // be a file holding "/", is what proves that case.
    const auto result = extract(makeZip(
        {zipSymlink("link", "../../etc/passwd"), zipSymlink("dir/up", "/"), zipFile("dir/up/x", "x")}));
    // "dir/up" is a file, so "dir/up/x" cannot be written, and no link was ever made.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
    EXPECT_EQ(tree(target),
        (std::map<std::string, std::string>{
            {"dir", "folder"}, {"dir/up", "file:/"}, {"link", "file:../../etc/passwd"}}));
    EXPECT_EQ(outside(), onlyTarget);
}

TEST_P(ZipTest, LaterDuplicateWinsAndExistingFilesAreOverwritten)
{
    // The old content is longer than the new, so a file overwritten without being cut to length
    // would show a leftover tail. The name "./x" cleans to "x", which makes it a duplicate by
    // cleaned name and not by stored name. "kept" shows that files no member names are left alone.
    fs::create_directories(target);
    testsupport::writeBinary(target / "old", "a much longer old content");
    testsupport::writeBinary(target / "kept", "kept");
    const auto result = extract(makeZip(
        {zipFile("x", "first", ZipMethod::Deflate), zipFile("old", "new"), zipFile("./x", "second")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(tree(target),
        (std::map<std::string, std::string>{
            {"kept", "file:kept"}, {"old", "file:new"}, {"x", "file:second"}}));
}

// The mode a file landed with, permission bits and the setuid, setgid and sticky bits.
unsigned modeOf(const fs::path& path)
{
    // lstat looks at the entry itself, so a symbolic link standing there would show its own mode
    // and not that of the file it points to. The mask 07777 removes the file type bits.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_P(ZipTest, StoredExecuteBitMakesAFileExecutableAndNothingElseOfTheModeIsTaken)
{
    // Expected modes come from files::fileMode and not from constants such as 0644, because the
    // umask of the process running the tests shapes them. If both came out equal, no case below
    // could tell an executable file from a plain one, so the test stops here.
    const unsigned plain = files::fileMode(false);
    const unsigned executable = files::fileMode(true);
    ASSERT_NE(plain, executable) << "a umask that leaves no read bit";
    struct Case {
        ZipMember member;
        // Empty when nothing stands at the member's name before the extraction.
        std::optional<unsigned> existing; // the mode of a file already there
        unsigned expected;
    };
    const auto stored = [](const std::string& name, std::uint16_t mode, bool madeOnUnix = true) {
        ZipMember member = zipFile(name, name + " data", ZipMethod::Deflate);
        member.mode = mode;
        member.madeOnUnix = madeOnUnix;
        return member;
    };
    ZipMember link = zipSymlink("link", "bin/game");
    link.mode = 0777;
    // One execute bit of the three is enough: 0010 gives an executable file. 04777 gives the same
    // mode as 0755, with no setuid bit taken over, and 03644 has no execute bit and ends plain. A
    // mode from an archive not made on Unix is ignored, and so is the 0777 of a link. The last
    // three cases show that an existing file gets the new mode too, in both directions.
    const std::vector<Case> cases = {
        {stored("bin/game", 0755), {}, executable},
        {stored("start.sh", 0700), {}, executable},
        {stored("group-only", 0010), {}, executable},
        {stored("setuid-world-write", 04777), {}, executable},
        {stored("setgid-sticky", 03644), {}, plain},
        {stored("plain", 0644), {}, plain},
        {stored("read-only", 0444), {}, plain},
        {stored("from-dos", 0755, false), {}, plain},
        {link, {}, plain},
        {stored("was-executable", 0644), 0755, plain},
        {stored("was-private", 0755), 0600, executable},
        {stored("was-setuid", 0644), 04755, plain},
    };
    fs::create_directories(target);
    std::vector<ZipMember> members;
    for (const Case& each : cases) {
        members.push_back(each.member);
        // Existing files are given names directly in the target, because no folder below it is
        // created here. The chmod must follow the write: Linux clears the setuid bit when an
        // unprivileged process writes to a file, which would spoil the 04755 case.
        if (each.existing) {
            testsupport::writeBinary(target / each.member.name, "old");
            ASSERT_EQ(::chmod((target / each.member.name).c_str(), *each.existing), 0);
        }
    }
    const auto result = extract(makeZip(members));
    ASSERT_TRUE(result) << result.error().detail;
    for (const Case& each : cases)
        EXPECT_EQ(modeOf(target / each.member.name), each.expected) << each.member.name;
}

TEST_P(ZipTest, ExistingLinksInTheTargetAreNeverFollowed)
{
    fs::create_directories(target);
    fs::create_directories(root / "elsewhere");
    // This link dangles, since "elsewhere/file" does not exist. Opening it for writing and
    // following it would create that file, which the check at the end that "elsewhere" is empty
    // would catch. The same check covers the link to the folder.
    fs::create_symlink(root / "elsewhere" / "file", target / "leaf");
    fs::create_symlink(root / "elsewhere", target / "folder");

    // A link standing at a member's name is replaced by the member's file.
    auto result = extract(makeZip({zipFile("leaf", "leaf")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(readFile(target / "leaf"), "leaf");
    EXPECT_FALSE(fs::is_symlink(target / "leaf"));

    // A link where a folder must go stops the extraction.
    result = extract(makeZip({zipFile("folder/x", "x")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_P(ZipTest, CrcMismatchKeepsEarlierMembersAndStops)
{
    for (const ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Lzma}) {
        SCOPED_TRACE(static_cast<int>(method));
        fs::remove_all(target);
        // The data of this member is intact and just the recorded checksum is wrong, so the
        // failure comes to light once the whole member has been read. The test says nothing about
        // what is left at "3"; it holds the neighbours to be written and "4" to be absent, even
        // when another thread has already decompressed it.
        ZipMember bad = zipFile("3", "third", method);
        bad.wrongCrc = true;
        const auto result = extract(makeZip({zipFile("1", "first", method), zipFile("2", "second", method),
            bad, zipFile("4", "fourth", method)}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Corrupted) << result.error().detail;
        EXPECT_NE(result.error().detail.find("\"3\""), std::string::npos) << result.error().detail;
        EXPECT_EQ(readFile(target / "1"), "first");
        EXPECT_EQ(readFile(target / "2"), "second");
        EXPECT_FALSE(fs::exists(target / "4"));
    }
}

TEST_P(ZipTest, DamagedArchivesAreCorrupted)
{
    const std::string data = sampleData();
    const std::vector<ZipMember> members = damageablePair();
    const std::string good = makeZip(members);
    // The archive starts with a local header, so garbage at 0 hits its signature. An end record
    // without a comment is 22 bytes long, so garbage at size - 22 hits the signature by which a
    // reader finds the directory. The other cases are no archive at all, or one whose end or
    // directory is gone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"text file", "This is not an archive.\nJust text.\n"},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"truncated in the middle", good.substr(0, good.size() / 2)},
        {"no central directory", makeZip(members, ZipLayout{.omitCentralDirectory = true})},
        {"central directory cut", makeZip(members, ZipLayout{.cutCentralDirectory = true})},
        {"garbage in compressed data", garbled(good, 40, 8)},
        {"garbage over a local header", garbled(good, 0, 4)},
        {"garbage over the end record", garbled(good, good.size() - 22, 4)},
        {"garbage only", data.substr(100, 20000)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(target);
        const auto result = extract(bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Corrupted) << result.error().detail;
        // The detail must be a single line, whatever the cause of the damage.
        EXPECT_EQ(result.error().detail.find('\n'), std::string::npos);
    }
}

TEST_P(ZipTest, MissingArchiveIsMissing)
{
    const auto names = zip::memberNames(archive);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, zip::ErrorKind::Missing);
    const auto result = extractAll();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Missing);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ZipFiles, UnreadableArchiveIsPermissionDenied)
{
    // Root passes the permission checks on files, so the archive would open and the expected error
    // would not come. This is a TEST_F because it reads just the names, where the way of
    // extracting plays no part.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    testsupport::writeBinary(archive, makeZip({zipFile("a", "a")}));
    fs::permissions(archive, fs::perms::none);
    const auto names = zip::memberNames(archive);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, zip::ErrorKind::PermissionDenied);
}

TEST_P(ZipTest, ReadOnlyTargetIsPermissionDenied)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    fs::create_directories(target);
    // Read and execute let the extraction look into the target but create nothing in it. The two
    // names then fail at different steps, "file" at creating the file and "folder/file" at
    // creating the folder, and both must give PermissionDenied. The archive lies beside the
    // target, so extract() can still write it.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
    for (const std::string name : {"file", "folder/file"}) {
        SCOPED_TRACE(name);
        const auto result = extract(makeZip({zipFile(name, "x")}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::PermissionDenied) << result.error().detail;
    }
}

TEST_P(ZipTest, FilesAndFoldersInEachOthersWay)
{
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::vector<ZipMember> members;
    };
    // The returned function runs later, from the loop, when the reference parameter is long gone.
    // It therefore holds a copy of the name.
    const auto makeFile = [this](const std::string& name) {
        return [this, name] {
            fs::create_directories(target);
            testsupport::writeBinary(target / name, "existing");
        };
    };
    const auto makeFolder
        = [this](const std::string& name) { return [this, name] { fs::create_directories(target / name); }; };
    const std::vector<Case> cases = {
        {"existing file where a folder must go", makeFile("a"), {zipFile("a/b", "b")}},
        {"existing file where a folder member goes", makeFile("a"), {zipFolder("a/")}},
        {"existing folder where a file must go", makeFolder("x"), {zipFile("x", "x")}},
        {"member file where a later folder must go", [] {}, {zipFile("a", "a"), zipFile("a/b", "b")}},
        {"member folder where a later file must go", [] {}, {zipFolder("x/"), zipFile("x", "x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        // This must follow the removal of the target, which would otherwise take the prepared file
        // or folder away. In the last two cases it does nothing, as the conflict is between two
        // members of the archive.
        c.prepare();
        const auto result = extract(makeZip(c.members));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
        EXPECT_NE(result.error().detail.find("member"), std::string::npos) << result.error().detail;
    }
}

TEST_P(ZipTest, RunningProgramIsBusy)
{
    // Overwriting a program that runs fails with "text file busy", even for root.
    fs::create_directories(target);
    // It has to be a real binary: for a script the kernel runs the interpreter, and the script
    // file itself stays writable.
    fs::copy_file("/bin/sleep", target / "game");
    const std::string program = (target / "game").string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The result is kept and checked after the child is killed and reaped. An ASSERT placed before
    // that would leave the test with the program still running from the scratch folder for up to
    // 60 seconds.
    const auto result = extract(makeZip({zipFile("game", "new game")}));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
    EXPECT_NE(result.error().detail.find("\"game\""), std::string::npos) << result.error().detail;
}

TEST_P(ZipTest, EncryptedOrUnknownMethodIsOther)
{
    ZipMember encrypted = zipFile("secret", "0123456789abcdef0123456789");
    encrypted.encrypted = true;
    ZipMember unknown = zipFile("odd", "data");
    unknown.methodNumber = 77;
    // Both archives are well formed, so the kind is Other and not Corrupted. As with damage,
    // members before the failing one stay and those after it are not written.
    for (const ZipMember& member : {encrypted, unknown}) {
        SCOPED_TRACE(member.name);
        fs::remove_all(target);
        const auto result = extract(makeZip({zipFile("before", "b"), member, zipFile("after", "a")}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
        EXPECT_NE(result.error().detail.find(member.name), std::string::npos) << result.error().detail;
        EXPECT_EQ(readFile(target / "before"), "b");
        EXPECT_FALSE(fs::exists(target / "after"));
    }
}

TEST_P(ZipTest, MemberNamesKeepOrderAndStoredBytes)
{
    // Tests run in the "C" locale, where libarchive alone loses non-ASCII UTF-8 names.
    ZipMember utf8 = zipFile("\xC3\xA9t\xC3\xA9.txt", "1");
    utf8.utf8Name = true;
    ZipMember utf8Folder = zipFolder("\xE6\x97\xA5\xE6\x9C\xAC/");
    utf8Folder.utf8Name = true;
    const std::vector<ZipMember> members = {
        zipFile("z", "z"),
        utf8,
        zipFile("caf\x82.txt", "2"), // CP437, no UTF-8 flag
        zipFile("\xC3\xBC-unflagged", "3"),
        utf8Folder,
        zipFile("../kestrin", "4"),
        zipFile("a", "5"),
    };
    testsupport::writeBinary(archive, makeZip(members));
    const auto names = zip::memberNames(archive);
    ASSERT_TRUE(names) << names.error().detail;
    std::vector<std::string> expected;
    for (const ZipMember& member : members)
        expected.push_back(member.name);
    // Names come back as stored: "../kestrin" is not cleaned, the folder keeps its final slash,
    // and the byte 0x82 is not translated. Cleaning belongs to the extraction.
    EXPECT_EQ(*names, expected);
    // A null argument asks for the thread's locale without changing it, and LC_GLOBAL_LOCALE means
    // that the thread has none of its own. So a locale that memberNames may set for the calling
    // thread must be put back before it returns.
    EXPECT_EQ(uselocale(locale_t{}), LC_GLOBAL_LOCALE);

    const auto result = extractAll();
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(readFile(target / "\xC3\xA9t\xC3\xA9.txt"), "1");
    EXPECT_EQ(readFile(target / "caf\x82.txt"), "2");
    EXPECT_TRUE(fs::is_directory(target / "\xE6\x97\xA5\xE6\x9C\xAC"));
}

TEST_F(ZipFiles, NameFlaggedUtf8ButInvalidIsReportedNotLost)
{
    ZipMember bad = zipFile("bad\xFF\xFE", "x");
    bad.utf8Name = true;
    testsupport::writeBinary(archive, makeZip({zipFile("ok", "ok"), bad}));
    const auto names = zip::memberNames(archive);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, zip::ErrorKind::Corrupted);
    // The name cannot be given in the message because it is not valid UTF-8, so the member is
    // reported by its position, counted from one: "ok" is #1 and this is #2.
    EXPECT_NE(names.error().detail.find("#2"), std::string::npos) << names.error().detail;
}

TEST_P(ZipTest, CancellationStopsBetweenMembers)
{
    testsupport::writeBinary(archive, makeZip({zipFile("1", "1"), zipFile("2", "2")}));
    // Cancelled as soon as the first member's data is on disk.
    zip::ExtractOptions options;
    // The answer turns true once member 1 holds its data, so the extraction must ask again between
    // the two members. Asking just once at the start would let "2" through.
    options.cancelled = [&] { return readFile(target / "1") == "1"; };
    const auto result = extractAll(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
    EXPECT_EQ(readFile(target / "1"), "1");
    EXPECT_FALSE(fs::exists(target / "2"));
}

TEST_P(ZipTest, RefusedNameOrDamagedHeaderStopsBeforeAnythingIsWritten)
{
    std::vector<ZipMember> parts;
    // Forty members of 5,000 bytes give the parallel ways 200,000 bytes that could be decompressed
    // ahead. With the bound of 4,096 a single one of them is already too large.
    for (int i = 0; i < 40; ++i)
        parts.push_back(
            zipFile("part/" + std::to_string(i), std::string(5000, static_cast<char>('a' + i % 26))));
    ZipMember badName = zipFile("bad\xFF", "x");
    badName.utf8Name = true;
    // Takes the first list by value and returns the grown copy, so parts stays as it was for the
    // next case. The order is before, parts, after, which puts a member ahead of or behind the
    // forty.
    const auto with = [&](std::vector<ZipMember> before, std::vector<ZipMember> after) {
        before.insert(before.end(), parts.begin(), parts.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    struct Case {
        std::string name;
        std::vector<ZipMember> members;
        // Empty when the extraction must succeed. An empty detail below means that the message is
        // not compared.
        std::optional<zip::ErrorKind> failure;
        std::string detail;
    };
    const std::vector<Case> cases = {
        // The earlier members are decompressed ahead by then, and never written.
        {"refused member last", with({}, {zipFile("../kestrin", "new")}), zip::ErrorKind::Refused,
            "member \"../kestrin\" is refused"},
        // Every header is read before a refusal counts: the damage is reported.
        {"damaged header after a refused member", with({zipFile("kestrin", "new")}, {badName}),
            zip::ErrorKind::Corrupted, ""},
        {"nothing refused", with({zipFile("sub/kestrin", "fine")}, {}), std::nullopt, ""},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        fs::remove_all(target);
        testsupport::writeBinary(archive, makeZip(sample.members));
        std::vector<std::string> offered;
        zip::ExtractOptions options;
        // Gets the stored names and refuses by returning true. The count of names is compared in
        // the successful case, where it must be 41: one call for each member, with none skipped
        // and none repeated.
        options.refuse = [&](std::string_view name) {
            offered.emplace_back(name);
            return zip::overwritesProgram(name, "kestrin");
        };
        const auto result = extractAll(options);
        if (!sample.failure) {
            ASSERT_TRUE(result) << result.error().detail;
            EXPECT_EQ(readFile(target / "sub" / "kestrin"), "fine");
            EXPECT_EQ(readFile(target / "part" / "39"), parts.back().data);
            EXPECT_EQ(offered.size(), sample.members.size());
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, *sample.failure) << result.error().detail;
        if (!sample.detail.empty()) {
            EXPECT_EQ(result.error().detail, sample.detail);
        }
        // Not even the folder may exist, so the decision has to fall before the target is created,
        // not just before the first file.
        EXPECT_FALSE(fs::exists(target));
    }
}

// What an extraction left: its result and the whole target.
struct Outcome {
    bool succeeded = false;
    zip::ErrorKind kind = zip::ErrorKind::Other;
    std::string detail;
    std::map<std::string, std::string> target;

    bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this to print both sides when a comparison fails; without it an Outcome would
// appear as raw bytes. Contents are cut to 24 characters. The size counts the "file:" prefix too,
// so a file holding "small" shows as 10.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    out << (outcome.succeeded
            ? "success"
            : "failure " + std::to_string(static_cast<int>(outcome.kind)) + " " + outcome.detail)
        << ", target:";
    for (const auto& [name, content] : outcome.target)
        out << " " << name << "=" << content.substr(0, 24) << "(" << content.size() << ")";
    return out;
}

class ZipParallel : public ZipFiles {
protected:
    // Expects the archive to be written already and prepares the target afresh, so calls in a row
    // do not influence each other. Just the target itself is created for the existing files, so
    // their names must not lie in subfolders.
    Outcome run(const Way& way, const Sample& sample)
    {
        fs::remove_all(target);
        for (const auto& [name, content] : sample.existing) {
            fs::create_directories(target);
            testsupport::writeBinary(target / name, content);
        }
        zip::ExtractStats stats;
        const auto result = extractWith(way, archive, target, {}, &stats);
        if (way.threads > 1) {
            // A thread count above zero marks that the windowed extraction did the work, and the
            // sample says whether it should. Without this check, a way that fell back to the
            // single-threaded extraction would match the reference trivially and prove nothing.
            EXPECT_EQ(stats.threads > 0, sample.windowed) << "threads " << stats.threads;
        }
        Outcome outcome;
        outcome.succeeded = result.has_value();
        if (!result) {
            outcome.kind = result.error().kind;
            outcome.detail = result.error().detail;
        }
        // A target that does not exist and one that is empty both give an empty map, so comparing
        // outcomes does not tell them apart.
        if (fs::exists(target))
            outcome.target = tree(target);
        return outcome;
    }
};

TEST_F(ZipParallel, GivesTheSameTreeAndFailureAsTheSingleThreadedExtraction)
{
    std::vector<Way> ways = parallelWays;
    ways.push_back({"two threads", 2});
    ways.push_back({"three threads, bound of a few members", 3, 8000});
    ways.push_back({"eight threads, bound of one member", 8, 60'000});
    ways.push_back({"four threads, windows of two members", 4, 1 << 20, 2});
    ways.push_back({"two threads, windows of one member, bound of a few members", 2, 8000, 1});
    ways.push_back({"two writers, windows of one member, bound of a few members", 2, 8000, 1, true});
    ways.push_back({"eight writers, windows of three members", 8, 1 << 20, 3, true});
    ways.push_back({"two threads, every member in a file of its own", 2, 1 << 20, 0, false, 1});
    ways.push_back(
        {"three threads, files from 2,000 bytes, bound of a few members", 3, 8000, 1, false, 2000});
    ways.push_back({"eight writers, files from 2,000 bytes", 8, 1 << 20, 3, true, 2000});
    for (const Sample& sample : comparisonSet()) {
        SCOPED_TRACE(sample.what);
        testsupport::writeBinary(archive, sample.bytes);
        // The single-threaded run is the reference for this sample. It covers failures as well as
        // trees: the parallel ways must give the same kind and the same words.
        const Outcome expected = run(serial, sample);
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            EXPECT_EQ(run(way, sample), expected);
        }
        auto rest = outside();
        rest.erase("target");
        // GoogleTest evaluates the streamed message just when the check fails, so begin() is not
        // dereferenced on an empty map.
        EXPECT_TRUE(rest.empty()) << "written outside the target: " << rest.begin()->first;
    }
}

// The guard sees every name, window after window of the directory, before the first member
// is written; a damaged header in a later window stops the extraction just as early.
TEST_F(ZipParallel, GuardReadsEveryWindowBeforeAnythingIsWritten)
{
    std::vector<ZipMember> members;
    for (int i = 0; i < 30; ++i)
        members.push_back(zipFile("part/" + std::to_string(i), std::string(20'000, 'p'), ZipMethod::Deflate));
    ZipMember damaged = zipFile("bad\xFF", "x");
    damaged.utf8Name = true;
    struct Case {
        std::string what;
        // Positions count in the list as it grows, since the members are inserted one after
        // another. They are given in rising order, so each is also the final position.
        std::vector<std::pair<std::size_t, ZipMember>> inserted; // at their positions
        std::optional<zip::ErrorKind> failure;
    };
    // With windows of four, position 30 of 31 members falls into the eighth window (28 to 30). In
    // the second case the refused name at 1 is in the first window and the damaged header at 25 in
    // the seventh (24 to 27). Corrupted is expected, so a refusal found early must not end the
    // reading of the directory.
    const std::vector<Case> cases = {
        {"refused in the last window", {{30, zipFile("kestrin", "new")}}, zip::ErrorKind::Refused},
        {"damaged header in a later window", {{1, zipFile("./kestrin", "new")}, {25, damaged}},
            zip::ErrorKind::Corrupted},
        {"nothing refused", {{10, zipFile("sub/kestrin", "fine")}}, std::nullopt},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.what);
        auto archiveMembers = members;
        for (const auto& [at, member] : sample.inserted)
            archiveMembers.insert(archiveMembers.begin() + static_cast<std::ptrdiff_t>(at), member);
        testsupport::writeBinary(archive, makeZip(archiveMembers));
        fs::remove_all(target);
        std::vector<std::string> offered;
        zip::ExtractOptions options;
        options.refuse = [&](std::string_view name) {
            offered.emplace_back(name);
            return zip::overwritesProgram(name, "kestrin");
        };
        zip::ExtractStats stats;
        const auto result = extractWith(
            {"three threads, windows of four", 3, 1 << 20, 4}, archive, target, options, &stats);
        if (!sample.failure) {
            ASSERT_TRUE(result) << result.error().detail;
            EXPECT_GE(stats.threads, 1u);
            EXPECT_EQ(offered.size(), archiveMembers.size());
            EXPECT_EQ(readFile(target / "sub" / "kestrin"), "fine");
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, *sample.failure) << result.error().detail;
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(ZipParallel, CrcMismatchInTheMiddleLeavesExactlyTheEarlierMembers)
{
    // Summed over both ways and all positions of the bad member, because a single round may have
    // no use for a helper: with the first member bad, the extraction can end before one is needed.
    std::size_t helped = 0;
    std::size_t filed = 0;
    // A bound that sends members of 2,000 to 4,000 bytes to helpers: some members fail on the
    // lead, some on a helper; and the same with each member in a file of its own.
    const std::vector<Way> ways
        = {{"four threads", 4, 8000}, {"four threads, files of their own", 4, 8000, 0, false, 1}};
    for (const auto& way : ways) {
        for (const int bad : {0, 1, 29, 59}) {
            SCOPED_TRACE(way.name + ", bad member " + std::to_string(bad));
            testsupport::writeBinary(archive, numbered(60, ZipMethod::Deflate, bad));
            // An existing target takes files of their own from the first member on.
            fs::remove_all(target);
            fs::create_directories(target);
            zip::ExtractStats stats;
            const auto result = extractWith(way, archive, target, {}, &stats);
            helped += stats.helped;
            filed += stats.filed;
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, zip::ErrorKind::Corrupted) << result.error().detail;
            EXPECT_NE(result.error().detail.find("\"part/" + std::to_string(bad) + "\""), std::string::npos)
                << result.error().detail;
            // Members are checked on both sides of the bad one, which is itself left out. Sizes
            // grow by 97 bytes, so member 29 has 1000 + 97 * 29 = 3,813 bytes and a mix-up between
            // neighbours would show.
            for (int i = 0; i < 60; ++i) {
                const fs::path file = target / "part" / std::to_string(i);
                if (i < bad) {
                    EXPECT_EQ(readFile(file).size(), 1000u + 97u * static_cast<unsigned>(i)) << i;
                } else if (i > bad) {
                    EXPECT_FALSE(fs::exists(file)) << i;
                }
            }
            EXPECT_EQ(outside(), onlyTarget);
        }
    }
    EXPECT_GT(helped, 0u);
    // The equality works both ways: where unnamed files can be made some members must have used
    // them, and elsewhere the count must be zero.
    EXPECT_EQ(filed > 0, takesUnnamedFiles(root));
}

TEST_F(ZipParallel, BytesDecompressedAheadStayWithinTheBound)
{
    const std::string data = sampleData();
    std::vector<ZipMember> members;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 120; ++i) {
        // Members of 10 to 110 KB, and every 40th one larger than the bound.
        const std::size_t size
            = i % 40 == 39 ? 300'000 : 10'000 + static_cast<std::size_t>(i) * 7919 % 100'000;
        const std::string content = data.substr(static_cast<std::size_t>(i) * 5000 % 900'000, size);
        members.push_back(
            zipFile("m" + std::to_string(i), content, i % 2 ? ZipMethod::Deflate : ZipMethod::Lzma));
        expected["m" + std::to_string(i)] = "file:" + content;
    }
    testsupport::writeBinary(archive, makeZip(members));
    for (const std::uint64_t bound : {60'000ull, 128'000ull, 250'000ull}) {
        SCOPED_TRACE(bound);
        fs::remove_all(target);
        zip::ExtractStats stats;
        const auto result = extractWith({"four threads", 4, bound}, archive, target, {}, &stats);
        ASSERT_TRUE(result) << result.error().detail;
        EXPECT_EQ(tree(target), expected);
        EXPECT_GT(stats.threads, 1u);
        EXPECT_LE(stats.threads, 4u);
        EXPECT_GT(stats.helped, 0u);
        EXPECT_GT(stats.peakInFlight, 0u);
        // The bound holds although some members are larger than it by themselves, so such a member
        // must not be counted as decompressed ahead. The checks above it make sure that helpers
        // were at work; otherwise a peak of zero would satisfy this one.
        EXPECT_LE(stats.peakInFlight, bound);
    }
}

TEST_F(ZipParallel, CancellationStopsBeforeTheNextMember)
{
    testsupport::writeBinary(archive, numbered(60, ZipMethod::Deflate));
    for (const Way& way :
        {Way{"four threads", 4}, Way{"four threads, files of their own", 4, 1 << 20, 0, false, 1}}) {
        SCOPED_TRACE(way.name);
        fs::remove_all(target);
        // Cancelled as soon as member 10 is on disk; members decompressed ahead are dropped.
        zip::ExtractOptions options;
        options.cancelled = [&] { return fs::exists(target / "part" / "10"); };
        const auto result = extractWith(way, archive, target, options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
        EXPECT_EQ(result.error().detail, "extraction cancelled");
        // Exactly members 0 to 10 may exist. The question must therefore be asked between landing
        // one member and landing the next, even when later members are already decompressed or
        // written into files without a name.
        for (int i = 0; i < 60; ++i)
            EXPECT_EQ(fs::exists(target / "part" / std::to_string(i)), i <= 10) << i;
        EXPECT_EQ(outside(), onlyTarget);
    }
}

// A member written ahead into a file of its own lands as the single-threaded extraction writes
// it: linked in place where nothing stands, and otherwise written into what stands there, an
// existing file keeping its identity (a hard link to it sees the new data) and a link replaced,
// never followed. Modes, folders and the tree are the same.
TEST_F(ZipParallel, MembersInFilesOfTheirOwnLandAsTheSingleThreadedExtractionWritesThem)
{
    const std::string data = sampleData();
    // Parts start at different offsets, so two members that got each other's data would not
    // compare equal.
    const auto part = [&](std::size_t at, std::size_t size) { return data.substr(at, size); };
    ZipMember executable = zipFile("bin/tool", part(5000, 150'000), ZipMethod::Deflate);
    executable.mode = 0755;
    testsupport::writeBinary(archive,
        makeZip({zipFile("a/b/first", part(0, 200'000), ZipMethod::Deflate), zipFile("small", "small"),
            zipFile("old", part(1000, 180'000), ZipMethod::Stored),
            zipFile("pointer", part(2000, 170'000), ZipMethod::Lzma), executable,
            zipFile("a/b/first", part(3000, 160'000), ZipMethod::Bzip2)}));
    // Five of the six members reach 100,000 bytes and "small" does not, which gives the 5 expected
    // in stats.filed. Together they hold 860,005 bytes, under the bound of 1,048,576.
    const Way files{"three threads, files from 100,000 bytes", 3, 1 << 20, 0, false, 100'000};
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const Way& way : {serial, files}) {
        SCOPED_TRACE(way.name);
        fs::remove_all(target);
        fs::remove_all(root / "elsewhere");
        fs::remove_all(root / "hard link");
        fs::create_directories(target);
        testsupport::writeBinary(target / "old", "old content");
        // The hard link shares the file's identity with "old". If the extraction replaced "old" by
        // a new file, the name outside the target would keep the old content; it sees the new data
        // just when the existing file is written in place.
        fs::create_hard_link(target / "old", root / "hard link");
        testsupport::writeBinary(root / "elsewhere", "not to be written");
        fs::create_symlink(root / "elsewhere", target / "pointer");
        zip::ExtractStats stats;
        const auto result = extractWith(way, archive, target, {}, &stats);
        ASSERT_TRUE(result) << result.error().detail;
        if (way.threads > 1) {
            EXPECT_EQ(stats.filed, takesUnnamedFiles(root) ? 5u : 0u);
        }
        EXPECT_EQ(readFile(root / "hard link"), part(1000, 180'000));
        EXPECT_EQ(readFile(root / "elsewhere"), "not to be written");
        EXPECT_FALSE(fs::is_symlink(target / "pointer"));
        EXPECT_EQ(readFile(target / "a/b/first"), part(3000, 160'000));
        const auto mode = [&](const std::string& name) {
            struct stat status {};
            EXPECT_EQ(::lstat((target / name).c_str(), &status), 0) << name;
            // The bits are printed in decimal, so 0644 reads as 420. That is enough here, as the
            // text is just compared between the two ways.
            return std::to_string(status.st_mode & 07777);
        };
        auto entries = tree(target);
        for (const std::string name : {"a/b/first", "small", "old", "pointer", "bin/tool"})
            entries[name] += " mode " + mode(name);
        // Kept under the way's name for the comparison after the loop, so the two ways need
        // different names.
        trees[way.name] = std::move(entries);
        EXPECT_EQ(outside(),
            (std::map<std::string, std::string>{{"elsewhere", "file:not to be written"},
                {"hard link", "file:" + part(1000, 180'000)}, {"target", "folder"}}));
    }
    EXPECT_EQ(trees[files.name], trees[serial.name]);
}

// A write that fails in a file of its own (the file size limit, as a full disk fails) fails the
// extraction at the same member, with the same error and tree, as the single-threaded one.
TEST_F(ZipParallel, WriteThatFailsInAFileOfItsOwnFailsAsTheSingleThreadedExtraction)
{
    const std::string data = sampleData();
    std::vector<ZipMember> members;
    for (int i = 0; i < 12; ++i) {
        // Members of 20,000 bytes, and the 5th and 9th of 300,000: over the limit below.
        const std::size_t size = i == 5 || i == 9 ? 300'000 : 20'000;
        members.push_back(
            zipFile("part/" + std::to_string(i), data.substr(static_cast<std::size_t>(i) * 1000, size),
                i % 2 ? ZipMethod::Deflate : ZipMethod::Stored));
    }
    testsupport::writeBinary(archive, makeZip(members));
    // The file size limit applies to a whole process, so it is set in a child and the other tests
    // are not touched by it. The child must leave through _exit: returning would run the fixture's
    // cleanup on the scratch folder a second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Assertions made here would be recorded in the child's copy of GoogleTest and be lost with
    // it. The child therefore compares by hand, prints what differs and reports through its exit
    // status. SIGXFSZ is ignored because its default action ends the process; ignored, the write
    // fails with "File too large" instead.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100'000, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::optional<Outcome> expected;
        for (const Way& way : {serial, Way{"two threads, files from 1 byte", 2, 1 << 20, 0, false, 1},
                 Way{"four threads, files from 100,000 bytes", 4, 1 << 20, 0, false, 100'000}}) {
            fs::remove_all(target);
            fs::create_directories(target);
            zip::ExtractStats stats;
            const auto result = extractWith(way, archive, target, {}, &stats);
            Outcome outcome;
            outcome.succeeded = result.has_value();
            if (!result) {
                outcome.kind = result.error().kind;
                outcome.detail = result.error().detail;
            }
            outcome.target = tree(target);
            // The first way, the single-threaded one, has no reference yet and is held to a fixed
            // message. That pins the failure to member 5, so later ways cannot agree on a wrong
            // outcome. Member 9 is too large as well but must not be the one reported.
            const bool asExpected = expected
                ? outcome == *expected
                : !outcome.succeeded && outcome.detail == "cannot write member \"part/5\": File too large";
            // In the way with four threads just members 5 and 9 reach 100,000 bytes, and neither
            // fits under the limit. The count of filed members must therefore include those whose
            // write fails.
            if (!asExpected || (way.threads > 1 && (stats.filed > 0) != takesUnnamedFiles(root))) {
                std::ostringstream text;
                text << way.name << ": " << outcome << " (" << stats.filed << " members in files)\n";
                std::fputs(text.str().c_str(), stderr);
                ::_exit(1);
            }
            expected = outcome;
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Both parts are needed: a child ended by a signal has no exit status, and the first part
    // turns that into a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(ZipParallel, DefaultThreadCountChoosesTheWay)
{
    testsupport::writeBinary(archive, numbered(20, ZipMethod::Deflate));
    for (const unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(threads);
        // The options below leave threads out, so this default decides. For the same reason the
        // test calls zip::extractAll directly, since extractWith would set a number of its own.
        zip::setDefaultThreads(threads);
        fs::remove_all(target);
        zip::ExtractStats stats;
        ASSERT_TRUE(zip::extractAll(
            archive, target, {.cancelled = {}, .aheadLimit = 8000, .refuse = {}, .commitLast = {}}, &stats));
        // One thread means the single-threaded extraction; more, a lead and helpers as needed.
        if (threads == 1) {
            EXPECT_EQ(stats.threads, 0u);
        } else {
            EXPECT_GE(stats.threads, 1u);
            EXPECT_LE(stats.threads, threads);
        }
    }
    // Zero gives the choice back to the library. This undoes the setting for later tests in the
    // same process, and the checks after it hold the library's own choice to between 1 and 8.
    zip::setDefaultThreads(0);
    EXPECT_GE(zip::defaultThreads(), 1u);
    EXPECT_LE(zip::defaultThreads(), 8u);
}

TEST(ZipNames, CleanMemberName)
{
    // A drive counts just at the start, as one letter and a colon that end the first part: "C:"
    // cleans to nothing, while "C:x", "x/C:/y" and "1:/x" stay. Backslashes are ordinary
    // characters here, and "..." is a name like any other. An empty result means that nothing is
    // left to write.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x", "x"},
        {"../x", "x"},
        {"/x", "x"},
        {"C:/x", "x"},
        {"c:/x", "x"},
        {"a//b", "a/b"},
        {"./x", "x"},
        {"a/../b", "a/b"},
        {"../", ""},
        {"", ""},
        {"/", ""},
        {"..", ""},
        {"./../.", ""},
        {"a/b/", "a/b"},
        {"C:", ""},
        {"C:x", "C:x"},
        {"x/C:/y", "x/C:/y"},
        {"a\\b", "a\\b"},
        {"..\\x", "..\\x"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"//server/share/x", "server/share/x"},
        {"1:/x", "1:/x"},
    };
    for (const auto& [name, clean] : cases)
        EXPECT_EQ(zip::cleanMemberName(name), clean) << "name: " << name;
}

TEST(ZipNames, OverwritesProgram)
{
    // The comparison is made on the cleaned name, so "kestrin/" counts although it names a folder.
    // It wants the whole path, exactly: "sub/kestrin" and "kestrin/x" lie elsewhere, and "Kestrin"
    // differs in case.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"kestrin", true},
        {"./kestrin", true},
        {"/kestrin", true},
        {"../kestrin", true},
        {"C:/kestrin", true},
        {".//kestrin", true},
        {"sub/kestrin", false},
        {"Kestrin", false},
        {"kestrin.exe", false},
        {"kestrin/", true},
        {"kestrin/x", false},
        {"", false},
    };
    for (const auto& [name, overwrites] : cases)
        EXPECT_EQ(zip::overwritesProgram(name, "kestrin"), overwrites) << "name: " << name;
    // Both sides come to an empty name here, which a bare comparison would take for a match. An
    // empty program name must match nothing.
    EXPECT_FALSE(zip::overwritesProgram("./", ""));
}

} // namespace
