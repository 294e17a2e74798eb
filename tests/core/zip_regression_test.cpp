// Archives that fuzzing of the extraction found faults with, kept as tests. Run them under the
// sanitizer pass of scripts/test too: some faults show only there.
#include "zip/zip.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using testsupport::makeZip;
using testsupport::zipFile;

class ZipRegression : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kestrin-zip-regression-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string read(const fs::path& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    fs::path folder;
};

// A member whose file stands where a later member needs a folder: the decompressing worker
// copied from libarchive's null block of length 0 (undefined behaviour that UBSan reports).
TEST_F(ZipRegression, FileWhereALaterMemberNeedsAFolder)
{
    testsupport::writeBinary(folder / "archive.zip", makeZip({zipFile("a", "file"), zipFile("a/b", "x")}));
    const auto extracted = zip::extractAll(folder / "archive.zip", folder / "target");
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, zip::ErrorKind::Other) << extracted.error().detail;
    EXPECT_EQ(read(folder / "target" / "a"), "file");
}

// The same kind of archive as the fuzzer's seed made it (by another ZIP writer), byte for byte.
TEST_F(ZipRegression, FuzzerSeedFileThenFolder)
{
    const unsigned char bytes[] = {
        0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x10, 0x36, 0x9f, 0x8c,
        0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61, 0x66, 0x69, 0x6c, 0x65, 0x50,
        0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x83, 0x16, 0xdc, 0x8c, 0x01,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x2f, 0x62, 0x78, 0x50, 0x4b, 0x01,
        0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x10, 0x36, 0x9f, 0x8c, 0x04,
        0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x61, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x83, 0x16, 0xdc, 0x8c, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x23, 0x00, 0x00, 0x00,
        0x61, 0x2f, 0x62, 0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x60, 0x00, 0x00,
        0x00, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00};
    testsupport::writeBinary(folder / "archive.zip", std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
    const auto extracted = zip::extractAll(folder / "archive.zip", folder / "target");
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, zip::ErrorKind::Other) << extracted.error().detail;
    EXPECT_EQ(read(folder / "target" / "a"), "file");
}

// A member whose CRC-32 fails while the reader is still listing the members after it: the
// extraction returned while its lead thread still read the extraction's state from the stack
// (a use after scope that AddressSanitizer reports). Timing decides, so the archive goes through
// many times.
TEST_F(ZipRegression, FailureWhileTheMembersAfterItAreListed)
{
    auto damaged = zipFile("C:/z", "7");
    damaged.wrongCrc = true;
    testsupport::writeBinary(folder / "archive.zip",
                             makeZip({zipFile("../x", "1"), zipFile("/y", "2"), damaged, zipFile("a//b/./c", "3")}));
    for (int run = 0; run < 200; ++run) {
        const auto extracted = zip::extractAll(folder / "archive.zip", folder / "target");
        ASSERT_FALSE(extracted) << run;
        ASSERT_EQ(extracted.error().kind, zip::ErrorKind::Corrupted) << run << ": " << extracted.error().detail;
        EXPECT_EQ(read(folder / "target" / "x"), "1");
        EXPECT_EQ(read(folder / "target" / "y"), "2");
        EXPECT_FALSE(fs::exists(folder / "target" / "a")) << run;
    }
}

} // namespace
