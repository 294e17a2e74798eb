// CTest labels: threads
#include "channel/build_record.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "platform/login.h"
#include "program.h"
#include "program_test.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "token/fernet.h"
#include "token/token_file.h"
#include "updater/private_build.h"
#include "updater/startup.h"

#include <QAction>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <unistd.h>

namespace {

using gui::BoxKind;
using gui::Entry;
using testsupport::boxes;
using testsupport::channelEntries;
using testsupport::entryEnabled;
using testsupport::labelText;
using testsupport::makeZip;
using testsupport::zipFile;
using testsupport::zipFolder;
using testsupport::zipScript;

// Refuses the core when a finished build stands in the channel folder.
const std::string removeFirst
    = "Error: you cannot install the Beta build without removing the previous version first.";
// Refuses the patch, and the removal, when there is no finished build to work on.
const std::string coreFirst = "Error: please install the Beta build core first.";

// The record of the core beta-core.zip installed unsigned.
std::string coreRecord()
{
    // Built with format() rather than written out, so the tests follow the record's layout if it
    // changes. The empty patch means that only the core is installed.
    return buildRecord::format({.complete = true, .core = {"beta-core.zip", std::nullopt}, .patch = {}});
}

// The update command has this button besides its menu entry. The tests check the two side by side,
// since one left enabled would still offer the update.
bool updateButtonEnabled()
{
    return testsupport::buttonNamed("updateButton")->isEnabled();
}

// Adds the two channel archives to what ProgramTest supplies: the game directory, the server, and
// the logs `labels` (progress texts in order) and `changes` (widget changes such as
// "updateEntry=off").
class PrivateBuild : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        // The override replaces the base's set-up, so it has to be called explicitly.
        ProgramTest::SetUp();
        server.reply("/beta-core.zip", {.body = coreArchive});
        server.reply("/beta-patch.zip", {.body = makeZip({zipFile("bin/beta.bin", "beta patch")})});
    }

    config::Settings settings() const { return testsupport::channelSettings(server.url()); }

    // Starts the program with `local` installed and `remote` published.
    using ProgramTest::start;
    // Declaring start here would hide the base's overloads. The using-declaration above keeps the
    // three-argument one reachable, for this body and for tests that bring their own settings.
    void start(const std::string& local = "19", const std::string& remote = "19")
    {
        start(local, remote, settings());
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(game.path / name); }

    // Counts requests for any .zip, public or private, since the fixture was built and not since
    // the last start. In a loop it is therefore only good for showing that no round has fetched an
    // archive.
    std::size_t archiveFetches() const
    {
        std::size_t count = 0;
        for (const testsupport::Request& request : server.requests())
            count += request.path.ends_with(".zip") ? 1 : 0;
        return count;
    }

    // Unpacked and completed with its record, this gives four entries in the channel folder: bin,
    // bin/beta.bin, readme.txt and .kestrin-channel. The repeated text makes the Deflate member
    // much smaller in the archive than on disk.
    const std::string coreArchive = makeZip({zipFolder("bin/"), zipFile("bin/beta.bin", "beta core"),
        zipFile("readme.txt", std::string(5000, 'r'), testsupport::ZipMethod::Deflate)});
};

TEST_F(PrivateBuild, PreconditionsRefuseAndChangeNothingElse)
{
    struct Case {
        const char* what;
        std::function<void(const testsupport::GameDirectory&)> arrange;
        // Called directly, because the menu does not offer these operations in the states arranged
        // here, and triggering a disabled QAction does nothing.
        void (*operation)();
        std::string text;
    };
    const auto installed = [](const testsupport::GameDirectory& g) { g.installChannel(); };
    const auto unknown = [](const testsupport::GameDirectory& g) { g.write("Beta/bin/beta.bin", "half"); };
    // Begins as a finished build, then has its record overwritten with one that says incomplete,
    // so the folder has all its files but does not count as installed.
    const auto inProgress = [](const testsupport::GameDirectory& g) {
        g.installChannel();
        g.write("Beta/.kestrin-channel",
            buildRecord::format({.complete = false, .core = {"beta-core.zip", std::nullopt}, .patch = {}}));
    };
    const auto file = [](const testsupport::GameDirectory& g) { g.write("Beta", "a file"); };
    const auto nothing = [](const testsupport::GameDirectory&) {};
    const std::vector<Case> cases = {
        {"core over an installed build", installed, updater::privateCore, removeFirst},
        {"patch without folder", nothing, updater::privatePatch, coreFirst},
        {"remove without folder", nothing, updater::removePrivate, coreFirst},
        // Not an installed build: only the core is offered, and only it proceeds.
        {"patch over a folder without a record", unknown, updater::privatePatch, coreFirst},
        {"patch over a patch that did not finish", inProgress, updater::privatePatch, coreFirst},
        {"patch over a file", file, updater::privatePatch, coreFirst},
    };
    for (const Case& c : cases) {
        // The game directory outlives the round, so each arrangement has to begin without a
        // channel folder.
        std::filesystem::remove_all(game.path / "Beta");
        c.arrange(game);
        // A local 18 against a published 19 leaves the update offered, so the checks below can
        // tell whether the refusal wrongly switched it off.
        start("18", "19");
        const std::string entriesBefore = channelEntries();
        c.operation();
        ASSERT_EQ(boxes().size(), 1u) << c.what;
        EXPECT_EQ(boxes()[0].kind, BoxKind::Error) << c.what;
        EXPECT_EQ(boxes()[0].title, "Kestrin Error") << c.what;
        EXPECT_EQ(boxes()[0].text, c.text) << c.what;
        EXPECT_EQ(boxes()[0].parent, "window") << c.what;
        // A refusal must not touch a widget even briefly: switching an entry off and on again
        // would leave the same end state but show up here. The message, and with it
        // changes.front(), is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(changes.empty()) << c.what << ": " << changes.front();
        EXPECT_FALSE(gui::busy()) << c.what;
        EXPECT_FALSE(gui::workerRunning()) << c.what;
        EXPECT_EQ(channelEntries(), entriesBefore) << c.what;
        EXPECT_TRUE(entryEnabled(Entry::Update)) << c.what;
        EXPECT_TRUE(updateButtonEnabled()) << c.what;
        // Still the text of the idle program: a refusal is reported in the box alone.
        EXPECT_EQ(labelText("progressLabel"), "Select an option below.") << c.what;
        EXPECT_EQ(archiveFetches(), 0u) << c.what;
        testsupport::resetProgram();
    }
}

// Follows one core install through its three stages: the opening steps, the worker's result on
// disk, and the idle state that comes after.
TEST_F(PrivateBuild, CoreInstallsIntoTheChannelFolder)
{
    start();
    ASSERT_EQ(channelEntries(), "core");
    testsupport::entry(Entry::PrivateCore)->trigger();
    // Opening steps on the GUI thread, before the worker has done anything.
    EXPECT_TRUE(gui::busy());
    EXPECT_FALSE(entryEnabled(Entry::Update));
    EXPECT_FALSE(entryEnabled(Entry::DisplayMessages));
    // An empty string means that none of the three channel entries is enabled.
    EXPECT_EQ(channelEntries(), "");
    // The files, labels and entries checked from here on are settled only once the operation is
    // over.
    ASSERT_TRUE(testsupport::waitForOperation());

    EXPECT_EQ(labels,
        (std::vector<std::string>{"Downloading latest beta-core.zip archive.",
            "Extracting beta-core.zip archive.", "Deleting beta-core.zip archive.",
            "Latest Beta build beta-core.zip is now installed!"}));
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(game.read("Beta/bin/beta.bin"), "beta core");
    EXPECT_EQ(game.read("Beta/readme.txt"), std::string(5000, 'r'));
    // The archive's members belong in the channel folder; none may land in the game directory
    // itself.
    EXPECT_FALSE(exists("bin"));
    EXPECT_FALSE(exists("readme.txt"));
    EXPECT_FALSE(exists("beta-core.zip"));
    // Installing the channel build leaves the version of the installed game as it was.
    EXPECT_EQ(game.read("version"), "19");
    // One point per chunk of a ninetieth of the archive, then 5 for extracting and 5 for deleting.
    const std::uint64_t length = coreArchive.size();
    // The lower bound of 1 keeps the chunk from becoming zero for an archive under 90 bytes. The
    // division below rounds up to count a last, partial chunk: 460 bytes give chunks of 460 / 90 =
    // 5, then (460 + 4) / 5 = 92 points, and 102 with the ten for extracting and deleting.
    const std::uint64_t chunk = std::max<std::uint64_t>(1, length / 90);
    EXPECT_EQ(gui::progress(), static_cast<int>((length + chunk - 1) / chunk) + 10);
    // The messages entry goes off before any other widget changes.
    EXPECT_EQ(changes.front(), "displayMessagesEntry=off");

    // Idle: Patch and Remove offered for the new folder; Core keeps its busy-state off.
    EXPECT_FALSE(gui::busy());
    EXPECT_EQ(channelEntries(), "patch remove");
    EXPECT_TRUE(entryEnabled(Entry::DisplayMessages));
    EXPECT_TRUE(entryEnabled(Entry::DownloadCore));
    EXPECT_TRUE(entryEnabled(Entry::DownloadPatch));
    EXPECT_FALSE(testsupport::programEnded());
}

TEST_F(PrivateBuild, PatchInstallsOverTheFolderAndIsOfferedNoMore)
{
    // The patch is unpacked over the existing folder: this file is in the archive and gets
    // replaced, while keep.txt is not and must survive.
    game.write("Beta/bin/beta.bin", "old");
    game.write("Beta/keep.txt", "kept");
    game.installChannel();
    start();
    ASSERT_EQ(channelEntries(), "patch remove");
    ASSERT_TRUE(testsupport::choose(Entry::PrivatePatch));
    EXPECT_EQ(labels,
        (std::vector<std::string>{"Downloading latest beta-patch.zip archive.",
            "Extracting beta-patch.zip archive.", "Deleting beta-patch.zip archive.",
            "Latest Beta build beta-patch.zip is now installed!"}));
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(game.read("Beta/bin/beta.bin"), "beta patch");
    EXPECT_EQ(game.read("Beta/keep.txt"), "kept");
    EXPECT_FALSE(exists("beta-patch.zip"));
    // The record names the patch over the core, finished.
    buildRecord::Record patched;
    patched.complete = true;
    patched.core.archive = "beta-core.zip";
    // emplace() makes the patch part present, with only its archive named; in coreRecord() that
    // part is empty.
    patched.patch.emplace().archive = "beta-patch.zip";
    EXPECT_EQ(game.read("Beta/.kestrin-channel"), buildRecord::format(patched));
    EXPECT_EQ(channelEntries(), "remove");
    // The idle state offered Patch, then the install took it back.
    const auto on = std::find(changes.begin(), changes.end(), "privatePatchEntry=on");
    ASSERT_NE(on, changes.end());
    // The search begins at the "on" found above, so the "off" from the opening steps, which comes
    // earlier, cannot satisfy it.
    EXPECT_NE(std::find(on, changes.end(), "privatePatchEntry=off"), changes.end());
}

TEST_F(PrivateBuild, ProgramsOfThePrivateBuildRun)
{
    // Scripts instead of plain files, so that the installed members can be executed.
    server.reply("/beta-core.zip", {.body = makeZip({zipScript("bin/beta", "beta core")})});
    server.reply("/beta-patch.zip", {.body = makeZip({zipScript("bin/beta", "beta patch")})});
    start();
    ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
    ASSERT_TRUE(boxes().empty());
    // The file runs only if it was unpacked with execute permission. The patch then repeats the
    // check for a file that replaces an existing one.
    EXPECT_EQ(testsupport::runProgram(game.path / "Beta/bin/beta", game.path), "beta core\n");
    ASSERT_TRUE(testsupport::choose(Entry::PrivatePatch));
    ASSERT_TRUE(boxes().empty());
    EXPECT_EQ(testsupport::runProgram(game.path / "Beta/bin/beta", game.path), "beta patch\n");
}

// The after-operation check can raise a box that holds the worker; entries clicked meanwhile
// must not start an operation that waits for that worker, or the program would hang for good.
TEST_F(PrivateBuild, EntriesClickedWhileTheAfterOperationCheckHoldsABoxLeaveTheProgramToEnd)
{
    const std::filesystem::path versionFile = game.path / "version";
    // The version file disappears while the archive is being requested, after start-up has already
    // read it, so the check after the install is the first to miss it.
    server.handle(
        "/beta-core.zip", [this, versionFile](const httplib::Request&, httplib::Response& response) {
            std::filesystem::remove(versionFile);
            response.set_content(coreArchive, "application/zip");
        });
    std::vector<std::string> enabledDuringTheBox;
    // The callback runs while the box is up, the moment at which a click could begin an operation
    // that waits for the held worker.
    testsupport::recordBoxes([&](const testsupport::RecordedBox&) {
        enabledDuringTheBox.push_back(channelEntries());
        // Each of these must be disabled by now, as disabled actions and buttons ignore trigger()
        // and click(). One left enabled would start its operation right here.
        for (const Entry which :
            {Entry::PrivateCore, Entry::PrivatePatch, Entry::RemovePrivate, Entry::Update})
            testsupport::entry(which)->trigger();
        testsupport::buttonNamed("updateButton")->click();
    });
    start();
    ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
    ASSERT_EQ(boxes().size(), 1u);
    // rfind with position 0 can only match at the beginning, so this is a prefix test.
    EXPECT_EQ(boxes()[0].text.rfind("Local version information file cannot be found.", 0), 0u)
        << boxes()[0].text;
    // One element that is itself empty: the box came up once, and no channel entry was enabled at
    // that time.
    EXPECT_EQ(enabledDuringTheBox, std::vector<std::string>{""});
    EXPECT_TRUE(testsupport::programEnded());
}

TEST_F(PrivateBuild, RemovalDeletesTheFolderOnTheGuiThread)
{
    game.write("Beta/bin/deep/er/file.bin", "x");
    game.write("Beta/readme.txt", "y");
    game.installChannel();
    // On POSIX systems deleting a file needs write permission on its folder, not on the file, so a
    // read-only file must not stop the removal.
    std::filesystem::permissions(game.path / "Beta/readme.txt", std::filesystem::perms::owner_read);
    // The versions differ so that the check after the removal has to enable the update; that is
    // the last change expected below.
    start("18", "19");
    testsupport::entry(Entry::RemovePrivate)->trigger();
    // Done by the time the command returns.
    EXPECT_FALSE(gui::workerRunning());
    EXPECT_FALSE(exists("Beta"));
    // The name the folder is moved to before its content is deleted; it must be gone as well.
    EXPECT_FALSE(exists(".Beta.removing"));
    EXPECT_EQ(labelText("progressLabel"), "Successfully removed the Beta build.");
    // The closing text is the only one: unlike an install, a removal shows no progress steps.
    EXPECT_EQ(labels, std::vector<std::string>{"Successfully removed the Beta build."});
    EXPECT_EQ(gui::progress(), 100);
    EXPECT_EQ(channelEntries(), "core");
    EXPECT_TRUE(boxes().empty());
    EXPECT_FALSE(gui::busy());
    // The update entry is not disabled by the removal, only enabled by the check after it.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "updateEntry=off"), 0);
    EXPECT_EQ(changes.back(), "updateEntry=on");
    EXPECT_EQ(archiveFetches(), 0u);
}

TEST_F(PrivateBuild, RemovalLeavesTheTokenFile)
{
    const std::string key = fernet::generateKey().value();
    ASSERT_TRUE(tokenFile::write(game.path / "token.dat", key, "Ann", "secret", *platform::loginName()));
    game.installChannel();
    server.reply("/access.txt", {.body = "secret\r\n"});
    // "password" mode, with the key the token was written with, so the channel is open from the
    // start and the entries of an installed build are offered.
    start("19", "19", testsupport::passwordSettings(server.url(), key));
    ASSERT_EQ(channelEntries(), "patch remove");
    ASSERT_TRUE(testsupport::choose(Entry::RemovePrivate));
    EXPECT_FALSE(exists("Beta"));
    EXPECT_TRUE(exists("token.dat"));
    EXPECT_EQ(channelEntries(), "core");
    // The token that outlived the removal still opens the channel, so the core can be installed
    // again without a new login.
    ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
    EXPECT_EQ(game.read("Beta/bin/beta.bin"), "beta core");
    EXPECT_EQ(channelEntries(), "patch remove");
}

TEST_F(PrivateBuild, AfterOperationCheckComparesWithThePublishedVersion)
{
    struct Case {
        std::string local, remote;
        bool offered;
    };
    // The update is offered when the versions differ, not only when the local one is older: 20
    // against 19.5 counts. They are compared by value and not as text, so 19.5 and 19.50 are the
    // same.
    const std::vector<Case> versions = {{"18", "19", true}, {"19", "19", false}, {"20", "19.5", true},
        {"19.5", "19.50", false}, {"0", "19", true}};
    const std::vector<std::pair<const char*, Entry>> operations
        = {{"core", Entry::PrivateCore}, {"patch", Entry::PrivatePatch}, {"remove", Entry::RemovePrivate}};
    // Runs every operation against every pair of versions, because each of them ends with the same
    // check.
    for (const auto& [name, which] : operations) {
        for (const Case& c : versions) {
            const std::string what = std::string(name) + " " + c.local + "/" + c.remote;
            std::filesystem::remove_all(game.path / "Beta");
            // The patch and the removal need a finished build to work on, while the core refuses
            // to install over one.
            if (which != Entry::PrivateCore)
                game.installChannel();
            start(c.local, c.remote);
            ASSERT_TRUE(testsupport::choose(which));
            EXPECT_TRUE(boxes().empty()) << what;
            EXPECT_EQ(entryEnabled(Entry::Update), c.offered) << what;
            EXPECT_EQ(updateButtonEnabled(), c.offered) << what;
            testsupport::resetProgram();
        }
    }
}

TEST_F(PrivateBuild, PrivateArchiveNamedLikeTheCoreIsTheCore)
{
    config::Settings s = settings();
    // Gives the private core the archive name of the game's own core, which the rest of the test
    // shows to be treated as that core.
    s.privateCoreArchive = "core-lnx.zip";
    server.reply("/core-lnx.zip", {.body = makeZip({zipFile("game.bin", "from the core")})});
    start("19", "19", s);
    ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
    // Three of the labels carry the version, as for the game's own core; the closing one names the
    // channel build without it.
    EXPECT_EQ(labels,
        (std::vector<std::string>{"Downloading latest core-lnx.zip (v19) archive.",
            "Extracting core-lnx.zip (v19) archive.", "Deleting core-lnx.zip (v19) archive.",
            "Latest Beta build core-lnx.zip is now installed!"}));
    // The content lands in the game directory, not in the channel folder, which ends up holding
    // nothing but its record.
    EXPECT_EQ(game.read("game.bin"), "from the core");
    EXPECT_TRUE(std::filesystem::is_directory(game.path / "Beta"));
    // tree() maps each path to "folder", or to "file:" and the content, so comparing whole maps
    // also rules out entries nobody expected.
    EXPECT_EQ(testsupport::tree(game.path / "Beta"),
        (std::map<std::string, std::string>{{".kestrin-channel",
            "file:"
                + buildRecord::format(
                    {.complete = true, .core = {"core-lnx.zip", std::nullopt}, .patch = {}})}}));
}

// The core is unpacked beside the channel folder, which appears only once the build is complete.
TEST_F(PrivateBuild, ChannelFolderAppearsOnlyWhenTheCoreIsComplete)
{
    std::vector<std::string> seenAtDownload;
    // The handler runs when the archive is requested, which lets it look at the disk between the
    // opening steps and the unpacking.
    server.handle("/beta-core.zip", [&](const httplib::Request&, httplib::Response& response) {
        for (const char* name : {"Beta", ".Beta.staging"})
            if (exists(name))
                seenAtDownload.emplace_back(name);
        response.set_content(coreArchive, "application/zip");
    });
    start();
    ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
    EXPECT_TRUE(boxes().empty());
    // The staging folder is made before the download, so a folder that cannot be created is
    // noticed before an archive is fetched.
    EXPECT_EQ(seenAtDownload, std::vector<std::string>{".Beta.staging"});
    EXPECT_EQ(testsupport::tree(game.path / "Beta"),
        (std::map<std::string, std::string>{{"bin", "folder"}, {"bin/beta.bin", "file:beta core"},
            {"readme.txt", "file:" + std::string(5000, 'r')}, {".kestrin-channel", "file:" + coreRecord()}}));
    // Gone because it became the channel folder by a rename; nothing was copied out of it.
    EXPECT_FALSE(exists(".Beta.staging"));
}

// A core install that stops anywhere leaves no channel folder: the next start offers the core
// again, and that install clears what the stopped one left and completes.
TEST_F(PrivateBuild, CoreThatStopsLeavesNoChannelFolderAndTheNextOneCompletes)
{
    struct Case {
        const char* what;
        testsupport::Reply reply;
        std::string box; // "" when the player ended the program
    };
    // The first three end with an error box. The last reply never finishes by itself, so only the
    // player's Close can stop that download.
    const std::vector<Case> cases = {
        {"not found", {.status = 404}, "HTTP error: #404 Not Found.\n\nContact the Tarrowind developers."},
        {"cut short", {.body = coreArchive, .dropAfter = coreArchive.size() / 2},
            "The download of the beta-core.zip archive was interrupted: "},
        {"damaged", {.body = "not a zip archive"},
            "Local archive beta-core.zip is corrupted.\n\nContact the Tarrowind developers."},
        {"closed during the download", {.body = std::string(64 * 1024, 'x'), .endless = true}, ""},
    };
    for (const Case& c : cases) {
        // What an earlier stopped install left in the staging folder goes too.
        game.write(".Beta.staging/left/over.txt", "left over");
        server.reply("/beta-core.zip", c.reply);
        start();
        // A staging folder on its own does not count as an installed build.
        ASSERT_EQ(channelEntries(), "core") << c.what;
        testsupport::entry(Entry::PrivateCore)->trigger();
        if (c.box.empty()) {
            // Waits for the archive file to appear, so that Close arrives while the download is
            // really under way.
            ASSERT_TRUE(testsupport::waitUntil([this] { return exists("beta-core.zip"); })) << c.what;
            testsupport::entry(Entry::Close)->trigger();
        }
        ASSERT_TRUE(testsupport::waitForOperation()) << c.what;
        EXPECT_TRUE(testsupport::programEnded()) << c.what;
        // A failure gives exactly one box, while closing the program gives none.
        ASSERT_EQ(boxes().size(), c.box.empty() ? 0u : 1u) << c.what;
        if (!c.box.empty()) {
            EXPECT_TRUE(boxes()[0].text.starts_with(c.box)) << c.what << ": " << boxes()[0].text;
        }
        EXPECT_FALSE(exists("Beta")) << c.what;
        // Checks the old content and not the staging folder itself, which a stopped install may
        // leave behind for the next one to clear.
        EXPECT_FALSE(exists(".Beta.staging/left")) << c.what;
        testsupport::resetProgram();

        // Second half of the round: the same game directory, now with a sound archive.
        server.reply("/beta-core.zip", {.body = coreArchive});
        start();
        EXPECT_EQ(channelEntries(), "core") << c.what;
        ASSERT_TRUE(testsupport::choose(Entry::PrivateCore)) << c.what;
        EXPECT_TRUE(boxes().empty()) << c.what;
        // The four entries of a complete core install; the leftover file would make it more.
        EXPECT_EQ(testsupport::tree(game.path / "Beta").size(), 4u) << c.what;
        EXPECT_FALSE(exists(".Beta.staging")) << c.what;
        EXPECT_FALSE(exists("beta-core.zip")) << c.what;
        EXPECT_EQ(channelEntries(), "patch remove") << c.what;
        testsupport::resetProgram();
        // Otherwise the next round would find a finished build and be offered patch and remove
        // instead of the core.
        std::filesystem::remove_all(game.path / "Beta");
    }
}

// Whatever took the channel folder's name while the core was unpacked is never replaced.
TEST_F(PrivateBuild, CoreNeverReplacesWhatTookTheFoldersNameMeanwhile)
{
    // Puts a folder at the channel's name after the operation has begun but before the finished
    // build is moved there, which is the gap this test is about.
    server.handle("/beta-core.zip", [&](const httplib::Request&, httplib::Response& response) {
        game.write("Beta/mine.txt", "the player's");
        response.set_content(coreArchive, "application/zip");
    });
    start();
    ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Error);
    // The last part of the text is the system's reason for the failed rename, so only the
    // beginning and the end are compared.
    EXPECT_TRUE(boxes()[0].text.starts_with("The Beta build folder could not be put in place.\n\nCannot "
                                            "rename .Beta.staging to Beta: "))
        << boxes()[0].text;
    EXPECT_TRUE(boxes()[0].text.ends_with(testsupport::contact)) << boxes()[0].text;
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_EQ(testsupport::tree(game.path / "Beta"),
        (std::map<std::string, std::string>{{"mine.txt", "file:the player's"}}));
    // The unpacked build is still in the staging folder, which shows that the rename came after
    // the unpacking and that its failure deletes nothing.
    EXPECT_EQ(game.read(".Beta.staging/bin/beta.bin"), "beta core");
}

// A member that would land on the channel folder's record, or on its temporary name, could make
// a build that did not finish look finished: the archive is refused before anything is written.
TEST_F(PrivateBuild, MemberOnTheChannelRecordIsRefused)
{
    // The second name begins with "./", which leads to the same place as the name without it, so
    // comparing the names as plain text would not recognise it.
    for (const char* name : {".kestrin-channel", "./..kestrin-channel.partial"}) {
        SCOPED_TRACE(name);
        server.reply("/beta-core.zip",
            {.body = makeZip({zipFile("bin/beta.bin", "beta core"), zipFile(name, "state: complete\n")})});
        start();
        ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].text,
            "Local archive beta-core.zip could not be extracted: a member would land on .kestrin-channel, the "
            "record of the Beta build folder.\n\nContact the Tarrowind developers.");
        EXPECT_TRUE(testsupport::programEnded());
        EXPECT_FALSE(exists("Beta"));
        // The harmless member comes first in the archive. If members were checked one at a time
        // while unpacking, bin would already exist when the second one is refused.
        EXPECT_FALSE(exists(".Beta.staging/bin"));
        testsupport::resetProgram();
        // The next round again expects exactly one box.
        testsupport::clearBoxes();
    }
}

TEST_F(PrivateBuild, FolderThatCannotBeCreatedEndsTheProgramWithItsReason)
{
    config::Settings s = settings();
    // The parent folder "missing" does not exist. The staging name is formed from the last part of
    // the path only, which gives missing/.sub.staging in the message below.
    s.privateBuildChannelName = "missing/sub";
    start("19", "19", s);
    ASSERT_TRUE(entryEnabled(Entry::PrivateCore));
    ASSERT_TRUE(testsupport::choose(Entry::PrivateCore));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes()[0].parent, "window");
    EXPECT_EQ(boxes()[0].text,
        "The missing/sub build folder could not be created.\n\nCannot create folder "
        "missing/.sub.staging: No such file or directory.\n\nContact the Tarrowind developers.");
    EXPECT_TRUE(testsupport::programEnded());
    // The failure comes before the download begins.
    EXPECT_EQ(archiveFetches(), 0u);
}

// What stands at the channel's name without a finished install's record (a file, a folder
// of an updater without the record, an install cut short) is no installed build: the core is
// offered, and its install replaces it.
TEST_F(PrivateBuild, WhatIsNotAnInstalledBuildIsReplacedByTheCore)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Four ways to have something at the channel's name that is not a finished build. The third
    // has a record file whose text is not a valid record, although it contains the word
    // "complete".
    const std::vector<Case> cases = {
        {"a file", [this] { game.write("Beta", "a file, not a folder"); }},
        {"a folder without a record", [this] { game.write("Beta/bin/beta.bin", "half"); }},
        {"a record that is not one", [this] { game.write("Beta/.kestrin-channel", "complete\n"); }},
        {"a patch that did not finish",
            [this] {
                game.write("Beta/.kestrin-channel",
                    buildRecord::format(
                        {.complete = false, .core = {"beta-core.zip", std::nullopt}, .patch = {}}));
            }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(game.path / "Beta");
        c.arrange();
        // Left by a removal that stopped part way; the core install has to clear this folder too.
        game.write(".Beta.removing/left.txt", "what a removal left");
        start();
        ASSERT_EQ(channelEntries(), "core") << c.what;
        ASSERT_TRUE(testsupport::choose(Entry::PrivateCore)) << c.what;
        EXPECT_TRUE(boxes().empty()) << c.what;
        // The whole tree is compared, so nothing of what stood there before, such as the "half"
        // file, may survive in the new build.
        EXPECT_EQ(testsupport::tree(game.path / "Beta"),
            (std::map<std::string, std::string>{{"bin", "folder"}, {"bin/beta.bin", "file:beta core"},
                {"readme.txt", "file:" + std::string(5000, 'r')},
                {".kestrin-channel", "file:" + coreRecord()}}))
            << c.what;
        EXPECT_FALSE(exists(".Beta.removing")) << c.what;
        EXPECT_FALSE(exists(".Beta.staging")) << c.what;
        EXPECT_EQ(channelEntries(), "patch remove") << c.what;
        testsupport::resetProgram();
    }
}

TEST_F(PrivateBuild, RemovalThatFailsPartWayEndsTheProgram)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser may delete a file in a read-only folder";
    game.write("Beta/a.txt", "a");
    game.write("Beta/locked/file.bin", "x");
    game.installChannel();
    // Reading and entering the folder stay allowed, but deleting an entry needs write permission,
    // so the removal fails at locked/file.bin.
    std::filesystem::permissions(
        game.path / "Beta/locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    start();
    ASSERT_TRUE(testsupport::choose(Entry::RemovePrivate));
    // The folder left the channel's name first: what could not be deleted is hidden beside it.
    const bool leftBehind = exists(".Beta.removing/locked/file.bin");
    // Permission is given back before the first ASSERT that could leave the test, so the game
    // directory can be cleaned up afterwards. What was left behind had to be read first.
    std::filesystem::permissions(game.path / ".Beta.removing/locked", std::filesystem::perms::owner_all);
    EXPECT_TRUE(leftBehind);
    // The channel's name is free although the deletion failed, so a half-deleted build never
    // stands under it.
    EXPECT_FALSE(exists("Beta"));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_TRUE(boxes()[0].text.starts_with("The Beta build folder could not be removed completely.\n\n"))
        << boxes()[0].text;
    // The box passes on the system's own reason, the text for a refused access.
    EXPECT_NE(boxes()[0].text.find("Permission denied"), std::string::npos) << boxes()[0].text;
    EXPECT_TRUE(testsupport::programEnded());
}

} // namespace
