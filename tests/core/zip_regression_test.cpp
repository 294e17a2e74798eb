// Archives that fuzzing of the extraction found faults with, kept as tests. Run them under the
// sanitizer pass of scripts/test too: some faults show only there.
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/zip.h"
#include "zip_samples.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using testsupport::makeZip;
using testsupport::readFile;
using testsupport::zipFile;

class ZipRegression : public ::testing::Test {
protected:
    testsupport::TempFolder scratch{"zip-regression"};
    fs::path folder = scratch.path;
};

// A member whose file stands where a later member needs a folder: the decompressing worker
// copied from libarchive's null block of length 0 (undefined behaviour that UBSan reports).
TEST_F(ZipRegression, FileWhereALaterMemberNeedsAFolder)
{
    testsupport::writeBinary(folder / "archive.zip", makeZip({zipFile("a", "file"), zipFile("a/b", "x")}));
    const auto extracted = zip::extractAll(folder / "archive.zip", folder / "target");
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, zip::ErrorKind::Other) << extracted.error().detail;
    EXPECT_EQ(readFile(folder / "target" / "a"), "file");
}

// The same kind of archive as the fuzzer's seed made it (by another ZIP writer), byte for byte.
TEST_F(ZipRegression, FuzzerSeedFileThenFolder)
{
    testsupport::writeBinary(folder / "archive.zip", testsupport::fileThenFolderOfAnotherWriter());
    const auto extracted = zip::extractAll(folder / "archive.zip", folder / "target");
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, zip::ErrorKind::Other) << extracted.error().detail;
    EXPECT_EQ(readFile(folder / "target" / "a"), "file");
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
        ASSERT_EQ(extracted.error().kind, zip::ErrorKind::Corrupted)
            << run << ": " << extracted.error().detail;
        EXPECT_EQ(readFile(folder / "target" / "x"), "1");
        EXPECT_EQ(readFile(folder / "target" / "y"), "2");
        EXPECT_FALSE(fs::exists(folder / "target" / "a")) << run;
    }
}

// An LZMA member whose header asks for a dictionary of almost 4 GiB: liblzma reserves it at once
// (the fuzzer's allocation limit stopped there). The extraction must end with an error or a
// result, never a crash.
TEST_F(ZipRegression, LzmaMemberAskingForAHugeDictionary)
{
    testsupport::writeBinary(folder / "archive.zip", testsupport::lzmaAskingForAHugeDictionary());
    const auto extracted = zip::extractAll(folder / "archive.zip", folder / "target");
    if (!extracted) {
        EXPECT_FALSE(extracted.error().detail.empty());
    }
}

} // namespace
