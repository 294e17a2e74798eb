/*
 * Runs the files functions against a real file system: whole-file reads and writes, folder locks,
 * renames, creation and removal, with a UTF-8 check and file modes besides. Tests on the fixture
 * build what they need under its scratch folder, call the function and then look at the disk,
 * often through std::filesystem or plain POSIX calls, so that a result does not rest on the
 * function's own word. files::writeAll and files::readAll also serve as tools in most of these
 * tests, so a break in either shows up far from its own test. The last test changes the umask of
 * the whole process for a moment.
 */
#include "fs/files.h"
#include "fs/folder_lock.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
protected:
    // Must stay declared before `root`, which is initialised from it: members are built in the
    // order of declaration, and the other way round `root` would copy a path not yet constructed.
    // googletest builds a new fixture for each test, so no test sees another's files.
    testsupport::TempFolder scratch{"files"};
    fs::path root = scratch.path;
};

TEST_F(FilesTest, ExistsCountsAnythingOfThatName)
{
    ASSERT_TRUE(files::writeAll(root / "file", "x"));
    fs::create_directory(root / "folder");
    // The target comes first and is never created: the link has an entry of its own while
    // following it leads nowhere. A check that followed links would say false here.
    fs::create_symlink(root / "nowhere", root / "dangling");
    EXPECT_TRUE(files::exists(root / "file"));
    EXPECT_TRUE(files::exists(root / "folder"));
    EXPECT_TRUE(files::exists(root / "dangling"));
    EXPECT_FALSE(files::exists(root / "nowhere"));
    // A lookup below a regular file fails with ENOTDIR, not ENOENT; this too has to count as
    // absence.
    EXPECT_FALSE(files::exists(root / "file" / "below"));
}

TEST_F(FilesTest, FreeSpaceOfAnExistingVolume)
{
    const auto space = files::freeSpace(root);
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(*space, 0u);
    // A folder that is not there gives an empty optional, not 0, so a caller can tell "unknown"
    // from "full".
    EXPECT_FALSE(files::freeSpace(root / "missing" / "folder").has_value());
}

TEST_F(FilesTest, WriteAllAndReadAllRoundTrip)
{
    std::string bytes;
    // 7 is odd, so the low byte runs through all 256 values before it repeats: i = 1 gives 7, i =
    // 37 gives 259 & 0xFF = 3. The largest product, 3145727 * 7 = 22020089, fits an int.
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        bytes += static_cast<char>((i * 7) & 0xFF); // NULs and high bytes included
    const fs::path path = root / "data.bin";
    ASSERT_TRUE(files::writeAll(path, bytes));
    EXPECT_EQ(files::readAll(path).value(), bytes);

    // A shorter write replaces the whole content.
    ASSERT_TRUE(files::writeAll(path, "short"));
    EXPECT_EQ(files::readAll(path).value(), "short");
    ASSERT_TRUE(files::writeAll(path, ""));
    // An empty file reads as success with an empty string. It must not be mistaken for a failure,
    // nor may bytes of the earlier content remain.
    EXPECT_EQ(files::readAll(path).value(), "");
}

TEST_F(FilesTest, ReadAllFailures)
{
    const auto missing = files::readAll(root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, files::ReadError::Missing);
    // Only the path is looked for, so the wording around it may change without breaking this test.
    EXPECT_NE(missing.error().detail.find((root / "missing").string()), std::string::npos);

    // On Linux a folder can be opened for reading and fails only when it is read, so a successful
    // open alone does not make a path readable as a file.
    const auto folder = files::readAll(root);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, files::ReadError::NotRegular);

    // Root reads files whatever their permission bits say, so as root the read would succeed and
    // the check is left out.
    if (geteuid() != 0) {
        ASSERT_TRUE(files::writeAll(root / "secret", "x"));
        fs::permissions(root / "secret", fs::perms::none);
        const auto refused = files::readAll(root / "secret");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, files::ReadError::NotReadable);
    }
}

// A FIFO, a socket or a device where a whole file is read or written: refused at once, nothing
// read from it or written to it, whether or not another process holds its other end.
TEST_F(FilesTest, ReadAllAndWriteAllRefuseWhatIsNotARegularFile)
{
    // With no process at the other end, a plain blocking open of a FIFO waits for one. A readAll
    // or writeAll that opened it that way would hang the test instead of failing it.
    const fs::path fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, open() on a socket's path fails with ENXIO. The refusal still has to read "not a
    // regular file", as for the others.
    const fs::path socket = root / "socket";
    ASSERT_TRUE(testsupport::makeSocket(socket));
    // Both ends of a second FIFO held open, as by a process at the other end.
    const fs::path heldFifo = root / "held-fifo";
    ASSERT_EQ(::mkfifo(heldFifo.c_str(), 0600), 0);
    // The read end has to be opened first: a non-blocking open for writing fails with ENXIO while
    // nobody holds the FIFO for reading, whereas a non-blocking open for reading succeeds alone.
    const files::Fd readEnd(::open(heldFifo.c_str(), O_RDONLY | O_NONBLOCK));
    const files::Fd writeEnd(::open(heldFifo.c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(readEnd && writeEnd);
    // Leaves 7 bytes in the pipe as a marker for the end of the test. This overload takes an open
    // descriptor and does write to a FIFO; the refusal tested below belongs to the overload that
    // takes a path.
    ASSERT_TRUE(files::writeAll(writeEnd, "waiting"));

    struct Case {
        const char* what;
        fs::path path;
        bool read;
        bool write;
    };
    // Each device is tried only in the direction where a missing check would do harm: /dev/zero
    // never reaches an end when read, and /dev/null accepts a write and loses it, which would look
    // like success.
    const std::vector<Case> cases = {
        {"a FIFO nobody holds", fifo, true, true},
        {"a FIFO another process holds", heldFifo, true, true},
        {"a socket", socket, true, true},
        {"an endless device", "/dev/zero", true, false},
        {"a device that takes every byte", "/dev/null", false, true},
    };
    for (const Case& c : cases) {
        if (c.read) {
            const auto read = files::readAll(c.path);
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error().kind, files::ReadError::NotRegular) << c.what;
            EXPECT_EQ(read.error().detail, "Cannot read " + c.path.string() + ": not a regular file")
                << c.what;
        }
        if (c.write) {
            const auto written = files::writeAll(c.path, "bytes");
            ASSERT_FALSE(written) << c.what;
            EXPECT_EQ(written.error(), "Cannot write " + c.path.string() + ": not a regular file") << c.what;
        }
    }
    // What the holder wrote is still there, and nothing was added to it.
    char buffer[64] = {};
    // A readAll that took bytes would leave fewer than 7, a writeAll that added "bytes" would make
    // it 12. As the descriptor is non-blocking, an emptied pipe gives -1 rather than a hang. The
    // zeroed buffer is longer than the text, so the string made from it ends where the data does.
    EXPECT_EQ(::read(readEnd.fd, buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer), "waiting");
    // The refused write must not have put a regular file in the FIFO's place either.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// What this process has read so far (the kernel's rchar), and how long that record was: reading
// the record counts too, once its text has been made.
struct ReadCount {
    std::uint64_t bytes = 0;
    std::size_t recordSize = 0;
};
// Gives nothing where the record cannot be read or does not begin with the expected name, so that
// callers report a missing count instead of a wrong one.
std::optional<ReadCount> readCount()
{
    const auto record = files::readAll("/proc/self/io");
    if (!record || !record->starts_with("rchar: "))
        return std::nullopt;
    // "rchar: " is 7 characters long. stoull stops at the line end after the number, so the lines
    // that follow do not matter.
    return ReadCount{std::stoull(record->substr(7)), record->size()};
}

// The bytes `read` reads, by the kernel's count.
std::optional<std::uint64_t> bytesReadBy(const std::function<void()>& read)
{
    // The count is that of the whole process: whatever another thread read between the two records
    // would be added to the result.
    const auto before = readCount();
    read();
    const auto after = readCount();
    if (!before || !after)
        return std::nullopt;
    // With a first record of 100 bytes saying 5000, reading it brings the count to 5100; if `read`
    // then takes 1000 bytes, the second record says 6100, and 6100 - 5000 - 100 = 1000. The second
    // record's own length is not yet in its count and so is not subtracted.
    return after->bytes - before->bytes - before->recordSize;
}

// A limit refuses a longer file, having read at most one byte past it, whatever the file says of
// its size: a file of /proc says 0.
TEST_F(FilesTest, ReadAllWithALimitReadsNoMoreThanOneBytePastIt)
{
    // 1000 bytes, not 1024, to stand exactly at the limit used below.
    const std::string kilobyte(1000, 'k');
    ASSERT_TRUE(files::writeAll(root / "1000", kilobyte));
    ASSERT_TRUE(files::writeAll(root / "1001", kilobyte + "k"));
    ASSERT_TRUE(files::writeAll(root / "empty", ""));
    ASSERT_TRUE(files::writeAll(root / "one", "1"));
    ASSERT_TRUE(files::writeAll(root / "large", std::string(1 << 20, 'x')));
    const fs::path fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path proc = "/proc/self/status";
    // The last case needs this file to be longer than its limit of 100, or there would be nothing
    // to refuse.
    ASSERT_GT(files::readAll(proc).value().size(), 100u);
    ASSERT_EQ(fs::file_size(proc), 0u) << "a file of /proc reports no size";

    struct Case {
        const char* what;
        fs::path path;
        // No value means no limit; 0 is a real limit that only an empty file meets.
        std::optional<std::uint64_t> limit;
        std::optional<files::ReadError> refused; // nothing: read whole
        std::optional<std::uint64_t> bytesRead;  // nothing: the size of /proc's file as it was read
    };
    // A refusal with 0 bytes read was decided from the size the file states. The file of /proc
    // states 0, so the excess shows only by reading: 100 bytes within the limit and one more, 101
    // in all. For files read whole, the final read that finds the end returns 0 bytes and adds
    // nothing to the count.
    const std::vector<Case> cases = {
        {"exactly at the limit", root / "1000", 1000, std::nullopt, 1000},
        {"one byte over the limit", root / "1001", 1000, files::ReadError::TooLarge, 0},
        {"far over the limit", root / "large", 1000, files::ReadError::TooLarge, 0},
        {"no limit", root / "large", std::nullopt, std::nullopt, 1 << 20},
        {"empty at a limit of 0", root / "empty", 0, std::nullopt, 0},
        {"one byte over a limit of 0", root / "one", 0, files::ReadError::TooLarge, 0},
        {"a FIFO nobody writes to", fifo, 1000, files::ReadError::NotRegular, 0},
        {"a file of /proc within the limit", proc, 1 << 20, std::nullopt, std::nullopt},
        {"a file of /proc over the limit", proc, 100, files::ReadError::TooLarge, 101},
    };
    for (const Case& c : cases) {
        // The outer optional shows whether the lambda ran at all: a std::expected made by default
        // already holds a success with an empty string.
        std::optional<std::expected<std::string, files::ReadFailure>> read;
        const auto count = bytesReadBy([&] { read = files::readAll(c.path, c.limit); });
        ASSERT_TRUE(read.has_value());
        ASSERT_TRUE(count.has_value()) << "the kernel's count of bytes read (/proc/self/io) cannot be read";
        if (c.refused) {
            ASSERT_FALSE(*read) << c.what;
            EXPECT_EQ(read->error().kind, *c.refused) << c.what;
            // A refused case has to state its count: value() throws when the case left it out.
            EXPECT_EQ(*count, c.bytesRead.value()) << c.what;
        } else {
            ASSERT_TRUE(*read) << c.what << ": " << read->error().detail;
            // Without an expected size this compares the size with itself and passes, since the
            // text of /proc's file may change in length from one read to the next. The kernel's
            // count on the next line is then the real check.
            EXPECT_EQ(read->value().size(), c.bytesRead.value_or(read->value().size())) << c.what;
            EXPECT_EQ(*count, read->value().size()) << c.what;
        }
    }
    // The number in the text is the limit, not the file's size, which is 1001 here.
    EXPECT_EQ(files::readAll(root / "1001", 1000).error().detail,
        "Cannot read " + (root / "1001").string() + ": larger than 1000 bytes, the most that is read of it");
    EXPECT_EQ(files::readAll(proc, 100).error().detail,
        "Cannot read " + proc.string() + ": larger than 100 bytes, the most that is read of it");
}

TEST_F(FilesTest, FolderLockIsHeldUntilItsDescriptorCloses)
{
    // Not const, because an empty Fd is assigned over it further down; that closes the descriptor
    // and thereby gives up the lock.
    auto first = files::lockFolder(root);
    ASSERT_TRUE(first) << first.error().detail;
    // Closed on exec: a program started from the updater never keeps the folder.
    EXPECT_NE(::fcntl(first->fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(fs::is_empty(root)) << "nothing is written";

    // Any other opening of the folder, in this process or another, finds it held.
    const auto second = files::lockFolder(root);
    // Classic fcntl record locks belong to a process and never conflict within it, so they could
    // not give this result: the lock has to go with the open descriptor.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, files::LockError::Held);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the prefix. The system's reason after it is left open.
    EXPECT_EQ(second.error().detail.rfind("Cannot lock " + root.string() + ": ", 0), 0u)
        << second.error().detail;
    fs::create_directory(root / "other");
    // The result is a temporary, so this lock ends with the statement.
    EXPECT_TRUE(files::lockFolder(root / "other")) << "another folder is free";

    *first = files::Fd();
    EXPECT_TRUE(files::lockFolder(root)) << "free again once the holder is closed";

    const auto missing = files::lockFolder(root / "missing");
    ASSERT_FALSE(missing);
    // A folder that cannot be opened is told apart from one that somebody holds: waiting may help
    // with the second, not with the first.
    EXPECT_EQ(missing.error().kind, files::LockError::Unavailable);
}

TEST_F(FilesTest, RenameWithoutReplacingLeavesWhatStandsAtTheTarget)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> arrange;
        bool renamed;
    };
    // The empty folder is the telling case: plain rename() puts a folder over an empty one without
    // complaint, while it refuses a folder with content or a file by itself.
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, true},
        {"an empty folder", [](const fs::path& to) { fs::create_directory(to); }, false},
        {"a folder with a file",
            [](const fs::path& to) {
                fs::create_directory(to);
                // A failed ASSERT in a lambda leaves only the lambda: the failure is recorded, but
                // the loop below carries on with this case.
                ASSERT_TRUE(files::writeAll(to / "kept", "kept"));
            },
            false},
        {"a file", [](const fs::path& to) { ASSERT_TRUE(files::writeAll(to, "kept")); }, false},
    };
    for (const Case& c : cases) {
        const fs::path from = root / "from";
        const fs::path to = root / "to";
        // Clears what the previous case left at the target. The source needs no such step: it was
        // either moved away or removed at the end of the round.
        fs::remove_all(to);
        fs::create_directory(from);
        ASSERT_TRUE(files::writeAll(from / "inside", "moved"));
        c.arrange(to);
        const auto renamed = files::renameWithoutReplacing(from, to);
        EXPECT_EQ(renamed.has_value(), c.renamed) << c.what;
        // The source is gone exactly when the rename went through; a refusal leaves it where it
        // was.
        EXPECT_EQ(fs::exists(from), !c.renamed) << c.what;
        if (c.renamed) {
            EXPECT_EQ(files::readAll(to / "inside").value(), "moved") << c.what;
        } else {
            EXPECT_EQ(
                renamed.error().rfind("Cannot rename " + from.string() + " to " + to.string() + ": ", 0), 0u)
                << renamed.error();
            EXPECT_FALSE(fs::exists(to / "inside")) << c.what;
            fs::remove_all(from);
        }
    }
}

TEST_F(FilesTest, WriteAllIntoAMissingFolderNamesThePath)
{
    // writeAll makes the file but not the folders on the way to it, so this fails with the
    // system's text for ENOENT.
    const auto result = files::writeAll(root / "missing" / "file", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Cannot write " + (root / "missing" / "file").string() + ": No such file or directory");
}

TEST_F(FilesTest, CreateAnewReplacesAFileOrALinkAndNeverWritesThroughIt)
{
    const fs::path name = root / "archive.zip";
    ASSERT_TRUE(files::writeAll(root / "other", "the other file"));
    struct Case {
        std::string what;
        std::function<void()> place; // what stands at the name first
        int error = 0;               // the failure expected; 0: a new file
        fs::path at{};               // where the file is made, when not at the name
    };
    // The two errors differ in what must survive: a folder at the name is never replaced, not even
    // to make room for the file, and a missing parent folder is not created.
    const std::vector<Case> cases = {
        {"nothing", [] {}},
        {"a file", [&] { ASSERT_TRUE(files::writeAll(name, "old bytes")); }},
        {"a link to another file", [&] { fs::create_symlink(root / "other", name); }},
        {"a dangling link", [&] { fs::create_symlink(root / "nowhere", name); }},
        {"a hard link to another file", [&] { fs::create_hard_link(root / "other", name); }},
        {"a folder", [&] { fs::create_directories(name / "inside"); }, EISDIR},
        {"a missing folder on the way", [] {}, ENOENT, root / "missing" / "archive.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.place();
        auto file = files::createAnew(c.at.empty() ? name : c.at);
        if (c.error) {
            ASSERT_FALSE(file);
            // The error is a bare errno value, not a text as with writeAll.
            EXPECT_EQ(file.error(), c.error);
            // In the EISDIR case the folder and its content must still be there; in the ENOENT
            // case nothing was placed at the name, so false is expected.
            EXPECT_EQ(fs::exists(name / "inside"), c.error == EISDIR);
        } else {
            ASSERT_TRUE(file) << std::strerror(file.error());
            // A file of its own, empty, that reads back what is written to it.
            struct stat status {};
            ASSERT_EQ(::fstat(file->fd, &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            // Truncating the hard-linked file in place would leave a file with two names. A count
            // of 1 shows that the old name was dropped and a new file made.
            EXPECT_EQ(status.st_nlink, 1u);
            EXPECT_EQ(status.st_size, 0);
            ASSERT_TRUE(files::writeAll(*file, "new"));
            char back[3] = {};
            // pread takes its own offset, so it reads from the start although the write left the
            // position at the end. It also needs the descriptor to be open for reading, not just
            // for writing.
            EXPECT_EQ(::pread(file->fd, back, sizeof back, 0), 3);
            // `back` has no room for a terminating NUL, hence the explicit length.
            EXPECT_EQ(std::string(back, sizeof back), "new");
            EXPECT_TRUE(files::isOpenFile(name, *file));
        }
        // Opening the dangling link to create a file would have made its target.
        EXPECT_FALSE(fs::exists(root / "nowhere"));
        // Both the link and the hard link lead to this file, so "new" written through either would
        // show here.
        EXPECT_EQ(*files::readAll(root / "other"), "the other file");
        // Takes a folder with its content, a link without its target, and does nothing when the
        // name is free, so the next case starts from a free name.
        fs::remove_all(name);
    }
}

TEST_F(FilesTest, IsOpenFileOnlyForTheNameItself)
{
    const fs::path name = root / "archive.zip";
    ASSERT_TRUE(files::writeAll(name, "bytes"));
    const files::Fd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    EXPECT_TRUE(files::isOpenFile(name, file));
    fs::create_hard_link(name, root / "second");
    // A hard link is a second name of the same file, so it matches as well as the first.
    EXPECT_TRUE(files::isOpenFile(root / "second", file));
    fs::create_symlink(name, root / "link");
    EXPECT_FALSE(files::isOpenFile(root / "link", file)); // the link itself is another file
    ASSERT_TRUE(files::writeAll(root / "copy", "bytes"));
    // The new file has the same bytes as the open one, so only a comparison of identity, not of
    // content, can tell them apart. The descriptor still refers to the replaced file.
    fs::rename(root / "copy", name);
    EXPECT_FALSE(files::isOpenFile(name, file));
    fs::remove(name);
    // A name that no longer exists gives plain false.
    EXPECT_FALSE(files::isOpenFile(name, file));
}

TEST_F(FilesTest, RemoveFile)
{
    ASSERT_TRUE(files::writeAll(root / "file", "x"));
    ASSERT_TRUE(files::removeFile(root / "file"));
    EXPECT_FALSE(files::exists(root / "file"));
    // Removing a file that is already gone is a failure here, whereas removeTree counts it as
    // success.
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
    // The link sits two levels down, so it is met while descending. A removal that went through it
    // would delete "keep" outside the tree.
    fs::create_directory_symlink(root / "outside", root / "tree" / "a" / "link");

    ASSERT_TRUE(files::removeTree(root / "tree"));
    EXPECT_FALSE(files::exists(root / "tree"));
    EXPECT_EQ(files::readAll(root / "outside" / "keep").value(), "keep");
    EXPECT_TRUE(files::removeTree(root / "tree")); // nothing left to remove

    // A path that is a single file is accepted too, not only a folder.
    ASSERT_TRUE(files::writeAll(root / "single", "x"));
    ASSERT_TRUE(files::removeTree(root / "single"));
    EXPECT_FALSE(files::exists(root / "single"));
}

TEST_F(FilesTest, MakeFolder)
{
    ASSERT_TRUE(files::makeFolder(root / "new"));
    EXPECT_TRUE(fs::is_directory(root / "new"));
    // A folder that already stands there counts as success, so the call may be repeated.
    EXPECT_TRUE(files::makeFolder(root / "new"));

    ASSERT_TRUE(files::writeAll(root / "file", "x"));
    const auto overFile = files::makeFolder(root / "file");
    ASSERT_FALSE(overFile);
    EXPECT_NE(overFile.error().find((root / "file").string()), std::string::npos);

    // Only the last part of the path is made; the parent has to exist.
    EXPECT_FALSE(files::makeFolder(root / "missing" / "child"));
}

TEST(FilesText, IsUtf8)
{
    // U+20AC shows the arithmetic: E2 82 AC carries 2, 02 and 2C, and 0x2000 + 0x80 + 0x2C =
    // 0x20AC. C0 AF would give 0x2F the same way, but in more bytes than needed, hence invalid.
    // The text with a NUL states its length of 10, as a string made from the bare literal would
    // end at "nul". The last case has its bad byte after valid text, so the check must run to the
    // end.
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
    // Plain is 0666 without the mask's bits; executable adds an execute bit beside each read bit
    // that is left. Mask 0027 leaves 0640, with read for owner and group, so 0110 is added: 0750.
    // Mask 0044 leaves 0622, where only the owner reads: 0722.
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
    // umask() can be read only by setting it, so a value is put in and the old one restored at
    // once, before creationMask runs. The umask belongs to the process: a file made by another
    // thread in between would get the wrong mode.
    const mode_t mask = ::umask(0027);
    ::umask(mask);
    EXPECT_EQ(files::creationMask(), mask);
    // Reads what creationMask left behind and, in the same call, puts the original mask back even
    // if it was changed.
    const mode_t after = ::umask(mask);
    EXPECT_EQ(after, mask);
}
