#include "fs/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
protected:
    testsupport::TempFolder scratch{"files"};
    fs::path root = scratch.path;
};

TEST_F(FilesTest, ExistsCountsAnythingOfThatName)
{
    ASSERT_TRUE(files::writeAll(root / "file", "x"));
    fs::create_directory(root / "folder");
    fs::create_symlink(root / "nowhere", root / "dangling");
    EXPECT_TRUE(files::exists(root / "file"));
    EXPECT_TRUE(files::exists(root / "folder"));
    EXPECT_TRUE(files::exists(root / "dangling"));
    EXPECT_FALSE(files::exists(root / "nowhere"));
    EXPECT_FALSE(files::exists(root / "file" / "below"));
}

TEST_F(FilesTest, FreeSpaceOfAnExistingVolume)
{
    const auto space = files::freeSpace(root);
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(*space, 0u);
    EXPECT_FALSE(files::freeSpace(root / "missing" / "folder").has_value());
}

TEST_F(FilesTest, WriteAllAndReadAllRoundTrip)
{
    std::string bytes;
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        bytes += static_cast<char>((i * 7) & 0xFF); // NULs and high bytes included
    const fs::path path = root / "data.bin";
    ASSERT_TRUE(files::writeAll(path, bytes));
    EXPECT_EQ(files::readAll(path).value(), bytes);

    // A shorter write replaces the whole content.
    ASSERT_TRUE(files::writeAll(path, "short"));
    EXPECT_EQ(files::readAll(path).value(), "short");
    ASSERT_TRUE(files::writeAll(path, ""));
    EXPECT_EQ(files::readAll(path).value(), "");
}

TEST_F(FilesTest, ReadAllFailures)
{
    const auto missing = files::readAll(root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, files::ReadError::Missing);
    EXPECT_NE(missing.error().detail.find((root / "missing").string()), std::string::npos);

    const auto folder = files::readAll(root);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, files::ReadError::NotReadable);

    if (geteuid() != 0) {
        ASSERT_TRUE(files::writeAll(root / "secret", "x"));
        fs::permissions(root / "secret", fs::perms::none);
        const auto refused = files::readAll(root / "secret");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, files::ReadError::NotReadable);
    }
}

TEST_F(FilesTest, WriteAllIntoAMissingFolderNamesThePath)
{
    const auto result = files::writeAll(root / "missing" / "file", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Cannot write " + (root / "missing" / "file").string() + ": No such file or directory");
}

TEST_F(FilesTest, RemoveFile)
{
    ASSERT_TRUE(files::writeAll(root / "file", "x"));
    ASSERT_TRUE(files::removeFile(root / "file"));
    EXPECT_FALSE(files::exists(root / "file"));
    EXPECT_FALSE(files::removeFile(root / "file"));
    fs::create_directory(root / "folder");
    EXPECT_FALSE(files::removeFile(root / "folder"));
    EXPECT_TRUE(fs::is_directory(root / "folder"));
}

TEST_F(FilesTest, RemoveTreeNeverFollowsLinks)
{
    fs::create_directories(root / "outside");
    ASSERT_TRUE(files::writeAll(root / "outside" / "keep", "keep"));
    fs::create_directories(root / "tree" / "a" / "b");
    ASSERT_TRUE(files::writeAll(root / "tree" / "a" / "b" / "file", "x"));
    fs::create_directory_symlink(root / "outside", root / "tree" / "a" / "link");

    ASSERT_TRUE(files::removeTree(root / "tree"));
    EXPECT_FALSE(files::exists(root / "tree"));
    EXPECT_EQ(files::readAll(root / "outside" / "keep").value(), "keep");
    EXPECT_TRUE(files::removeTree(root / "tree")); // nothing left to remove

    ASSERT_TRUE(files::writeAll(root / "single", "x"));
    ASSERT_TRUE(files::removeTree(root / "single"));
    EXPECT_FALSE(files::exists(root / "single"));
}

TEST_F(FilesTest, MakeFolder)
{
    ASSERT_TRUE(files::makeFolder(root / "new"));
    EXPECT_TRUE(fs::is_directory(root / "new"));
    EXPECT_TRUE(files::makeFolder(root / "new"));

    ASSERT_TRUE(files::writeAll(root / "file", "x"));
    const auto overFile = files::makeFolder(root / "file");
    ASSERT_FALSE(overFile);
    EXPECT_NE(overFile.error().find((root / "file").string()), std::string::npos);

    EXPECT_FALSE(files::makeFolder(root / "missing" / "child"));
}

TEST(FilesText, IsUtf8)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ASCII", true},
        {"\xC3\xA9t\xC3\xA9", true}, // été
        {"\xE2\x82\xAC", true},      // U+20AC
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
        {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},      // U+E000, just above them
        {std::string("nul\0inside", 10), true},
        {"\x80", false},             // continuation without a lead
        {"\xC3", false},             // cut short
        {"\xE2\x82", false},         // cut short
        {"\xC3\x28", false},         // bad continuation
        {"\xC0\xAF", false},         // overlong "/"
        {"\xC1\xBF", false},         // overlong
        {"\xE0\x80\xAF", false},     // overlong
        {"\xF0\x80\x80\xAF", false}, // overlong
        {"\xED\xA0\x80", false},     // U+D800, a surrogate
        {"\xED\xBF\xBF", false},     // U+DFFF, a surrogate
        {"\xF4\x90\x80\x80", false}, // U+110000
        {"\xF5\x80\x80\x80", false}, // lead beyond U+10FFFF
        {"\xFE", false},
        {"\xFF", false},
        {"ok\xC3\xA9ok\xFF", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(files::isUtf8(text), valid) << testing::PrintToString(text);
}

} // namespace

TEST(FilesMode, ExecuteBitsGoWhereTheMaskLeavesReadBits)
{
    struct Case {
        mode_t mask, plain, executable;
    };
    const std::vector<Case> cases = {
        {0022, 0644, 0755},
        {0002, 0664, 0775},
        {0077, 0600, 0700},
        {0027, 0640, 0750},
        {0000, 0666, 0777},
        {0011, 0666, 0777}, // execute bits the umask would take are given all the same
        {0044, 0622, 0722}, // no execute bit where nobody may read
        {0777, 0000, 0000},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(files::fileMode(false, each.mask), each.plain) << std::oct << each.mask;
        EXPECT_EQ(files::fileMode(true, each.mask), each.executable) << std::oct << each.mask;
    }
}

TEST(FilesMode, CreationMaskIsTheProcesssUmaskLeftUnchanged)
{
    const mode_t mask = ::umask(0027);
    ::umask(mask);
    EXPECT_EQ(files::creationMask(), mask);
    const mode_t after = ::umask(mask);
    EXPECT_EQ(after, mask);
}
