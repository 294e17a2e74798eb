// CTest labels: threads
// An install whose extraction fails is never taken for a finished one: the game folder keeps
// its old version file, so the next start offers the same install, which completes the folder.
// A corrupted archive's own reason goes to standard error, the box keeps its text.
#include "gui/window.h"
#include "program.h"
#include "program_test.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "updater/state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

using gui::Entry;
using testsupport::boxes;
using testsupport::contact;
using testsupport::makeZip;
using testsupport::zipFile;

namespace fs = std::filesystem;

class InstallCommit : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        updater::setProgramName("kestrin");
    }

    void start(const std::string& local, const std::string& remote)
    {
        ProgramTest::start(local, remote, testsupport::plainSettings(server.url()));
    }
};

// Standard error, sent to a file while it lives; `text` reads what was written so far.
struct CapturedStandardError {
    testsupport::TempFolder folder{"stderr"};
    fs::path path = folder.path / "stderr";
    int saved = ::dup(STDERR_FILENO);

    CapturedStandardError()
    {
        std::fflush(stderr);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;
    ~CapturedStandardError()
    {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    std::string text() const
    {
        std::fflush(stderr);
        return testsupport::readFile(path);
    }
};

TEST_F(InstallCommit, FailedExtractionKeepsTheOldVersionAndTheNextRunCompletesTheInstall)
{
    // The version member stands before the member that cannot be written.
    const std::string core = makeZip({zipFile("data/level1.pak", "level one"), zipFile("version", "19"),
        zipFile("game.bin", "binary v19")});
    server.reply("/core-lnx.zip", {.body = core});
    start("0", "19");
    fs::create_directories(game.path / "game.bin" / "inside");
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes().back().text,
        "Local archive core-lnx.zip could not be extracted: \"game.bin\" is a folder where member \"game.bin\" needs a file."
            + std::string(contact));
    EXPECT_EQ(game.read("version"), "0");
    testsupport::resetProgram();
    testsupport::clearBoxes();

    // The player clears the way and starts again: the same install is offered and completes.
    fs::remove_all(game.path / "game.bin");
    start("0", "19");
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    EXPECT_TRUE(boxes().empty());
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), "Tarrowind is now up to date!");
    EXPECT_EQ(game.read("version"), "19");
    EXPECT_EQ(game.read("game.bin"), "binary v19");
    EXPECT_EQ(game.read("data/level1.pak"), "level one");
    EXPECT_FALSE(fs::exists(game.path / "core-lnx.zip"));
}

TEST_F(InstallCommit, CorruptedArchiveTellsLibarchivesReasonOnStandardErrorAndInTheDetails)
{
    testsupport::ZipMember damaged = zipFile("game.bin", "binary v19");
    damaged.wrongCrc = true;
    server.reply("/core-lnx.zip", {.body = makeZip({damaged, zipFile("version", "19")})});
    start("0", "19");
    const CapturedStandardError captured;
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes().back().text, "Local archive core-lnx.zip is corrupted." + std::string(contact));
    const std::string said = captured.text();
    EXPECT_TRUE(said.starts_with("Kestrin: core-lnx.zip: ")) << said;
    EXPECT_NE(said.find("game.bin"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    // The same reason is the box's details: the line without its "Kestrin: " and line end.
    EXPECT_EQ(boxes().back().details, said.substr(9, said.size() - 10));
    EXPECT_EQ(game.read("version"), "0");
}

} // namespace
