// The first bytes of each member, read through the extraction's own reader: a member's data in
// every method, a link's text, nothing of a folder or of a member that cannot be read, and the
// walk's end on damage.
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/zip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::makeZip;
using testsupport::zipFile;
using testsupport::ZipMember;
using testsupport::ZipMethod;

using Heads = std::vector<std::pair<std::string, std::string>>;

std::expected<Heads, zip::Error> headsOf(const std::string& bytes, std::size_t limit, Heads* read = nullptr)
{
    const testsupport::TempFolder scratch{"zip-heads"};
    const fs::path archive = scratch.path / "a.zip";
    testsupport::writeBinary(archive, bytes);
    Heads heads;
    const auto walked = zip::forEachHead(
        archive, limit, [&](zip::MemberHead&& member) { heads.emplace_back(member.name, member.head); });
    if (read)
        *read = heads;
    if (!walked)
        return std::unexpected(walked.error());
    return heads;
}

TEST(ZipHeads, EachMemberWithItsFirstBytes)
{
    // More than one piece of libarchive's output, in every method.
    std::string long_;
    while (long_.size() < (3 << 20))
        long_ += "line " + std::to_string(long_.size()) + "\n";
    ZipMember encrypted = zipFile("sealed", "0123456789abcdef0123456789");
    encrypted.encrypted = true;
    ZipMember unknown = zipFile("odd", "data");
    unknown.methodNumber = 77;
    const auto heads
        = headsOf(makeZip({zipFile("stored", "short"), zipFile("deflated", long_, ZipMethod::Deflate),
                      zipFile("bzip2", long_, ZipMethod::Bzip2), zipFile("lzma", long_, ZipMethod::Lzma),
                      testsupport::zipFolder("folder/"), testsupport::zipSymlink("link", "../target"),
                      zipFile("empty", ""), encrypted, unknown, zipFile("last", "after")}),
            8);
    ASSERT_TRUE(heads) << heads.error().detail;
    EXPECT_EQ(*heads,
        (Heads{{"stored", "short"}, {"deflated", "line 0\nl"}, {"bzip2", "line 0\nl"}, {"lzma", "line 0\nl"},
            {"folder/", ""}, {"link", "../targe"}, {"empty", ""}, {"sealed", ""}, {"odd", ""},
            {"last", "after"}}));
}

TEST(ZipHeads, DamageEndsTheWalkAfterTheMembersBefore)
{
    Heads read;
    const auto notZip = headsOf("<html>Not Found</html>", 8, &read);
    ASSERT_FALSE(notZip);
    EXPECT_EQ(notZip.error().kind, zip::ErrorKind::Corrupted);

    // A deflated member whose data is garbage, between two sound ones.
    ZipMember garbled = zipFile("garbled", std::string(64, '\xFF'));
    garbled.methodNumber = 8;
    const auto damaged
        = headsOf(makeZip({zipFile("first", "one"), garbled, zipFile("third", "three")}), 8, &read);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(read, (Heads{{"first", "one"}}));
}

} // namespace
