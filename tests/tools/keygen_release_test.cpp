// `kestrin-publish keygen --release FILE`: a signing key that only its owner can read, never
// written over another file, and a public key printed for releaseKey; the private key is never
// printed.
#include "cli/commands.h"

#include "fs/files.h"
#include "signature/keys.h"
#include "signature/statement.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace publish;

struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    support::Console console{out, err, true}; // a terminal: the advice is printed too
    std::string all() const { return out.str() + err.str(); }
};

int run(Captured& captured, const std::vector<std::string>& arguments)
{
    return cli::run(arguments, captured.console);
}

class KeygenRelease : public ::testing::Test {
protected:
    testsupport::TempFolder scratch{"keygen-release"};
    fs::path file = scratch.path / "release.pem";
};

TEST_F(KeygenRelease, WritesThePrivateKeyAndPrintsOnlyThePublicOne)
{
    Captured captured;
    ASSERT_EQ(run(captured, {"keygen", "--release", file.string()}), 0) << captured.all();

    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Standard output is the releaseKey setting's value, one line, and it is the key's half.
    std::string printed = captured.out.str();
    ASSERT_TRUE(printed.ends_with('\n')) << printed;
    printed.pop_back();
    const auto releaseKey = signature::parseReleaseKeys(printed);
    ASSERT_TRUE(releaseKey && releaseKey->size() == 1) << printed;
    const auto key = signature::readPrivateKeyFile(file);
    ASSERT_TRUE(key) << key.error();
    const auto signedFile = signature::sign({.kind = signature::Kind::Core,
                                                .archive = "core-lnx.zip",
                                                .label = "1",
                                                .signedAt = signature::Time{}},
        *key);
    ASSERT_TRUE(signedFile) << signedFile.error();
    EXPECT_TRUE(signature::readSigned(*signedFile, *releaseKey));
    EXPECT_NE(captured.err.str().find("\"releaseKey\""), std::string::npos) << captured.all();

    // No line of the key file is printed.
    const std::string pem = testsupport::readFile(file);
    std::istringstream pemLines(pem);
    for (std::string line; std::getline(pemLines, line);)
        EXPECT_EQ(captured.all().find(line), std::string::npos) << line;
}

TEST_F(KeygenRelease, RefusesToWriteOverAFileAndTellsUsageApart)
{
    ASSERT_TRUE(files::writeAll(file, "the studio's only signing key\n"));
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"keygen", "--release", file.string()}, 1,
            "kestrin-publish: " + file.string()
                + " already exists: a signing key is never written over a file\n"},
        {{"keygen", "--release", (scratch.path / "missing" / "key.pem").string()}, 1,
            "kestrin-publish: cannot create " + (scratch.path / "missing" / "key.pem").string() + ": "},
        {{"keygen", "--release"}, 2, "kestrin-publish: option '--release' needs a value\n"},
        {{"keygen", "--release", file.string(), "extra"}, 2,
            "expected 0 arguments after the options, got 1\n"},
    };
    for (const Case& c : cases) {
        Captured captured;
        EXPECT_EQ(run(captured, c.arguments), c.status) << c.arguments.back();
        EXPECT_EQ(captured.out.str(), "") << c.arguments.back();
        EXPECT_NE(captured.err.str().find(c.error), std::string::npos) << captured.err.str();
    }
    EXPECT_EQ(testsupport::readFile(file), "the studio's only signing key\n");
    EXPECT_FALSE(fs::exists(scratch.path / "missing"));

    Captured help;
    EXPECT_EQ(run(help, {"help", "keygen"}), 0);
    EXPECT_NE(help.out.str().find("usage: kestrin-publish keygen [--release FILE]"), std::string::npos)
        << help.out.str();
}

} // namespace
