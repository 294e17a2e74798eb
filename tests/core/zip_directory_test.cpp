// CTest labels: threads
// The walk of an archive's central directory, and readers opened on windows of it: they must
// list exactly the members a reader of the whole archive lists, at the same positions.
#include "fs/files.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/bytes.h"
#include "zip/directory.h"
#include "zip/reader.h"
#include "zip_samples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::makeZip;
using testsupport::steppedMembers;
using testsupport::ZipLayout;
using zip::detail::Directory;

// Each test gets its own folder and descriptor. A test calls walk() first, since it fills `file`,
// and listed() then reads the windows through that same descriptor. `scratch` is declared before
// `archive` because the path is built from it, and `file` comes last so that it is destroyed
// before the folder.
class ZipDirectory : public ::testing::Test {
protected:
    std::optional<Directory> walk(const std::string& bytes)
    {
        testsupport::writeBinary(archive, bytes);
        // Kept in the fixture and not in a local, because a Directory is used with this descriptor
        // after walk() has returned. Another call replaces it, so a Directory from an earlier call
        // no longer matches `file`.
        file = files::Fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        return zip::detail::walkDirectory(file.fd, static_cast<std::int64_t>(bytes.size()));
    }

    // The names a reader of the window lists, or the failure's text.
    std::vector<std::string> listed(const Directory& directory, std::size_t first, std::size_t count)
    {
        const auto window = zip::detail::windowOf(directory, first, count);
        // Failures come back as a list of one text, so a comparison with the expected names fails
        // and prints the reason.
        if (!window)
            return {"no window"};
        zip::detail::Reader reader;
        if (auto opened = zip::detail::openWindow(reader, file.fd, *window); !opened)
            return {opened.error().detail};
        std::vector<std::string> names;
        for (;;) {
            auto member = zip::detail::nextMember(reader);
            // Two levels are tested: the outer one is a failure, which drops the names gathered so
            // far, and the empty inner one is the normal end of the window.
            if (!member)
                return {member.error().detail};
            if (!*member)
                return names;
            // The index is read after nextMember() has moved on, so it counts from 1 over the
            // whole archive: a window starting at the fourth member begins with "m3 #4".
            names.push_back((*member)->name + " #" + std::to_string(reader.index));
        }
    }

    testsupport::TempFolder scratch{"zip-directory"};
    fs::path archive = scratch.path / "archive.zip";
    files::Fd file;
};

TEST_F(ZipDirectory, WalksTheDirectoryLibarchiveReads)
{
    struct Case {
        std::string what;
        std::string bytes;
        std::optional<std::size_t> records; // nothing: left to a reader of the whole archive
        // Matches the length of what stands before the archive: 3000 for the 3,000-byte prefix, 0
        // where the archive starts the file.
        std::int64_t correction = 0;
        bool zip64 = false;
    };
    const std::string prefix(3000, '#');
    // The longest comments are the limit of the end record's 16-bit length field. They push that
    // 22-byte record to 65,557 bytes before the file's end, so a search over a shorter tail would
    // miss it. The stated counts of 8 and 6 stand on either side of the 7 real records.
    const std::vector<Case> cases = {
        {"plain", makeZip(steppedMembers(7)), 7},
        {"zip64", makeZip(steppedMembers(7), ZipLayout{.zip64 = true}), 7, 0, true},
        {"data descriptors", makeZip(steppedMembers(7), ZipLayout{.dataDescriptors = true}), 7},
        {"a program before the archive", makeZip(steppedMembers(7), ZipLayout{.prefix = prefix}), 7, 3000},
        {"a program before a zip64 archive",
            makeZip(steppedMembers(7), ZipLayout{.zip64 = true, .prefix = prefix}), std::nullopt},
        {"directory in reverse order", makeZip(steppedMembers(7), ZipLayout{.reversedDirectory = true}),
            std::nullopt},
        {"no members", makeZip({}), std::nullopt},
        {"no directory", makeZip(steppedMembers(7), ZipLayout{.omitCentralDirectory = true}), std::nullopt},
        {"directory cut", makeZip(steppedMembers(7), ZipLayout{.cutCentralDirectory = true}), std::nullopt},
        {"cut in the middle", makeZip(steppedMembers(7)).substr(0, 400), std::nullopt},
        {"not an archive", std::string(5000, 'z'), std::nullopt},
        {"a 65,535-byte comment", makeZip(steppedMembers(7), ZipLayout{.comment = std::string(65535, 'c')}),
            7},
        {"a 65,535-byte comment, zip64",
            makeZip(steppedMembers(7), ZipLayout{.zip64 = true, .comment = std::string(65535, 'c')}), 7, 0,
            true},
        {"a count above the records", makeZip(steppedMembers(7), ZipLayout{.statedMembers = 8}),
            std::nullopt},
        {"a count below the records", makeZip(steppedMembers(7), ZipLayout{.statedMembers = 6}),
            std::nullopt},
        {"two records of one member", makeZip(steppedMembers(7), ZipLayout{.repeatedRecord = 3}),
            std::nullopt},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.what);
        const auto directory = walk(sample.bytes);
        // Must stop the test on a mismatch: the checks below dereference `sample.records`, which
        // is empty in the cases where no directory is expected.
        ASSERT_EQ(directory.has_value(), sample.records.has_value());
        if (!directory)
            continue;
        EXPECT_EQ(directory->records.size(), *sample.records);
        EXPECT_EQ(directory->correction, sample.correction);
        EXPECT_EQ(directory->zip64, sample.zip64);
    }
}

TEST_F(ZipDirectory, EveryWindowListsItsOwnMembersNumberedAsInTheWholeArchive)
{
    // Both the prefix and the long comment leave the members as they are but move the archive's
    // parts relative to the file's start or end.
    const std::vector<ZipLayout> layouts = {{}, {.zip64 = true}, {.dataDescriptors = true},
        {.prefix = std::string(700, 'p')}, {.comment = std::string(30'000, 'c')}};
    for (const ZipLayout& layout : layouts) {
        SCOPED_TRACE(layout.zip64        ? "zip64"
                : layout.dataDescriptors ? "data descriptors"
                                         : "plain, prefix or comment");
        const auto directory = walk(makeZip(steppedMembers(9), layout));
        ASSERT_TRUE(directory);
        // Tries all 45 windows of nine members, from single ones to the whole archive. With first
        // 3 and count 2 the expected list is "m3 #4", "m4 #5".
        for (std::size_t first = 0; first < 9; ++first) {
            for (std::size_t count = 1; first + count <= 9; ++count) {
                std::vector<std::string> expected;
                for (std::size_t i = first; i < first + count; ++i)
                    expected.push_back("m" + std::to_string(i) + " #" + std::to_string(i + 1));
                EXPECT_EQ(listed(*directory, first, count), expected) << first << " + " << count;
            }
        }
        // A window reaching past the last record (8 + 2 > 9) is refused, not shortened, and so is
        // one of no members.
        EXPECT_FALSE(zip::detail::windowOf(*directory, 8, 2));
        EXPECT_FALSE(zip::detail::windowOf(*directory, 3, 0));
    }
}

// What happens to the file before a read of FileBytes.
enum class Change { None, Cut, Unreadable, Readable };

// One step of a case: the change is made first, then `count` bytes are asked for at offset `at`.
struct BytesStep {
    Change change = Change::None;
    std::uint64_t at = 0;
    std::size_t count = 0;
    bool read = true; // the file's own bytes come back; false: null
};

// Makes the change to the file read as `fd`: a cut keeps its first 1,450 bytes; while it is
// unreadable, `fd` stands for `folder`, and `kept` gives it back.
bool change(Change change, const fs::path& path, int fd, int folder, int kept)
{
    switch (change) {
    case Change::None:
        return true;
    case Change::Cut:
        // Truncating by path reaches the open descriptor too, as both refer to the same file.
        return ::truncate(path.c_str(), 1450) == 0;
    case Change::Unreadable:
        // dup2 puts the folder behind the same descriptor number, so a FileBytes that holds the
        // number needs no notice of it. Reading a folder with read() fails.
        return ::dup2(folder, fd) == fd;
    case Change::Readable:
        return ::dup2(kept, fd) == fd;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

// Each case fills the buffer, makes a read fail, then asks again for ranges the buffer held. In
// the first, ten bytes at 1400 still exist after the cut, but null is expected: a fill of 100
// bytes from there finds only 50.
TEST(ZipFileBytes, AFailedReadLeavesNoBytesOfTheBufferItWasReplacing)
{
    struct Case {
        std::string what;
        std::vector<BytesStep> steps;
    };
    // A file of 3,000 bytes read through 100 bytes at a time; cut, it keeps 1,450.
    const std::vector<Case> cases = {
        {"a read cut short by the file's end, then bytes the buffer held before it",
            {{Change::None, 0, 10}, {Change::Cut, 1400, 10, false}, {Change::None, 0, 10},
                {Change::None, 60, 10}, {Change::None, 95, 5}}},
        {"a read cut short by the file's end, then bytes the buffer held, where it had read",
            {{Change::None, 1300, 10}, {Change::Cut, 1400, 10, false}, {Change::None, 1300, 10},
                {Change::None, 1340, 10}}},
        {"a read of a file that cannot be read, then bytes the buffer held before it",
            {{Change::None, 0, 10}, {Change::Unreadable, 500, 10, false}, {Change::Readable, 0, 10},
                {Change::None, 50, 50}}},
        {"a read larger than the buffer cut short, then bytes the buffer held before it",
            {{Change::None, 0, 100}, {Change::Cut, 1000, 600, false}, {Change::None, 0, 100},
                {Change::None, 1000, 400}}},
    };
    std::string content(3000, '\0');
    // The period of 251 is no divisor of the offsets' distances, so bytes left from another place
    // show up: offset 1400 holds 145, offset 0 holds 0.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.what);
        // A new file for each case, because a cut is not undone.
        testsupport::TempFolder scratch{"zip-bytes"};
        const fs::path path = scratch.path / "file";
        testsupport::writeBinary(path, content);
        const files::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const files::Fd folder(::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Duplicated before any step, while `file.fd` still refers to the file; it is what
        // Readable restores.
        const files::Fd kept(::dup(file.fd));
        ASSERT_TRUE(file && folder && kept);
        // The size is given once, so after a cut the object still works with 3,000 bytes and meets
        // the shorter file only when it reads.
        zip::detail::FileBytes bytes(file.fd, static_cast<std::int64_t>(content.size()), 100);
        for (std::size_t i = 0; i < sample.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const BytesStep& step = sample.steps[i];
            ASSERT_TRUE(change(step.change, path, file.fd, folder.fd, kept.fd));
            const unsigned char* got = bytes.at(step.at, step.count);
            ASSERT_EQ(got != nullptr, step.read);
            if (!step.read)
                continue;
            // The length is passed explicitly because the content contains zero bytes. Comparing
            // with the uncut content holds after a cut, as the reads expected to succeed end
            // before 1,450.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), step.count),
                content.substr(step.at, step.count));
        }
    }
}

} // namespace
