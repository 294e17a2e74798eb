// CTest labels: threads
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "program.h"
#include "program_test.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "updater/pipeline.h"
#include "updater/startup.h"
#include "updater/state.h"
#include "updater/update_run.h"

#include <QAction>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using gui::Entry;
using testsupport::boxes;
using testsupport::contact;
using testsupport::entryEnabled;
using testsupport::labelText;
using testsupport::makeZip;
using testsupport::Reply;
using testsupport::zipFile;
using testsupport::zipFolder;
using testsupport::zipScript;

// Runs whole updates against a loopback server and judges them by what a user would see: the
// status labels in order, the message boxes, the progress bar, the menu entries and the files left
// in the game directory. A typical test starts the program first, then sets the archive replies,
// then chooses Update, so the version check at start has already succeeded when an archive fails.
// Tests with several rounds call resetProgram between them, but the game directory lives as long
// as the fixture, so files from one round are still there in the next.
class UpdateRun : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the name is chosen. The name matters to the
        // assertions: it yields the "Kestrin Error" and "Kestrin Warning" titles, and it is the
        // file name that the self-update test expects to be refused.
        ProgramTest::SetUp();
        updater::setProgramName("kestrin");
    }

    // Starts the program with `local` installed and `remote` published.
    using ProgramTest::start;
    // Declaring this overload would hide the three-argument start of the base class, which the
    // body calls; the using declaration above keeps it visible.
    void start(const std::string& local, const std::string& remote)
    {
        start(local, remote, testsupport::plainSettings(server.url()));
    }

    // The version member decides what the program believes is installed after extraction. Passing
    // the published number gives a clean run, while a different one, such as 18 against a
    // published 19, produces the out-of-sync outcome.
    std::string coreArchive(const std::string& version) const
    {
        return makeZip({zipFolder("data/"),
            zipFile("data/level1.pak", std::string(70'000, 'a'), testsupport::ZipMethod::Deflate),
            zipFile("game.bin", "binary v" + version), zipFile("version", version)});
    }
};

TEST_F(UpdateRun, CoreThenPatchWithAnnouncedLengths)
{
    // From 0 to 19.5 both archives are due: the core brings the whole number 19, then the patch
    // brings 19.5.
    start("0", "19.5");
    const std::string core = coreArchive("19");
    const std::string patch = makeZip({zipFile("game.bin", "binary v19.5"), zipFile("version", "19.5")});
    server.reply("/core-lnx.zip", {.body = core});
    server.reply("/patch.zip", {.body = patch});
    ASSERT_TRUE(testsupport::choose(Entry::Update));

    // The full sequence is compared, so the core must be extracted and deleted before the patch
    // download begins.
    EXPECT_EQ(labels,
        (std::vector<std::string>{"Downloading latest core-lnx.zip (v19) archive.",
            "Extracting core-lnx.zip (v19) archive.", "Deleting core-lnx.zip (v19) archive.",
            "Downloading latest patch.zip (v19.5) archive.", "Extracting patch.zip (v19.5) archive.",
            "Deleting patch.zip (v19.5) archive.", "Tarrowind is now up to date!"}));
    EXPECT_TRUE(boxes().empty());
    // With two archives each download moves the bar by a share of about 40, and 20 more comes from
    // the other steps, so the total lands near 100. A single archive uses 90 and 10 instead.
    EXPECT_EQ(gui::progress(),
        testsupport::expectedSteps(core.size(), 40) + testsupport::expectedSteps(patch.size(), 40) + 20);
    EXPECT_EQ(labelText("localVersionLabel"), "19.5");
    // The patch replaces game.bin from the core, while the level file it does not contain must
    // survive untouched.
    EXPECT_EQ(game.read("game.bin"), "binary v19.5");
    EXPECT_EQ(game.read("data/level1.pak"), std::string(70'000, 'a'));
    EXPECT_FALSE(std::filesystem::exists(game.path / "core-lnx.zip"));
    EXPECT_FALSE(std::filesystem::exists(game.path / "patch.zip"));

    // Idle afterwards, with the update controls left disabled.
    EXPECT_FALSE(entryEnabled(Entry::Update));
    EXPECT_FALSE(testsupport::buttonNamed("updateButton")->isEnabled());
    EXPECT_TRUE(entryEnabled(Entry::DisplayMessages));
    EXPECT_TRUE(entryEnabled(Entry::DownloadCore));
    EXPECT_TRUE(entryEnabled(Entry::DownloadPatch));
    EXPECT_FALSE(testsupport::programEnded());
}

// Checks the installed files by running them and comparing their output, not just by reading their
// contents.
TEST_F(UpdateRun, GameProgramsRunAfterTheInstallAndAfterAPatchThatReplacesThem)
{
    start("0", "19");
    server.reply("/core-lnx.zip",
        {.body = makeZip({zipScript("start.sh", "core 19"),
             zipScript("bin/game", "game 19", testsupport::ZipMethod::Deflate), zipFile("version", "19")})});
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_TRUE(boxes().empty());
    EXPECT_EQ(testsupport::runProgram(game.path / "start.sh", game.path), "core 19\n");
    EXPECT_EQ(testsupport::runProgram(game.path / "bin/game", game.path), "game 19\n");
    testsupport::resetProgram();

    // The game directory still holds the core install from the first half, so this run only needs
    // the patch.
    start("19", "19.5");
    server.reply(
        "/patch.zip", {.body = makeZip({zipScript("start.sh", "patch 19.5"), zipFile("version", "19.5")})});
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_TRUE(boxes().empty());
    EXPECT_EQ(testsupport::runProgram(game.path / "start.sh", game.path), "patch 19.5\n");
    // The patch carries no bin/game, so the copy from the core install must still run.
    EXPECT_EQ(testsupport::runProgram(game.path / "bin/game", game.path), "game 19\n");
}

// A chunked reply announces no length, so there is no total to measure the download against. The
// bar must still finish on exactly 100, with none of the rounding that piecewise steps can add.
TEST_F(UpdateRun, WithoutLengthTheBarJumpsOnceTheBodyIsWritten)
{
    struct Case {
        std::string local;
        std::string remote;
        int progress;
    };
    // The cases cover core plus patch, patch alone and core alone. In the last, 18.5 to 19, the
    // patch reply would install 19.5 and leave the versions out of sync, so the final label also
    // shows that the core was chosen.
    for (const Case& c : {Case{"0", "19.5", 100}, Case{"19", "19.5", 100}, Case{"18.5", "19", 100}}) {
        start(c.local, c.remote);
        server.reply("/core-lnx.zip", {.body = coreArchive("19"), .framing = Reply::Framing::Chunked});
        server.reply("/patch.zip",
            {.body = makeZip({zipFile("version", "19.5")}), .framing = Reply::Framing::Chunked});
        ASSERT_TRUE(testsupport::choose(Entry::Update));
        EXPECT_EQ(gui::progress(), c.progress) << c.local << " -> " << c.remote;
        EXPECT_EQ(labels.back(), "Tarrowind is now up to date!") << c.local << " -> " << c.remote;
        testsupport::resetProgram();
    }
}

TEST_F(UpdateRun, SingleArchiveMovesTheBarByAboutAHundred)
{
    start("19", "19.5");
    const std::string patch
        = makeZip({zipFile("padding.bin", std::string(100'000, 'p')), zipFile("version", "19.5")});
    // The body goes out in seven pieces, yet the expected total below depends only on the size and
    // the share, not on how the data was split.
    server.reply("/patch.zip", {.body = patch, .pieces = 7});
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    EXPECT_EQ(gui::progress(), testsupport::expectedSteps(patch.size(), 90) + 10);
    // Rounding in the download steps may push the sum one past the nominal 90 + 10, hence the
    // range of 100 to 101.
    EXPECT_GE(gui::progress(), 100);
    EXPECT_LE(gui::progress(), 101);
    EXPECT_EQ(labels.front(), "Downloading latest patch.zip (v19.5) archive.");
}

TEST_F(UpdateRun, OutOfSyncIsReportedAndTheProgramStays)
{
    start("0", "19");
    // The archive itself is sound but contains version 18 while the server publishes 19.
    // Extraction therefore succeeds, and the mismatch only shows in the check that follows.
    server.reply("/core-lnx.zip", {.body = coreArchive("18")});
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    EXPECT_EQ(labels.back(), "Error: version information out of sync.");
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
        std::string("Error: the local version information file is out of sync with the remote version "
                    "information file.")
            + contact);
    // The label follows the version file just extracted, not the number that was published.
    EXPECT_EQ(labelText("localVersionLabel"), "18.0");
    EXPECT_FALSE(testsupport::programEnded());
    EXPECT_FALSE(entryEnabled(Entry::Update));
    EXPECT_FALSE(testsupport::buttonNamed("updateButton")->isEnabled());
}

TEST_F(UpdateRun, NothingDueShowsErrorThenTheCheck)
{
    // The local version is newer than the published one, so neither archive is due. The update is
    // called directly and still has to finish: it reports the error, fills the bar and makes no
    // further request.
    start("20", "19.5");
    updater::updateGame();
    ASSERT_TRUE(testsupport::waitForOperation());
    EXPECT_EQ(labels, (std::vector<std::string>{"Error.", "Error: version information out of sync."}));
    EXPECT_EQ(gui::progress(), 100);
    EXPECT_EQ(boxes().size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u); // the version file at start, nothing more
}

TEST_F(UpdateRun, BusyStateWhileTheRunWorks)
{
    start("0", "19");
    // The pauses between the four pieces stretch the download, so the run is still under way while
    // the controls are checked.
    server.reply(
        "/core-lnx.zip", {.body = coreArchive("19"), .pieces = 4, .gap = std::chrono::milliseconds(100)});
    // The action is triggered directly because choose returns only once the run is over, which
    // would be too late to see the busy state.
    testsupport::entry(Entry::Update)->trigger();
    // The busy state is in force before the worker starts.
    EXPECT_TRUE(gui::busy());
    EXPECT_FALSE(entryEnabled(Entry::Update));
    EXPECT_FALSE(entryEnabled(Entry::DownloadCore));
    EXPECT_FALSE(entryEnabled(Entry::DownloadPatch));
    EXPECT_FALSE(testsupport::buttonNamed("updateButton")->isEnabled());
    // Closing must stay possible during a run, unlike the update and download entries.
    EXPECT_TRUE(entryEnabled(Entry::Close));
    EXPECT_TRUE(testsupport::buttonNamed("closeButton")->isEnabled());
    EXPECT_EQ(gui::progress(), 0);
    ASSERT_TRUE(testsupport::waitForOperation());
    EXPECT_FALSE(gui::busy());
}

// One way for the archive request to fail: arrange sets up the server's reply, text is the exact
// box expected, and what names the case in assertion messages.
struct FailureCase {
    const char* what;
    std::function<void(testsupport::LoopbackServer&, config::Settings&)> arrange;
    std::string text;
};

TEST_F(UpdateRun, RequestFailuresEndTheProgramWithTheirBox)
{
    // Short limits keep the test quick. The stall case delays its reply by 3 seconds, ten times
    // the 300 ms allowed, so it must time out.
    updater::setDownloadLimits({.connect = std::chrono::milliseconds(500),
        .stall = std::chrono::milliseconds(300),
        .maxRedirects = 10});
    const testsupport::SilentPort silent;
    // The port number is read while the inner server lives; the end of the block destroys that
    // server, leaving an address where connections are refused.
    int closedPort = 0;
    {
        testsupport::LoopbackServer closed;
        closedPort = closed.port();
    }
    // The expected texts differ in their endings: the timeout box asks the user to try again and
    // has no contact text, while the others end with it.
    const std::vector<FailureCase> cases = {
        {"status", [](auto& s, auto&) { s.reply("/core-lnx.zip", {.status = 404}); },
            std::string("HTTP error: #404 Not Found.") + contact},
        {"server error", [](auto& s, auto&) { s.reply("/core-lnx.zip", {.status = 500}); },
            std::string("HTTP error: #500 Internal Server Error.") + contact},
        {"redirect loop", [](auto& s, auto&) { s.reply("/core-lnx.zip", Reply::redirect("/core-lnx.zip")); },
            std::string("Server connection exceeded maximum number of redirects.") + contact},
        {"stall",
            [](auto& s, auto&) { s.reply("/core-lnx.zip", {.body = "x", .delay = std::chrono::seconds(3)}); },
            "Server connection timed out, try again later."},
        // Both "cannot be reached" and "time limit": the first of the two wins.
        {"host that never answers",
            [&silent](
                auto& s, auto&) { s.reply("/core-lnx.zip", Reply::redirect(silent.url("/core-lnx.zip"))); },
            std::string("Connection error. ") + contact},
    };
    for (const FailureCase& c : cases) {
        start("0", "19");
        config::Settings ignored;
        // Arranged after the start, so the version file was fetched normally and only the archive
        // request fails.
        c.arrange(server, ignored);
        ASSERT_TRUE(testsupport::choose(Entry::Update));
        ASSERT_EQ(boxes().size(), 1u) << c.what;
        EXPECT_EQ(boxes()[0].text, c.text) << c.what;
        EXPECT_EQ(boxes()[0].title, "Kestrin Error") << c.what;
        EXPECT_TRUE(testsupport::programEnded()) << c.what;
        // A failed request must not leave a partial archive behind, in contrast to a corrupted
        // archive, which is kept.
        EXPECT_FALSE(std::filesystem::exists(game.path / "core-lnx.zip")) << c.what;
        // Ended in the busy state.
        EXPECT_FALSE(entryEnabled(Entry::DownloadCore)) << c.what;
        testsupport::resetProgram();
    }

    // A server that cannot be reached: the archive address points at a closed port.
    game.write("version", "0");
    server.reply("/version", {.body = "19"});
    config::Settings unreachable = testsupport::plainSettings(server.url());
    ASSERT_TRUE(updater::start(unreachable));
    // Same settings, archive fetched from the same address; close the server under it.
    server.reply("/core-lnx.zip", Reply::redirect("http://127.0.0.1:" + std::to_string(closedPort) + "/x"));
    // A refused connection must give the same box as the host that never answers.
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, std::string("Connection error. ") + contact);
}

TEST_F(UpdateRun, FreeSpaceWarningOnlyAboveTheSpace)
{
    for (const std::int64_t margin : {-1, 0}) {
        start("0", "19");
        const std::string core = coreArchive("19");
        server.reply("/core-lnx.zip", {.body = core});
        // The sum is unsigned, so a margin of -1 wraps round to one byte less than the archive
        // size, which must warn. A margin of 0 reports exactly the archive size, which is enough.
        updater::setFreeSpaceProbe([&] { return std::optional<std::uint64_t>(core.size() + margin); });
        ASSERT_TRUE(testsupport::choose(Entry::Update));
        if (margin < 0) {
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(boxes()[0].kind, gui::BoxKind::Warning);
            EXPECT_EQ(boxes()[0].title, "Kestrin Warning");
            EXPECT_EQ(
                boxes()[0].text, "Warning: your hard drive may not have enough space for this download.");
        } else {
            EXPECT_TRUE(boxes().empty());
        }
        // The warning does not stop the run: the update completes in both rounds.
        EXPECT_EQ(labels.back(), "Tarrowind is now up to date!") << margin;
        testsupport::resetProgram();
    }
}

// A member that would land on the program's own file in the game directory is refused, including
// spellings with "./", "../" or a leading slash. The comparison is exact: another folder, another
// letter case or a longer name goes through.
TEST_F(UpdateRun, SelfUpdateGuard)
{
    struct Case {
        std::string member;
        bool refused;
    };
    for (const Case& c :
        {Case{"kestrin", true}, Case{"./kestrin", true}, Case{"../kestrin", true}, Case{"/kestrin", true},
            Case{"sub/kestrin", false}, Case{"Kestrin", false}, Case{"kestrin2", false}}) {
        start("0", "19");
        server.reply(
            "/core-lnx.zip", {.body = makeZip({zipFile(c.member, "new program"), zipFile("version", "19")})});
        ASSERT_TRUE(testsupport::choose(Entry::Update));
        if (c.refused) {
            ASSERT_EQ(boxes().size(), 1u) << c.member;
            EXPECT_EQ(boxes()[0].text,
                "Warning: this update must be manually installed. Please extract the "
                "core-lnx.zip archive directly into the game directory.");
            EXPECT_EQ(boxes()[0].kind, gui::BoxKind::Warning);
            EXPECT_TRUE(testsupport::programEnded());
            // The archive stays on disk because the box tells the user to extract it by hand, and
            // the version stays 0 so the update still counts as not installed.
            EXPECT_TRUE(std::filesystem::exists(game.path / "core-lnx.zip")) << c.member;
            EXPECT_FALSE(std::filesystem::exists(game.path / "kestrin")) << c.member;
            EXPECT_EQ(game.read("version"), "0") << c.member;
        } else {
            EXPECT_TRUE(boxes().empty()) << c.member;
            EXPECT_FALSE(std::filesystem::exists(game.path / "kestrin")) << c.member;
        }
        testsupport::resetProgram();
        // Removes what the "sub/kestrin" case extracted, since resetting the program does not
        // empty the game directory.
        std::filesystem::remove_all(game.path / "sub");
    }
}

TEST_F(UpdateRun, DamagedArchivesAreCorrupted)
{
    const std::string good = coreArchive("19");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not a zip", "<html>not found</html>"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"crc",
            makeZip({zipFile("first.txt", "one"),
                [] {
                    // The flag is set on the member before the archive is built, so only the
                    // second of three members is damaged.
                    auto m = zipFile("second.txt", "two");
                    m.wrongCrc = true;
                    return m;
                }(),
                zipFile("third.txt", "three")})},
    };
    for (const auto& [what, body] : cases) {
        start("0", "19");
        server.reply("/core-lnx.zip", {.body = body});
        ASSERT_TRUE(testsupport::choose(Entry::Update));
        ASSERT_EQ(boxes().size(), 1u) << what;
        EXPECT_EQ(boxes()[0].text, std::string("Local archive core-lnx.zip is corrupted.") + contact) << what;
        EXPECT_TRUE(std::filesystem::exists(game.path / "core-lnx.zip")) << what;
        testsupport::resetProgram();
    }
    // The members before the damaged one stay written, none after it.
    EXPECT_TRUE(std::filesystem::exists(game.path / "first.txt"));
    // The bad checksum in second.txt stops the extraction, so third.txt is never reached.
    EXPECT_FALSE(std::filesystem::exists(game.path / "third.txt"));
}

TEST_F(UpdateRun, UnnamedFailuresNameTheArchiveAndEndTheProgram)
{
    // A folder stands where a member's file must go.
    start("0", "19");
    // The folder has something inside it, so it cannot simply be replaced by the game.bin file
    // from the archive.
    std::filesystem::create_directories(game.path / "game.bin" / "inside");
    server.reply("/core-lnx.zip", {.body = coreArchive("19")});
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_EQ(boxes().size(), 1u);
    // A result of 0 from rfind with position 0 means the text starts with this prefix. The detail
    // after it is left open, and only the contact ending is checked besides.
    EXPECT_EQ(boxes()[0].text.rfind("Local archive core-lnx.zip could not be extracted: ", 0), 0u)
        << boxes()[0].text;
    EXPECT_TRUE(boxes()[0].text.ends_with(contact));
    EXPECT_TRUE(testsupport::programEnded());
    testsupport::resetProgram();

    // The body ends before the announced length.
    start("0", "19");
    // The compressed archive is far smaller than the million bytes announced, so the connection
    // ends with most of the body outstanding. The run stops before extraction, so the folder left
    // at game.bin plays no part.
    server.reply("/core-lnx.zip", {.body = coreArchive("19"), .announcedLength = 1'000'000});
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text.rfind("The download of the core-lnx.zip archive was interrupted", 0), 0u)
        << boxes()[0].text;
    EXPECT_TRUE(testsupport::programEnded());
}

TEST_F(UpdateRun, PatchLabelsShowTheDecimalVersion)
{
    start("18.5", "19");
    server.reply("/patch.zip", {.body = makeZip({zipFile("version", "19")})});
    // Calls the patch step directly on a worker, because a normal update from 18.5 to 19 takes the
    // core archive. Patch labels write the whole number 19 as 19.0, where core labels show plain
    // 19.
    gui::startWorker([] { updater::updateAction("patch.zip", plan::Share::Single); });
    ASSERT_TRUE(testsupport::waitForOperation());
    EXPECT_EQ(labels.front(), "Downloading latest patch.zip (v19.0) archive.");
}

} // namespace
