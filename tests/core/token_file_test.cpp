/*
 * Checks how a name, a password and a login are joined by line feeds, encrypted into one Fernet
 * token, written to disk and read back as lines. The pure text functions are tested without files.
 * The fixture tests go through tokenFile::write and tokenFile::read in a scratch folder, and call
 * fernet directly where they must look inside a token or build one with unusual contents. Failures
 * come back as values, a string from write and a kind with a detail from read, so a refusal is
 * tested by what it reports or by what it leaves on disk.
 */
#include "fs/files.h"
#include "temp_folder.h"
#include "token/fernet.h"
#include "token/token_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ranges>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testsupport::readFile;

// 44 characters of URL-safe Base64, the last one padding. It holds both '_' and '-', the two
// characters that differ from the standard alphabet, and the bad key test relies on that.
const std::string testKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream is closed when it goes out of scope, so the bytes are in the file by the time the
    // caller opens it.
    out << bytes;
}

class TokenFile : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: dir needs scratch, and file needs
    // dir, so keep them in this order.
    testsupport::TempFolder scratch{"token"};
    fs::path dir = scratch.path;
    fs::path file = dir / "token.dat";
};

TEST(TokenLines, SplitAtEveryLineFeed)
{
    // A text with k line feeds gives k + 1 lines: "a\nb\n" has two and gives "a", "b" and an empty
    // third. The empty text therefore gives one empty line, not none, and a carriage return stays
    // part of its line.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {""}},
        {"a", {"a"}},
        {"a\nb\nc", {"a", "b", "c"}},
        {"a\nb\n", {"a", "b", ""}},
        {"\n\nlogin", {"", "", "login"}},
        {"a\r\nb", {"a\r", "b"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(tokenFile::lines(text), expected) << text;
    }
}

TEST(TokenLines, PlaintextIsNamePasswordLoginWithoutFinalLineFeed)
{
    EXPECT_EQ(tokenFile::plaintext("Ann", "pw", "ann"), "Ann\npw\nann");
    // Empty fields still contribute their line feeds, which keeps the login on the third line.
    EXPECT_EQ(tokenFile::plaintext("", "", "ann"), "\n\nann");
}

TEST(TokenLines, LoginMatchesAnyWholeLineExactly)
{
    const Lines lines = {"Ann", "secret", "ann"};
    EXPECT_TRUE(tokenFile::loginMatches(lines, "ann"));
    EXPECT_TRUE(tokenFile::loginMatches(lines, "Ann"));    // the name line counts too
    EXPECT_TRUE(tokenFile::loginMatches(lines, "secret")); // and the password line
    EXPECT_FALSE(tokenFile::loginMatches(lines, "ANN"));
    EXPECT_FALSE(tokenFile::loginMatches(lines, "an"));
    EXPECT_FALSE(tokenFile::loginMatches(lines, "ann "));
    // An empty login matches only an empty line. None of these three is empty; the list in the
    // next check has two.
    EXPECT_FALSE(tokenFile::loginMatches(lines, ""));
    EXPECT_TRUE(tokenFile::loginMatches({"", "", "ann"}, ""));
}

TEST_F(TokenFile, WrittenFileOpensToTheThreeLines)
{
    // The password holds a space and a non-ASCII letter: the text has to survive the UTF-8 check
    // that read makes after decrypting.
    ASSERT_TRUE(tokenFile::write(file, testKey, "Ann Example", "p\u00e4ss word", "ann").has_value());
    const auto lines = tokenFile::read(file, testKey);
    ASSERT_TRUE(lines.has_value()) << lines.error().detail;
    EXPECT_EQ(*lines, (Lines{"Ann Example", "p\u00e4ss word", "ann"}));
    EXPECT_TRUE(tokenFile::loginMatches(*lines, "ann"));
}

TEST_F(TokenFile, FileHoldsOnlyTheTokenCharacters)
{
    ASSERT_TRUE(tokenFile::write(file, testKey, "n", "p", "l").has_value());
    const std::string bytes = readFile(file);
    // std::isalnum is undefined for negative values, which a plain char can have, hence the cast.
    EXPECT_TRUE(std::ranges::all_of(bytes, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=';
    })) << bytes;
    const auto key = fernet::parseKey(testKey);
    ASSERT_TRUE(key.has_value());
    // Decrypting the raw bytes without tokenFile::read shows that the file is the bare token, with
    // no header and no final line feed.
    EXPECT_EQ(fernet::decrypt(*key, bytes), std::optional<std::string>("n\np\nl"));
}

TEST_F(TokenFile, TwoWritesDifferAndOpenAlike)
{
    ASSERT_TRUE(tokenFile::write(file, testKey, "Ann", "pw", "ann").has_value());
    const std::string first = readFile(file);
    ASSERT_TRUE(tokenFile::write(file, testKey, "Ann", "pw", "ann").has_value());
    const std::string second = readFile(file);
    // Fernet encrypts under a fresh random initialisation vector, so equal plaintexts give
    // different tokens. Code that compares two token files byte by byte learns nothing about their
    // contents.
    EXPECT_NE(first, second);

    const fs::path firstFile = dir / "first";
    // The second write replaced the first token, so the saved copy goes into a file of its own to
    // be opened again.
    writeBytes(firstFile, first);
    const auto firstLines = tokenFile::read(firstFile, testKey);
    const auto secondLines = tokenFile::read(file, testKey);
    ASSERT_TRUE(firstLines.has_value());
    ASSERT_TRUE(secondLines.has_value());
    EXPECT_EQ(*firstLines, (Lines{"Ann", "pw", "ann"}));
    EXPECT_EQ(*secondLines, *firstLines);
}

TEST_F(TokenFile, SizeFollowsThePaddedPlaintextLength)
{
    // 4 * ceil((57 + 16 * (floor(n / 16) + 1)) / 3) bytes for a plaintext of n bytes.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 100},
        {2, 100},
        {15, 100},
        {16, 120},
        {31, 120},
        {32, 140},
        {47, 140},
        {48, 164},
    };
    const auto key = fernet::parseKey(testKey);
    ASSERT_TRUE(key.has_value());
    for (const auto& [n, size] : cases) {
        // Checks the table against the formula; adding 2 before the integer division by 3 rounds
        // up. For n = 15: 57 + 16 = 73 bytes, 25 groups of three, 100 characters. For n = 16 the
        // padding adds a whole block: 89 bytes, 30 groups, 120 characters.
        EXPECT_EQ(size, 4 * ((57 + 16 * (n / 16 + 1) + 2) / 3)) << "n = " << n;
        const auto token = fernet::encrypt(*key, std::string(n, 'x'));
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->size(), size) << "n = " << n;
    }
    // The file's plaintext holds two line feeds, so it is at least 2 bytes long.
    for (const auto& [n, size] : cases | std::views::drop(1)) {
        // With password and login empty, the plaintext is the name and two line feeds, so a name
        // of n - 2 characters makes n bytes. The row for n = 0 is dropped above because the
        // unsigned subtraction would wrap around to a huge length.
        ASSERT_TRUE(tokenFile::write(file, testKey, std::string(n - 2, 'x'), "", "").has_value());
        EXPECT_EQ(fs::file_size(file), size) << "n = " << n;
    }
}

TEST_F(TokenFile, EmptyNameAndPasswordKeepTheirLines)
{
    ASSERT_TRUE(tokenFile::write(file, testKey, "", "", "ann").has_value());
    const auto lines = tokenFile::read(file, testKey);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, (Lines{"", "", "ann"}));
    EXPECT_TRUE(tokenFile::loginMatches(*lines, "ann"));
}

TEST_F(TokenFile, NewFileGetsTheDefaultAccessRights)
{
    // The umask belongs to the whole process. It is fixed here so that the result does not depend
    // on the caller's, and put back before the first assertion, which could leave the test early.
    // 0666 without 022 gives the 0644 expected below.
    const mode_t previous = ::umask(022);
    const auto written = tokenFile::write(file, testKey, "n", "p", "l");
    ::umask(previous);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(TokenFile, BadKeyLeavesAnExistingFileUntouched)
{
    // A write that emptied the file before it had checked the key would lose this content.
    writeBytes(file, "earlier content");
    // In order: no key, text that is not Base64, the test key without its padding character, and
    // the test key spelled in the standard alphabet with '/' and '+'.
    for (const std::string& key : {std::string(), std::string("not a key"), testKey.substr(0, 43),
             std::string("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=")}) {
        const auto written = tokenFile::write(file, key, "Ann", "pw", "ann");
        ASSERT_FALSE(written.has_value()) << key;
        EXPECT_FALSE(written.error().empty());
        EXPECT_EQ(readFile(file), "earlier content");
    }
}

TEST_F(TokenFile, BadKeyDoesNotCreateAFile)
{
    EXPECT_FALSE(tokenFile::write(file, "short", "Ann", "pw", "ann").has_value());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(TokenFile, WriteIntoAMissingFolderFails)
{
    const auto written = tokenFile::write(dir / "absent" / "token.dat", testKey, "n", "p", "l");
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("absent"), std::string::npos);
}

TEST_F(TokenFile, WriteToAFifoFailsAtOnce)
{
    // Opening a FIFO for writing normally blocks until a reader comes, and none does here, so a
    // plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const auto written = tokenFile::write(file, testKey, "Ann", "pw", "ann");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Cannot write " + file.string() + ": not a regular file");
    // The FIFO must still be there: write may not replace it with a regular file either.
    EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(TokenFile, ReadReportsEachKindOfFailure)
{
    const auto key = fernet::parseKey(testKey);
    ASSERT_TRUE(key.has_value());
    const std::string otherKey = fernet::generateKey().value();

    ASSERT_TRUE(tokenFile::write(file, testKey, "Ann", "pw", "ann").has_value());
    const std::string token = readFile(file);
    std::string tampered = token;
    // The replacement differs from the character it replaces whatever that was. Character 40
    // begins the group that encodes bytes 30 to 32, which lie in the ciphertext, so the token
    // stays well-formed Base64 and it is the signature that no longer matches.
    tampered[40] = tampered[40] == 'A' ? 'B' : 'A';

    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Returns the path it wrote, so that a row of the table can create its own file while the
    // table is being built.
    const auto put = [this](const char* name, const std::string& bytes) {
        writeBytes(dir / name, bytes);
        return dir / name;
    };
    // The bytes ff and fe never occur in UTF-8. The token itself is genuine and decrypts under the
    // key, so only the check of the plaintext can refuse it.
    const auto notUtf8 = fernet::encrypt(*key, "Ann\n\xff\xfe\nann");
    ASSERT_TRUE(notUtf8.has_value());

    struct Case {
        const char* name;
        fs::path path;
        std::string key;
        tokenFile::ReadError kind;
    };
    // The rows also fix an order of checks: a missing file is reported as Missing even when the
    // key is unusable too.
    const std::vector<Case> cases = {
        {"missing", dir / "absent", testKey, tokenFile::ReadError::Missing},
        {"missing beats a bad key", dir / "absent", "bad", tokenFile::ReadError::Missing},
        {"a folder", folder, testKey, tokenFile::ReadError::Unreadable},
        {"a FIFO nobody writes to", fifo, testKey, tokenFile::ReadError::Unreadable},
        {"bad key", file, "bad", tokenFile::ReadError::BadKey},
        {"another key", file, otherKey, tokenFile::ReadError::DoesNotOpen},
        {"tampered", put("tampered", tampered), testKey, tokenFile::ReadError::DoesNotOpen},
        {"trailing line feed", put("newline", token + "\n"), testKey, tokenFile::ReadError::DoesNotOpen},
        {"empty file", put("empty", ""), testKey, tokenFile::ReadError::DoesNotOpen},
        {"plaintext not UTF-8", put("binary", *notUtf8), testKey, tokenFile::ReadError::DoesNotOpen},
        {"huge file", put("huge", std::string(2 * 1024 * 1024, 'A')), testKey,
            tokenFile::ReadError::DoesNotOpen},
    };
    for (const Case& c : cases) {
        const auto lines = tokenFile::read(c.path, c.key);
        ASSERT_FALSE(lines.has_value()) << c.name;
        EXPECT_EQ(lines.error().kind, c.kind) << c.name;
        EXPECT_FALSE(lines.error().detail.empty()) << c.name;
    }
    // The original file still opens, so the refusals above are the changes' doing.
    EXPECT_TRUE(tokenFile::read(file, testKey).has_value());
}

// Each failure to read keeps the token file's own text; a file is read up to 1 MiB, and a longer
// one is no token (after the key is found usable, as a shorter one would be).
TEST_F(TokenFile, ReadNamesWhyTheFileIsNoToken)
{
    const std::size_t limit = 1024 * 1024;
    const auto put = [this](const char* name, const std::string& bytes) {
        writeBytes(dir / name, bytes);
        return dir / name;
    };
    // Exactly 1048576 bytes are still read and then fail to decrypt; one byte more is refused for
    // its size. The two details below tell these apart, though the kind is the same.
    const fs::path atLimit = put("at-limit", std::string(limit, 'A'));
    const fs::path overLimit = put("over-limit", std::string(limit + 1, 'A'));
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket = dir / "socket";
    // Opening a socket file fails in the system call itself, so its detail carries the system's
    // text, while the folder and the FIFO are refused for their type.
    ASSERT_TRUE(testsupport::makeSocket(socket));

    struct Case {
        fs::path path;
        std::string key;
        tokenFile::ReadError kind;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {dir / "absent", testKey, tokenFile::ReadError::Missing,
            "Cannot open " + (dir / "absent").string() + ": No such file or directory"},
        {atLimit / "below", testKey, tokenFile::ReadError::Unreadable,
            "Cannot open " + (atLimit / "below").string() + ": Not a directory"},
        {folder, testKey, tokenFile::ReadError::Unreadable, folder.string() + " is not a regular file"},
        {fifo, testKey, tokenFile::ReadError::Unreadable, fifo.string() + " is not a regular file"},
        {socket, testKey, tokenFile::ReadError::Unreadable,
            "Cannot open " + socket.string() + ": No such device or address"},
        {atLimit, testKey, tokenFile::ReadError::DoesNotOpen,
            atLimit.string() + " does not open under this key (damaged or another key)"},
        {overLimit, testKey, tokenFile::ReadError::DoesNotOpen, overLimit.string() + " is too large"},
        {overLimit, "bad", tokenFile::ReadError::BadKey,
            "The encryption key (encKey) is not usable: the key is not URL-safe Base64 with padding."},
    };
    for (const Case& c : cases) {
        const auto lines = tokenFile::read(c.path, c.key);
        ASSERT_FALSE(lines.has_value()) << c.detail;
        EXPECT_EQ(lines.error().kind, c.kind) << c.detail;
        // The whole text is compared, so a change of wording in tokenFile::read has to be made in
        // this table as well.
        EXPECT_EQ(lines.error().detail, c.detail);
    }
}

TEST_F(TokenFile, FileWithoutReadAccessIsUnreadable)
{
    // The superuser can read a file whatever its permission bits say, so the read below would
    // succeed.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "access rights do not bind the superuser";
    }
    ASSERT_TRUE(tokenFile::write(file, testKey, "Ann", "pw", "ann").has_value());
    fs::permissions(file, fs::perms::none);
    const auto lines = tokenFile::read(file, testKey);
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().kind, tokenFile::ReadError::Unreadable);
}

TEST_F(TokenFile, DetailsNeverCarryTheKeyOrThePassword)
{
    ASSERT_TRUE(tokenFile::write(file, testKey, "Ann", "hunter2", "ann").has_value());
    const std::string otherKey = fernet::generateKey().value();
    const auto lines = tokenFile::read(file, otherKey);
    ASSERT_FALSE(lines.has_value());
    // Both the refused key and the password are looked for, since a detail may end up in a log or
    // on the screen.
    EXPECT_EQ(lines.error().detail.find(otherKey), std::string::npos);
    EXPECT_EQ(lines.error().detail.find("hunter2"), std::string::npos);

    const std::string badKey = "almost-a-key";
    const auto written = tokenFile::write(file, badKey, "Ann", "hunter2", "ann");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().find(badKey), std::string::npos);
    EXPECT_EQ(written.error().find("hunter2"), std::string::npos);
}

} // namespace
