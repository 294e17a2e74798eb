#include "zip/zip.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <locale.h>
#include <map>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::makeZip;
using testsupport::zipFile;
using testsupport::zipFolder;
using testsupport::ZipLayout;
using testsupport::ZipMember;
using testsupport::ZipMethod;
using testsupport::zipSymlink;

namespace {

// Every entry below `root`: "file:<content>", "folder" or "link", by relative path.
std::map<std::string, std::string> tree(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            entries[name] = "link";
        } else if (entry.is_directory()) {
            entries[name] = "folder";
        } else {
            std::ifstream file(entry.path(), std::ios::binary);
            entries[name] = "file:" + std::string(std::istreambuf_iterator<char>(file), {});
        }
    }
    return entries;
}

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Compressible text and random bytes, past the extractor's 1 MiB buffer.
std::string sampleData()
{
    std::mt19937 random(12345);
    std::string data;
    while (data.size() < (1 << 20) + 300'000) {
        data += "line " + std::to_string(data.size()) + " of a game file\n";
        for (int i = 0; i < 64; ++i)
            data += static_cast<char>(random() & 0xFF);
    }
    return data;
}

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kestrin-zip-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        archive = root / "archive.zip";
        target = root / "target";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, ignored);
        fs::permissions(archive, fs::perms::owner_all, ignored);
        fs::permissions(target, fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }

    std::expected<void, zip::Error> extract(const std::string& bytes)
    {
        testsupport::writeBinary(archive, bytes);
        return zip::extractAll(archive, target);
    }

    // Everything in the scratch folder apart from the archive and the target's content.
    std::map<std::string, std::string> outside()
    {
        auto entries = tree(root);
        std::erase_if(entries, [](const auto& entry) {
            return entry.first == "archive.zip" || entry.first.starts_with("target/");
        });
        return entries;
    }

    fs::path root;
    fs::path archive;
    fs::path target;
};

const std::map<std::string, std::string> onlyTarget = {{"target", "folder"}};

TEST_F(ZipTest, EveryMethodExtractsTheExactBytes)
{
    const std::string data = sampleData();
    for (const bool zip64 : {false, true}) {
        for (const ZipMethod method :
            {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma}) {
            SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)) + (zip64 ? ", zip64" : ""));
            fs::remove_all(target);
            const auto result = extract(
                makeZip({zipFile("big.bin", data, method), zipFile("dir/small.txt", "small", method),
                            zipFile("empty", "", method)},
                    ZipLayout{.zip64 = zip64}));
            ASSERT_TRUE(result) << result.error().detail;
            EXPECT_EQ(readFile(target / "big.bin"), data);
            EXPECT_EQ(tree(target),
                (std::map<std::string, std::string>{{"big.bin", "file:" + data}, {"dir", "folder"},
                    {"dir/small.txt", "file:small"}, {"empty", "file:"}}));
        }
    }
}

TEST_F(ZipTest, FolderMembersAndFoldersOnTheWayAreCreated)
{
    const auto result
        = extract(makeZip({zipFolder("a/"), zipFolder("a/b/"), zipFile("c/d/e.txt", "e"), zipFolder("c/")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(tree(target),
        (std::map<std::string, std::string>{{"a", "folder"}, {"a/b", "folder"}, {"c", "folder"},
            {"c/d", "folder"}, {"c/d/e.txt", "file:e"}}));
}

TEST_F(ZipTest, EmptyArchiveWritesNothing)
{
    const auto result = extract(makeZip({}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(zip::memberNames(archive).value(), std::vector<std::string>{});
}

TEST_F(ZipTest, TraversalNamesLandInsideTheTarget)
{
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
        EXPECT_EQ(readFile(target / landing), "content of " + name);
        EXPECT_EQ(outside(), onlyTarget);
    }
}

TEST_F(ZipTest, BackslashNamesStayInsideTheTarget)
{
    // libarchive turns the backslashes of a name without "/" into folder separators.
    const auto result
        = extract(makeZip({zipFile("..\\..\\x", "1"), zipFile("C:\\y", "2"), zipFile("d/..\\z", "3")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(outside(), onlyTarget);
    EXPECT_EQ(tree(target),
        (std::map<std::string, std::string>{
            {"x", "file:1"}, {"y", "file:2"}, {"d", "folder"}, {"d/..\\z", "file:3"}}));
}

TEST_F(ZipTest, MembersThatCleanToNothingAreSkipped)
{
    const auto result
        = extract(makeZip({zipFile("../", "x"), zipFolder("./"), zipFile("/", "y"), zipFile("k", "k")}));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"k", "file:k"}}));
    EXPECT_EQ(outside(), onlyTarget);
}

TEST_F(ZipTest, SymlinkMemberBecomesARegularFileHoldingItsTarget)
{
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

TEST_F(ZipTest, LaterDuplicateWinsAndExistingFilesAreOverwritten)
{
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

TEST_F(ZipTest, ExistingLinksInTheTargetAreNeverFollowed)
{
    fs::create_directories(target);
    fs::create_directories(root / "elsewhere");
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

TEST_F(ZipTest, CrcMismatchKeepsEarlierMembersAndStops)
{
    for (const ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Lzma}) {
        SCOPED_TRACE(static_cast<int>(method));
        fs::remove_all(target);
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

TEST_F(ZipTest, DamagedArchivesAreCorrupted)
{
    const std::string data = sampleData();
    const std::vector<ZipMember> members
        = {zipFile("a", data.substr(0, 5000), ZipMethod::Deflate), zipFile("b", data.substr(5000, 4000))};
    const std::string good = makeZip(members);
    const auto garbled = [&](std::size_t at, std::size_t count) {
        std::string bytes = good;
        for (std::size_t i = at; i < at + count; ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
        return bytes;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"text file", "This is not an archive.\nJust text.\n"},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"truncated in the middle", good.substr(0, good.size() / 2)},
        {"no central directory", makeZip(members, ZipLayout{.omitCentralDirectory = true})},
        {"central directory cut", makeZip(members, ZipLayout{.cutCentralDirectory = true})},
        {"garbage in compressed data", garbled(40, 8)},
        {"garbage over a local header", garbled(0, 4)},
        {"garbage over the end record", garbled(good.size() - 22, 4)},
        {"garbage only", data.substr(100, 20000)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(target);
        const auto result = extract(bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Corrupted) << result.error().detail;
        EXPECT_EQ(result.error().detail.find('\n'), std::string::npos);
    }
}

TEST_F(ZipTest, MissingArchiveIsMissing)
{
    const auto names = zip::memberNames(archive);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, zip::ErrorKind::Missing);
    const auto result = zip::extractAll(archive, target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Missing);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ZipTest, UnreadableArchiveIsPermissionDenied)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    testsupport::writeBinary(archive, makeZip({zipFile("a", "a")}));
    fs::permissions(archive, fs::perms::none);
    const auto names = zip::memberNames(archive);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, zip::ErrorKind::PermissionDenied);
}

TEST_F(ZipTest, ReadOnlyTargetIsPermissionDenied)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    fs::create_directories(target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
    for (const std::string name : {"file", "folder/file"}) {
        SCOPED_TRACE(name);
        const auto result = extract(makeZip({zipFile(name, "x")}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::PermissionDenied) << result.error().detail;
    }
}

TEST_F(ZipTest, FilesAndFoldersInEachOthersWay)
{
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::vector<ZipMember> members;
    };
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
        c.prepare();
        const auto result = extract(makeZip(c.members));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
        EXPECT_NE(result.error().detail.find("member"), std::string::npos) << result.error().detail;
    }
}

TEST_F(ZipTest, RunningProgramIsBusy)
{
    // Overwriting a program that runs fails with "text file busy", even for root.
    fs::create_directories(target);
    fs::copy_file("/bin/sleep", target / "game");
    const std::string program = (target / "game").string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const auto result = extract(makeZip({zipFile("game", "new game")}));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
    EXPECT_NE(result.error().detail.find("\"game\""), std::string::npos) << result.error().detail;
}

TEST_F(ZipTest, EncryptedOrUnknownMethodIsOther)
{
    ZipMember encrypted = zipFile("secret", "0123456789abcdef0123456789");
    encrypted.encrypted = true;
    ZipMember unknown = zipFile("odd", "data");
    unknown.methodNumber = 77;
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

TEST_F(ZipTest, MemberNamesKeepOrderAndStoredBytes)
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
    EXPECT_EQ(*names, expected);
    EXPECT_EQ(uselocale(locale_t{}), LC_GLOBAL_LOCALE);

    const auto result = zip::extractAll(archive, target);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(readFile(target / "\xC3\xA9t\xC3\xA9.txt"), "1");
    EXPECT_EQ(readFile(target / "caf\x82.txt"), "2");
    EXPECT_TRUE(fs::is_directory(target / "\xE6\x97\xA5\xE6\x9C\xAC"));
}

TEST_F(ZipTest, NameFlaggedUtf8ButInvalidIsReportedNotLost)
{
    ZipMember bad = zipFile("bad\xFF\xFE", "x");
    bad.utf8Name = true;
    testsupport::writeBinary(archive, makeZip({zipFile("ok", "ok"), bad}));
    const auto names = zip::memberNames(archive);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, zip::ErrorKind::Corrupted);
    EXPECT_NE(names.error().detail.find("#2"), std::string::npos) << names.error().detail;
}

TEST_F(ZipTest, CancellationStopsBetweenMembers)
{
    testsupport::writeBinary(archive, makeZip({zipFile("1", "1"), zipFile("2", "2")}));
    // Cancelled as soon as the first member's data is on disk.
    const zip::ExtractOptions options{[&] { return readFile(target / "1") == "1"; }};
    const auto result = zip::extractAll(archive, target, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, zip::ErrorKind::Other);
    EXPECT_EQ(readFile(target / "1"), "1");
    EXPECT_FALSE(fs::exists(target / "2"));
}

TEST(ZipNames, CleanMemberName)
{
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
    EXPECT_FALSE(zip::overwritesProgram("./", ""));
}

} // namespace
