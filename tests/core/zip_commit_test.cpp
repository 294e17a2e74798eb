// CTest labels: threads
// The version file is the record of a finished extraction (ExtractOptions::commitLast): an
// extraction ended at any point, killed or stopped by a write that fails, leaves the old one, and
// the same extraction run again completes the tree. What is not a file where a file goes fails at
// once, and a ring or a thread that cannot be had never ends the program.
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/commit.h"
#include "zip/extract_parallel.h"
#include "zip/ring.h"
#include "zip/writers.h"
#include "zip/zip.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::makeZip;
using testsupport::readFile;
using testsupport::tree;
using testsupport::zipFile;
using testsupport::ZipMember;
using testsupport::ZipMethod;

namespace {

// The archive of the interruption tests: twelve members, the version file sixth, as an archive
// whose members are stored by name may hold it.
constexpr std::size_t memberCount = 12;
constexpr std::size_t versionAt = 5;
const std::string oldVersion = "19\n";
const std::string newVersion = "20\n";

std::string memberName(std::size_t index)
{
    return index == versionAt ? "version" : "part/" + std::to_string(index);
}

// Text of a few KiB; every third member is large enough for a helper thread to take it.
std::string memberData(std::size_t index)
{
    if (index == versionAt)
        return newVersion;
    std::mt19937 random(static_cast<unsigned>(index));
    std::string data = "member " + std::to_string(index) + "\n";
    const std::size_t size = index % 3 == 0 ? 100'000 : 3'000;
    while (data.size() < size)
        data += static_cast<char>('a' + random() % 26);
    return data;
}

std::string interruptionArchive()
{
    std::vector<ZipMember> members;
    for (std::size_t index = 0; index < memberCount; ++index)
        members.push_back(zipFile(memberName(index), memberData(index), ZipMethod::Deflate));
    return makeZip(members);
}

// One way of extracting: the single-threaded extraction, or the parallel one with a number of
// threads, a bound on the bytes decompressed ahead and members in each window of the directory.
struct Way {
    std::string name;
    unsigned threads = 1;
    std::uint64_t aheadLimit = zip::ExtractOptions{}.aheadLimit;
    std::size_t window = 0; // 0: the default
    bool writers = false;   // small files written from several threads, whatever the archive
    // Members from this size on are written by their reading thread into a file of their own;
    // 0: the default.
    std::uint64_t filesFrom = 0;
};

const std::vector<Way> ways = {{"serial", 1}, {"two threads, windows of three members", 2, 1 << 20, 3},
    {"four threads, a bound of a few members", 4, 300'000},
    {"three writers, windows of three members", 3, 1 << 20, 3, true},
    // Four or more writers start each small file's write-back where each has a processor.
    {"four writers, windows of three members", 4, 1 << 20, 3, true},
    {"three threads, every member in a file of its own", 3, 1 << 20, 3, false, 1}};

std::expected<void, zip::Error> extractWith(
    const Way& way, const fs::path& archive, const fs::path& target, zip::ExtractOptions options)
{
    options.threads = way.threads;
    options.aheadLimit = way.aheadLimit;
    if (way.threads == 1)
        return zip::extractAllSerial(archive, target, options);
    zip::detail::setWindowMembers(way.window);
    zip::detail::setSpread(way.writers ? std::optional(true) : std::nullopt);
    zip::detail::setFilesFrom(way.filesFrom);
    auto result = zip::extractAll(archive, target, options);
    zip::detail::setFilesFrom(0);
    zip::detail::setSpread(std::nullopt);
    zip::detail::setWindowMembers(0);
    return result;
}

zip::ExtractOptions committingVersion()
{
    zip::ExtractOptions options;
    options.commitLast = "version";
    return options;
}

enum class Stop { Kill, FailingWrite, FolderInTheWay, NamedPipeInTheWay };

class ZipCommit : public ::testing::Test {
protected:
    void TearDown() override
    {
        zip::detail::setFlush(zip::detail::Flush::FileSystem);
        zip::detail::setResourcesLeft(zip::detail::unlimited, zip::detail::unlimited);
    }

    // The game folder of an older release: its version file and one of its files.
    void oldInstall()
    {
        fs::remove_all(target);
        fs::create_directories(target / "part");
        testsupport::writeBinary(target / "version", oldVersion);
        testsupport::writeBinary(target / "part/4", "old");
    }

    std::map<std::string, std::string> completeTree() const
    {
        std::map<std::string, std::string> entries{{"part", "folder"}};
        for (std::size_t index = 0; index < memberCount; ++index)
            entries[memberName(index)] = "file:" + memberData(index);
        return entries;
    }

    // Extracts in a child process that, as soon as member `index`'s file exists and before its
    // data is written, kills itself with SIGKILL, or limits the size of its files to one byte
    // so that the next write fails (EFBIG, as on a full disk).
    void stoppedInAChildAt(const Way& way, std::size_t index, Stop stop)
    {
        const fs::path stopAt = target / memberName(index);
        constexpr int failed = 3;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            zip::ExtractOptions options = committingVersion();
            options.cancelled = [&] {
                const rlimit oneByte{1, RLIM_INFINITY};
                if (stop == Stop::Kill && fs::exists(stopAt))
                    ::kill(::getpid(), SIGKILL);
                if (stop == Stop::FailingWrite && fs::exists(stopAt))
                    ::setrlimit(RLIMIT_FSIZE, &oneByte);
                return false;
            };
            const auto result = extractWith(way, archive, target, options);
            const bool tooLarge = !result && result.error().detail.ends_with("File too large");
            ::_exit(tooLarge ? failed : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (stop == Stop::Kill) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == failed) << "status " << status;
        }
    }

    // Extracts with a folder or a named pipe where member `index` must go, which the player then
    // clears away.
    void blockedAt(const Way& way, std::size_t index, Stop stop)
    {
        const fs::path stopAt = target / memberName(index);
        const bool folder = stop == Stop::FolderInTheWay;
        if (folder)
            fs::create_directories(stopAt);
        else
            ASSERT_EQ(::mkfifo(stopAt.c_str(), 0644), 0);
        const auto result = extractWith(way, archive, target, committingVersion());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
        const std::string name = "\"" + memberName(index) + "\"";
        EXPECT_EQ(result.error().detail,
            name + (folder ? " is a folder" : " is a named pipe") + " where member " + name
                + " needs a file");
        fs::remove(stopAt);
    }

    testsupport::TempFolder scratch{"zipcommit"};
    fs::path archive = scratch.path / "archive.zip";
    fs::path target = scratch.path / "target";
};

TEST_F(ZipCommit, InterruptedExtractionKeepsTheOldVersionAndTheNextRunCompletesTheTree)
{
    testsupport::writeBinary(archive, interruptionArchive());
    struct Point {
        std::string what;
        std::size_t stopsAt; // the member being written when the extraction ends
    };
    const std::vector<Point> points = {{"at the start", 0}, {"in the middle", 3},
        {"just after the version member", versionAt + 1}, {"at the end", memberCount - 1}};
    const std::vector<std::pair<std::string, Stop>> stops = {{"killed", Stop::Kill},
        {"a write that fails", Stop::FailingWrite}, {"a folder in the way", Stop::FolderInTheWay},
        {"a named pipe in the way", Stop::NamedPipeInTheWay}};
    for (const auto flush : {zip::detail::Flush::FileSystem, zip::detail::Flush::EachFile}) {
        zip::detail::setFlush(flush);
        SCOPED_TRACE(flush == zip::detail::Flush::FileSystem ? "syncfs" : "fdatasync per file");
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            for (const auto& [stopName, stop] : stops) {
                SCOPED_TRACE(stopName);
                for (const Point& point : points) {
                    SCOPED_TRACE(point.what);
                    // A writer thread writes the last member with no poll between its creation
                    // and its data, where this stop is made: nothing fails there.
                    if (way.writers && stop == Stop::FailingWrite && point.stopsAt == memberCount - 1)
                        continue;
                    // A member in a file of its own appears whole: the stop falls at the next
                    // poll, none after the last, and what was written ahead has no write left to
                    // fail (a file write that fails has a test of its own in zip_test).
                    if (way.filesFrom > 0
                        && (stop == Stop::FailingWrite
                            || (stop == Stop::Kill && point.stopsAt == memberCount - 1)))
                        continue;
                    oldInstall();
                    if (stop == Stop::Kill || stop == Stop::FailingWrite)
                        stoppedInAChildAt(way, point.stopsAt, stop);
                    else
                        blockedAt(way, point.stopsAt, stop);

                    // The members before the stop are written, none after it, and the version
                    // file is the old one.
                    EXPECT_EQ(readFile(target / "version"), oldVersion);
                    for (std::size_t index = 0; index < memberCount; ++index) {
                        if (index == versionAt || index == point.stopsAt)
                            continue;
                        const std::string before = index == 4 ? "old" : "";
                        EXPECT_EQ(readFile(target / memberName(index)),
                            index < point.stopsAt ? memberData(index) : before)
                            << index;
                    }

                    // The same extraction again: the version file changes only once it is done.
                    bool versionChanged = false;
                    zip::ExtractOptions options = committingVersion();
                    options.cancelled = [&] {
                        versionChanged = versionChanged || readFile(target / "version") != oldVersion;
                        return false;
                    };
                    const auto result = extractWith(way, archive, target, options);
                    ASSERT_TRUE(result) << result.error().detail;
                    EXPECT_FALSE(versionChanged);
                    EXPECT_EQ(tree(target), completeTree());
                }
            }
        }
    }
}

// Wherever the version member stands in the archive, the other members keep their order and the
// version file changes at the end; without a member to commit last, it is written in its turn.
TEST_F(ZipCommit, VersionFileChangesOnlyOnceEveryOtherMemberIsWritten)
{
    const ZipMember version = zipFile("version", newVersion);
    const ZipMember a = zipFile("a", std::string(90'000, 'a'), ZipMethod::Deflate);
    const ZipMember b = zipFile("sub/b", "b");
    struct Case {
        std::string what;
        std::vector<ZipMember> members;
        std::string commitLast;
        std::string finalVersion;
        bool changesBeforeTheEnd;
    };
    const std::vector<Case> cases = {
        {"first", {version, a, b}, "version", newVersion, false},
        {"in the middle", {a, version, b}, "version", newVersion, false},
        {"last", {a, b, version}, "version", newVersion, false},
        {"twice, the later under another spelling", {version, a, zipFile("./version", "21\n"), b}, "version",
            "21\n", false},
        {"in a folder", {a, zipFile("sub/version", newVersion), b}, "sub/version", oldVersion, false},
        {"absent", {a, b}, "version", oldVersion, false},
        {"named \"./version\" by the caller", {a, version, b}, "./version", newVersion, false},
        {"in the middle, nothing committed last", {a, version, b}, "", newVersion, true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            testsupport::writeBinary(archive, makeZip(c.members));
            fs::remove_all(target);
            fs::create_directories(target);
            testsupport::writeBinary(target / "version", oldVersion);
            bool versionChanged = false;
            bool bWritten = false; // "sub/b" comes after "a" whatever the version member's place
            zip::ExtractOptions options;
            options.commitLast = c.commitLast;
            options.cancelled = [&] {
                versionChanged = versionChanged || readFile(target / "version") != oldVersion;
                bWritten = bWritten || fs::exists(target / "sub/b");
                EXPECT_TRUE(!bWritten || readFile(target / "a") == a.data);
                return false;
            };
            const auto result = extractWith(way, archive, target, options);
            ASSERT_TRUE(result) << result.error().detail;
            EXPECT_EQ(versionChanged, c.changesBeforeTheEnd);
            std::map<std::string, std::string> expected = {{"a", "file:" + a.data}, {"sub", "folder"},
                {"sub/b", "file:b"}, {"version", "file:" + c.finalVersion}};
            if (c.what == "in a folder")
                expected["sub/version"] = "file:" + newVersion;
            EXPECT_EQ(tree(target), expected);
        }
    }
}

// A member stored under the version file's temporary name would become the version file: it fails
// the extraction wherever it stands, and the old version file stays.
TEST_F(ZipCommit, MemberOfTheTemporaryNameFails)
{
    const ZipMember version = zipFile("version", newVersion);
    const ZipMember impostor = zipFile(".version.kestrin-partial", "99\n");
    const ZipMember a = zipFile("a", "a");
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (const auto& members : {std::vector{impostor, a, version}, std::vector{a, version, impostor}}) {
            testsupport::writeBinary(archive, makeZip(members));
            fs::remove_all(target);
            fs::create_directories(target);
            testsupport::writeBinary(target / "version", oldVersion);
            zip::ExtractOptions options;
            options.commitLast = "version";
            const auto result = extractWith(way, archive, target, options);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, zip::ErrorKind::Other) << result.error().detail;
            EXPECT_EQ(readFile(target / "version"), oldVersion);
            EXPECT_FALSE(fs::exists(target / ".version.kestrin-partial"));
        }
    }
}

TEST_F(ZipCommit, WhatIsNotAFileWhereAFileGoesFailsAtOnce)
{
    testsupport::writeBinary(archive,
        makeZip(
            {zipFile("a", "a"), zipFile("version", newVersion), zipFile("part/1", std::string(5000, 'p'))}));
    enum class Thing { NamedPipe, Socket, Folder, Link };
    struct Case {
        std::string what;
        std::string at;
        Thing thing;
        std::string detail; // empty: the extraction succeeds
    };
    const std::vector<Case> cases = {
        {"a named pipe where a member goes", "part/1", Thing::NamedPipe,
            "\"part/1\" is a named pipe where member \"part/1\" needs a file"},
        {"a socket where a member goes", "part/1", Thing::Socket,
            "\"part/1\" is a socket where member \"part/1\" needs a file"},
        {"a named pipe where the version file goes", "version", Thing::NamedPipe,
            "\"version\" is a named pipe where member \"version\" needs a file"},
        {"a folder where the version file goes", "version", Thing::Folder,
            "\"version\" is a folder where member \"version\" needs a file"},
        {"a link where the version file goes", "version", Thing::Link, ""},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(target);
            fs::create_directories(target / "part");
            const fs::path at = target / c.at;
            switch (c.thing) {
            case Thing::NamedPipe:
                ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
                break;
            case Thing::Socket:
                ASSERT_TRUE(testsupport::makeSocket(at));
                break;
            case Thing::Folder:
                fs::create_directories(at / "inside");
                break;
            case Thing::Link:
                testsupport::writeBinary(scratch.path / "elsewhere", oldVersion);
                fs::create_symlink(scratch.path / "elsewhere", at);
                break;
            }
            const auto result = extractWith(way, archive, target, committingVersion());
            if (c.detail.empty()) {
                ASSERT_TRUE(result) << result.error().detail;
                // The link is replaced, never followed.
                EXPECT_EQ(tree(target).at("version"), "file:" + newVersion);
                EXPECT_EQ(readFile(scratch.path / "elsewhere"), oldVersion);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
            EXPECT_EQ(result.error().detail, c.detail);
            // What stood there is left as it was, and nothing else is left behind.
            struct stat status {};
            ASSERT_EQ(::lstat(at.c_str(), &status), 0);
            EXPECT_EQ(S_ISFIFO(status.st_mode), c.thing == Thing::NamedPipe);
            EXPECT_EQ(S_ISDIR(status.st_mode), c.thing == Thing::Folder);
            fs::remove_all(at);
            auto left = tree(target);
            EXPECT_EQ(left.erase("a"), 1u);
            left.erase("part");
            left.erase("version"); // the version member that was written last, when it was
            EXPECT_TRUE(left.empty()) << left.begin()->first;
        }
    }
}

// The flush before the commit reaches every file system that received a file; a flush that
// fails is told apart from a permission, and a folder flush that fails once the version file has
// its name fails nothing.
TEST_F(ZipCommit, EveryFileSystemWrittenIsFlushedBeforeTheCommit)
{
    testsupport::writeBinary(archive, makeZip({zipFile("a", "a"), zipFile("version", newVersion)}));
    struct Case {
        std::string what;
        zip::detail::FlushStep failAt;
        int error; // 0: no flush fails
        bool succeeds;
        std::string detail;
    };
    using Step = zip::detail::FlushStep;
    const std::vector<Case> cases = {
        {"every flush succeeds", Step::FileSystem, 0, true, ""},
        {"the file system's flush fails", Step::FileSystem, EROFS, false,
            "cannot flush the extracted files to the disk: Read-only file system"},
        {"the version file's folder flush fails", Step::CommittedFolder, EIO, true, ""},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            oldInstall();
            std::vector<std::pair<Step, std::string>> flushes; // with the version file at that moment
            zip::detail::setFlushHook([&](Step step, dev_t) {
                flushes.emplace_back(step, readFile(target / "version"));
                return step == c.failAt ? c.error : 0;
            });
            const auto result = extractWith(way, archive, target, committingVersion());
            zip::detail::setFlushHook({});
            ASSERT_EQ(static_cast<bool>(result), c.succeeds) << (result ? "" : result.error().detail);
            EXPECT_EQ(readFile(target / "version"), c.succeeds ? newVersion : oldVersion);
            if (!c.succeeds) {
                EXPECT_EQ(result.error().kind, zip::ErrorKind::NotOnDisk);
                EXPECT_EQ(result.error().detail, c.detail);
                EXPECT_FALSE(fs::exists(target / zip::temporaryName("version")));
            }
            ASSERT_FALSE(flushes.empty());
            EXPECT_EQ(flushes.front(), std::make_pair(Step::FileSystem, oldVersion));
            if (c.succeeds) {
                EXPECT_EQ(flushes.back(), std::make_pair(Step::CommittedFolder, newVersion));
            }
        }
    }
}

// Without a member committed last, an extraction asked to flush does so too (the channel folder's
// archives); one not asked flushes nothing.
TEST_F(ZipCommit, ExtractionAskedToFlushFlushesWithoutAMemberCommittedLast)
{
    testsupport::writeBinary(archive, makeZip({zipFile("a", "a"), zipFile("sub/b", "b")}));
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "asked" : "not asked");
        fs::remove_all(target);
        std::size_t flushes = 0;
        zip::detail::setFlushHook([&](zip::detail::FlushStep, dev_t) {
            ++flushes;
            return 0;
        });
        zip::ExtractOptions options;
        options.flush = flush;
        const auto result = zip::extractAll(archive, target, options);
        zip::detail::setFlushHook({});
        ASSERT_TRUE(result) << result.error().detail;
        EXPECT_EQ(flushes, flush ? 1u : 0u);
    }
}

// A folder of the target that is another mount (a tmpfs here, which needs the superuser) is
// flushed too, before the version file changes.
TEST_F(ZipCommit, FolderOnAnotherFileSystemIsFlushedBeforeTheCommit)
{
    oldInstall();
    const fs::path mounted = target / "saves";
    fs::create_directories(mounted);
    if (::geteuid() != 0 || ::mount("kestrin-test", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (it needs the superuser)";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    struct stat targetStatus {};
    struct stat mountedStatus {};
    ASSERT_EQ(::stat(target.c_str(), &targetStatus), 0);
    ASSERT_EQ(::stat(mounted.c_str(), &mountedStatus), 0);
    ASSERT_NE(targetStatus.st_dev, mountedStatus.st_dev);
    testsupport::writeBinary(archive,
        makeZip({zipFile("saves/slot1", "saved"), zipFile("version", newVersion), zipFile("a", "a")}));
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        testsupport::writeBinary(target / "version", oldVersion);
        std::map<dev_t, std::string> flushed; // each device with the version file when it was flushed
        zip::detail::setFlushHook([&](zip::detail::FlushStep step, dev_t device) {
            if (step == zip::detail::FlushStep::FileSystem)
                flushed[device] = readFile(target / "version");
            return 0;
        });
        const auto result = extractWith(way, archive, target, committingVersion());
        zip::detail::setFlushHook({});
        ASSERT_TRUE(result) << result.error().detail;
        EXPECT_EQ(flushed,
            (std::map<dev_t, std::string>{
                {targetStatus.st_dev, oldVersion}, {mountedStatus.st_dev, oldVersion}}));
        EXPECT_EQ(readFile(mounted / "slot1"), "saved");
        EXPECT_EQ(readFile(target / "version"), newVersion);
    }
}

// A ring or a thread refused by the system means fewer helpers, or the single-threaded
// extraction when the lead cannot have one; the tree is the same.
TEST_F(ZipCommit, RingsAndThreadsThatCannotBeHadMeanFewerHelpers)
{
    std::vector<ZipMember> members;
    for (int index = 0; index < 24; ++index)
        members.push_back(zipFile("part/" + std::to_string(index),
            std::string(100'000, static_cast<char>('a' + index)), ZipMethod::Deflate));
    testsupport::writeBinary(archive, makeZip(members));
    ASSERT_TRUE(zip::extractAllSerial(archive, target));
    const auto expected = tree(target);
    constexpr int unlimited = zip::detail::unlimited;
    struct Case {
        std::string what;
        int rings;
        int threads;
        unsigned threadsUsed; // threads that read the archive; 0: the single-threaded extraction
    };
    const std::vector<Case> cases = {
        {"no ring for the lead", 0, unlimited, 0},
        {"no thread for the lead", unlimited, 0, 0},
        {"a ring for the lead alone", 1, unlimited, 1},
        {"a thread for the lead alone", unlimited, 1, 1},
        {"one helper's ring", 2, unlimited, 2},
        {"one helper's thread", unlimited, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        zip::detail::setResourcesLeft(c.rings, c.threads);
        zip::ExtractOptions options;
        options.threads = 4;
        zip::ExtractStats stats;
        const auto result = zip::extractAll(archive, target, options, &stats);
        zip::detail::setResourcesLeft(unlimited, unlimited);
        ASSERT_TRUE(result) << result.error().detail;
        EXPECT_EQ(stats.threads, c.threadsUsed);
        EXPECT_EQ(tree(target), expected);
    }
}

} // namespace
