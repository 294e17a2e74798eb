/*
 * Starts the updater on a game directory and a loopback server, and checks what the user would
 * see: labels, menu entries, buttons and boxes. A test writes the local version file, publishes a
 * remote one, calls updater::start and then reads the window or the recorded boxes. The refusals
 * also look at the server's request list, which shows how far a start got before it ended. Program
 * state outlives a call to start, so tests that start more than once reset the program in between.
 */
#include "fs/folder_lock.h"
#include "gui/lifecycle.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "privateBuildChannel/auth_window.h"
#include "program.h"
#include "updater/startup.h"

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

using gui::Entry;
using testsupport::boxes;
using testsupport::contact;
using testsupport::entryEnabled;
using testsupport::entryText;
using testsupport::labelText;

// Boxes are recorded instead of shown, so a start that fails returns at once and its box can be
// read afterwards. The reset in TearDown covers the last start of a test; loops do their own.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override { testsupport::recordBoxes(); }
    void TearDown() override { testsupport::resetProgram(); }

    // Built anew on each call, so a test can change its copy without touching the next start.
    config::Settings settings() const { return testsupport::plainSettings(server.url()); }
    void publish(const std::string& version) { server.reply("/version", {.body = version}); }

    testsupport::GameDirectory game;
    // Declared after game because it is built from game.path, and members are initialised in the
    // order of their declaration.
    testsupport::LoopbackServer server{game.path};
};

// One pair of version texts and the offer it must lead to. label is checked on both the menu entry
// and the update button, and offered on both as their enabled state; the shown texts are what the
// two version labels read.
struct OfferCase {
    std::string local;
    std::string remote;
    std::string label;
    bool offered;
    std::string localShown;
    std::string remoteShown;
};

TEST_F(StartUp, InitialOffer)
{
    // Versions compare as numbers: "19.5" and "19.50" are equal, so nothing is offered, and a
    // local 20 is not taken back to 19.5. A local 0 reads "Install Game" only while the server has
    // something newer; with 0 on both sides the label is "Update Game", and disabled.
    const std::vector<OfferCase> cases = {
        {"0", "19", "Install Game", true, "0.0", "19.0"},
        {"19", "19.5", "Update Game", true, "19.0", "19.5"},
        {"19.5", "19.50", "Update Game", false, "19.5", "19.5"},
        {"20", "19.5", "Update Game", false, "20.0", "19.5"},
        {"0", "0", "Update Game", false, "0.0", "0.0"},
    };
    for (const OfferCase& c : cases) {
        game.write("version", c.local);
        publish(c.remote);
        // The files are written before this call because start reads them. On failure the message
        // gives the pair, as the loop has no other trace.
        ASSERT_TRUE(updater::start(settings())) << c.local << " / " << c.remote;
        EXPECT_EQ(entryText(Entry::Update), c.label);
        EXPECT_EQ(testsupport::buttonNamed("updateButton")->text().toStdString(), c.label);
        EXPECT_EQ(entryEnabled(Entry::Update), c.offered);
        EXPECT_EQ(testsupport::buttonNamed("updateButton")->isEnabled(), c.offered);
        EXPECT_EQ(labelText("localVersionLabel"), c.localShown);
        EXPECT_EQ(labelText("remoteVersionLabel"), c.remoteShown);
        EXPECT_TRUE(boxes().empty());
        // The next start needs a program without the window and offer of this one.
        testsupport::resetProgram();
    }
}

TEST_F(StartUp, IncompleteSettingsEndBeforeAnythingIsRead)
{
    // One required setting is emptied in an otherwise complete set, so the details must name
    // gameTitle and nothing else.
    config::Settings incomplete = settings();
    incomplete.gameTitle.clear();
    EXPECT_FALSE(updater::start(incomplete));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, gui::BoxKind::Error);
    EXPECT_EQ(boxes()[0].title, "Kestrin Error");
    // The two spaces before "developers" are expected: the game's title belongs between them, and
    // it is the setting that is empty.
    EXPECT_EQ(boxes()[0].text,
        "Error: data is missing from the program configuration.\n\nContact the  developers.");
    EXPECT_EQ(boxes()[0].parent, "none");
    EXPECT_EQ(boxes()[0].details, "settings left empty in this build: gameTitle");
    EXPECT_TRUE(server.requests().empty());
    // The window exists while the box is shown; nothing is bound or enabled.
    EXPECT_FALSE(entryEnabled(Entry::Update));
    EXPECT_TRUE(testsupport::programEnded());
}

TEST_F(StartUp, MissingLocalFileAsksTheServerNothing)
{
    // The server has a good answer ready, so an empty request list shows that the start stopped at
    // the missing local file and not at a failed fetch.
    publish("19");
    EXPECT_FALSE(updater::start(settings()));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
        "Local version information file cannot be found. Please make sure you are running the program in "
        "the same directory as the version file (most often, your game directory).\n\nIf you are running the "
        "program in the correct location and the error persists, please contact the Tarrowind developers.");
    EXPECT_EQ(boxes()[0].parent, "window");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(StartUp, VersionFailuresShowTheirBox)
{
    struct Case {
        const char* what;
        std::string local;
        std::function<void(testsupport::LoopbackServer&)> serve;
        std::string text;
    };
    // Local faults are paired with a good remote "19", and remote faults with a good local "0", so
    // only one side can cause the box. "Not found" registers no reply at all. The mark and "19"
    // are separate literals because a hex escape takes every hex digit after it, and "\xBF19"
    // would be read as one character. The endless reply is ended by the 16 MiB limit.
    const std::vector<Case> cases = {
        {"local invalid", "19,5", [](auto& s) { s.reply("/version", {.body = "19"}); },
            std::string("Local version information file contains invalid contents.") + contact},
        {"local BOM",
            "\xEF\xBB\xBF"
            "19",
            [](auto& s) { s.reply("/version", {.body = "19"}); },
            std::string("Local version information file contains invalid contents.") + contact},
        {"not found", "0", [](auto&) {},
            "Failed to reach the remote server's version information file.\n\nNot Found"},
        {"server error", "0", [](auto& s) { s.reply("/version", {.status = 503}); },
            "Failed to reach the remote server's version information file.\n\nService Unavailable"},
        {"web page", "0", [](auto& s) { s.reply("/version", {.body = "<html><body>19</body></html>"}); },
            std::string("Remote version information file contains invalid contents.") + contact},
        {"empty body", "0", [](auto& s) { s.reply("/version", {.body = ""}); },
            std::string("Remote version information file contains invalid contents.") + contact},
        {"larger than a server text may be", "0",
            [](auto& s) { s.reply("/version", {.body = std::string(64 * 1024, '1'), .endless = true}); },
            "The remote server's version information file could not be received completely.\n\nThe file is "
            "larger than 16 MiB, the most that is read of it"},
    };
    for (const Case& c : cases) {
        // A server for each case, so that a reply registered for one can't answer the next. The
        // fixture's own server takes no part here.
        testsupport::LoopbackServer local;
        c.serve(local);
        game.write("version", c.local);
        EXPECT_FALSE(updater::start(testsupport::plainSettings(local.url()))) << c.what;
        ASSERT_EQ(boxes().size(), 1u) << c.what;
        EXPECT_EQ(boxes()[0].text, c.text) << c.what;
        EXPECT_EQ(boxes()[0].title, "Kestrin Error") << c.what;
        // While the box is shown the labels still read "0".
        EXPECT_EQ(labelText("remoteVersionLabel"), "0") << c.what;
        testsupport::resetProgram();
    }
}

// Another updater holds the folder (here another opening of it in this process, which the lock
// tells apart just as it tells another process): this one says so and ends before it reads or
// fetches anything.
TEST_F(StartUp, SecondCopyInTheFolderSaysSoAndEndsBeforeAnythingIsRead)
{
    game.write("version", "0");
    publish("19");
    // The lock lasts as long as the descriptor in first, so first has to stay alive through the
    // refused start.
    auto first = files::lockFolder(game.path);
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_FALSE(updater::start(settings()));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, gui::BoxKind::Warning);
    EXPECT_EQ(boxes()[0].title, "Kestrin Warning");
    EXPECT_EQ(boxes()[0].text,
        "Kestrin is already running in this folder.\n\nSwitch to the Tarrowind Updater window that is open, "
        "or close it before you start the updater again.");
    EXPECT_EQ(boxes()[0].parent, "window");
    EXPECT_TRUE(testsupport::programEnded());
    // The server would have answered "19", so both this and the label still at "0" show that the
    // lock is taken before either version is read.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(labelText("localVersionLabel"), "0");
    EXPECT_FALSE(entryEnabled(Entry::Update));
    testsupport::resetProgram();

    // Once the first copy has ended, the folder is free again.
    *first = files::Fd();
    // Assigning an empty Fd just above closed the descriptor that held the lock. The same settings
    // and files now start, so the lock alone was what stopped the first try.
    EXPECT_TRUE(updater::start(settings()));
    EXPECT_TRUE(boxes().empty());
    // While this copy runs, the folder is its own.
    const auto another = files::lockFolder(game.path);
    // Fatal because error() may be read only when there is no lock. start() has returned by now,
    // so the running program, and not the call, holds the folder.
    ASSERT_FALSE(another);
    EXPECT_EQ(another.error().kind, files::LockError::Held);
}

TEST_F(StartUp, StatusWithoutReasonPhraseShowsTheNumber)
{
    // The raw server is given the response itself, which allows a status line with an empty reason
    // phrase. With no phrase to show, the box has another first sentence and gives the number 404.
    testsupport::RawServer raw;
    raw.reply("/version", testsupport::rawResponse(404, ""));
    game.write("version", "0");
    EXPECT_FALSE(updater::start(testsupport::plainSettings(raw.url())));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, "Server could not fulfill the request.\n\n404");
}

TEST_F(StartUp, RefusedConnectionGivesTheReason)
{
    game.write("version", "0");
    // Opens a server only to learn a port, then closes it at the end of the block, so that nothing
    // listens there when the updater connects.
    int port = 0;
    {
        testsupport::LoopbackServer closed;
        port = closed.port();
    }
    EXPECT_FALSE(updater::start(testsupport::plainSettings("http://127.0.0.1:" + std::to_string(port))));
    ASSERT_EQ(boxes().size(), 1u);
    // The reason's wording comes from the system, so only its form is checked: it follows this
    // prefix, is not empty and stays on one line.
    const std::string prefix = "Failed to reach the remote server's version information file.\n\n";
    EXPECT_EQ(boxes()[0].text.substr(0, prefix.size()), prefix);
    EXPECT_GT(boxes()[0].text.size(), prefix.size());
    EXPECT_EQ(boxes()[0].text.find('\n', prefix.size()), std::string::npos);
}

TEST_F(StartUp, WindowStructure)
{
    game.write("version", "0");
    publish("1.5");
    // The settings are chosen so that entries end up in both states: no changelog address turns
    // View Changelog off, a game address turns About Tarrowind on, and the method "none" gives the
    // channel menu but leaves Authorization off.
    config::Settings s = settings();
    s.authMethod = "none";
    s.privateBuildChannelName = "Beta";
    s.privateCoreArchive = "b-core.zip";
    s.privatePatchArchive = "b-patch.zip";
    s.changelogURL = "";
    s.gameURL = "http://example.invalid/game";
    ASSERT_TRUE(updater::start(s));

    QMainWindow* window = gui::mainWindow();
    EXPECT_EQ(window->windowTitle().toStdString(), "Tarrowind Updater");
    EXPECT_EQ(window->width(), 300);
    EXPECT_EQ(window->height(), 300);

    std::vector<std::string> menus;
    for (QAction* menu : window->menuBar()->actions())
        menus.push_back(menu->text().toStdString());
    EXPECT_EQ(menus, (std::vector<std::string>{"Actions", "Beta Build Channel", "About"}));

    // Turns one menu into a list of texts, "-" for a separator and otherwise the label with its
    // state, such as "Close (on)". Comparing whole lists also catches an entry that is added,
    // moved or missing.
    const auto entries = [&](int menu) {
        std::vector<std::string> labels;
        for (QAction* action : window->menuBar()->actions()[menu]->menu()->actions()) {
            labels.push_back(action->isSeparator() ? "-" : action->text().toStdString());
            if (!action->isSeparator())
                labels.back() += action->isEnabled() ? " (on)" : " (off)";
        }
        return labels;
    };
    EXPECT_EQ(entries(0),
        (std::vector<std::string>{"Install Game (on)", "Display Game Developer Messages (off)", "-",
            "View Changelog (off)", "Download Latest Core (on)", "Download Latest Patch (on)", "-",
            "Close (on)"}));
    // No channel build is installed in this directory: the core can be installed, while its patch
    // and the removal are off.
    EXPECT_EQ(entries(1),
        (std::vector<std::string>{"Authorization (off)", "-", "Install Latest Beta Build Core (on)",
            "Install Latest Beta Build Patch (off)", "Remove Beta Build (off)"}));
    EXPECT_EQ(entries(2), (std::vector<std::string>{"About Tarrowind (on)", "About Kestrin (on)"}));

    EXPECT_EQ(labelText("localVersionLabel"), "0.0");
    EXPECT_EQ(labelText("remoteVersionLabel"), "1.5");
    EXPECT_EQ(labelText("progressLabel"), "Select an option below.");
    // Widgets are found by object name, so renaming one in the window breaks these lookups even if
    // nothing visible changes.
    EXPECT_EQ(window->findChild<QProgressBar*>(QStringLiteral("progressBar"))->value(), 0);
    EXPECT_TRUE(testsupport::buttonNamed("closeButton")->isEnabled());
    for (const char* frame : {"versionFrame", "updateFrame", "creditFrame"})
        EXPECT_NE(window->findChild<QWidget*>(QString::fromLatin1(frame)), nullptr) << frame;
    EXPECT_FALSE(gui::ending());
}

// Settings reach the window and its boxes as written: a byte-order mark is a character like any
// other, and "[*]" is not Qt's "modified" placeholder.
TEST_F(StartUp, SettingsAreShownAsWritten)
{
    game.write("version", "0");
    publish("1.5");
    config::Settings s = testsupport::channelSettings(server.url());
    // The mark stands at the very start, where a text decoder could take it for an encoding sign
    // and drop it.
    s.gameTitle = "\xEF\xBB\xBFWard [*] Keep";
    s.installMessage = "\xEF\xBB\xBFWelcome [*]";
    s.privateBuildChannelName = "\xEF\xBB\xBF[*]Beta";
    ASSERT_TRUE(updater::start(s)) << (boxes().empty() ? "" : boxes()[0].text);

    // U+FEFF is the character that the bytes EF BB BF encode in UTF-8.
    const QChar mark(0xFEFF);
    // The title is read from the native window because Qt replaces "[*]" only on the way there;
    // the widget's windowTitle() would still return the text as it was set.
    QWindow* shown = gui::mainWindow()->windowHandle();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title(), mark + QStringLiteral("Ward [*] Keep Updater"));
    // This box is no failure. The local version is 0 and an install message is set, so a start
    // that succeeds shows the welcome.
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Welcome to \xEF\xBB\xBFWard [*] Keep!");
    EXPECT_EQ(boxes()[0].text, "\xEF\xBB\xBFWelcome [*]");
    EXPECT_EQ(
        gui::mainWindow()->menuBar()->actions()[1]->text(), mark + QStringLiteral("[*]Beta Build Channel"));

    // Opened directly instead of through the menu. Its title goes through Qt's placeholder
    // handling too, so it is also read from the native window.
    privateBuildChannel::createAuthWindow();
    const auto windows = gui::mainWindow()->findChildren<QWidget*>(QStringLiteral("authWindow"));
    ASSERT_EQ(windows.size(), 1);
    ASSERT_NE(windows[0]->windowHandle(), nullptr);
    EXPECT_EQ(
        windows[0]->windowHandle()->title(), mark + QStringLiteral("[*]Beta Build Channel Authorization"));
}

TEST_F(StartUp, IconFromTheIcoFileWhenPresent)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    // Checked at once, because without Qt's ICO support the file would not be written and the
    // first case below would fail for the wrong reason.
    ASSERT_TRUE(image.save(QString::fromStdString((game.path / "game.ico").string()), "ICO"));
    game.write("version", "19");
    publish("19");
    // A missing file and an empty path both leave the window without an icon, and neither keeps
    // the program from starting.
    for (const auto& [iconPath, expected] :
        std::vector<std::pair<std::string, bool>>{{"game.ico", true}, {"missing.ico", false}, {"", false}}) {
        config::Settings s = settings();
        s.iconPath = iconPath;
        ASSERT_TRUE(updater::start(s));
        EXPECT_EQ(!gui::mainWindow()->windowIcon().isNull(), expected) << iconPath;
        testsupport::resetProgram();
    }
}

TEST_F(StartUp, NoChannelMenuWithoutAuthMethod)
{
    game.write("version", "19");
    publish("19");
    ASSERT_TRUE(updater::start(settings()));
    // Actions and About remain; with an authMethod the channel menu stands between them. Looking
    // up one of the channel's entries must then give null.
    EXPECT_EQ(gui::mainWindow()->menuBar()->actions().size(), 2);
    EXPECT_EQ(testsupport::entry(Entry::Authorization), nullptr);
}

TEST_F(StartUp, LinkEntriesOpenTheirAddresses)
{
    std::vector<std::string> opened;
    // Records addresses in place of opening them. The lambda refers to the local list, so it is
    // taken out again at the end of the test.
    gui::setUrlOpener([&](const QString& address) { opened.push_back(address.toStdString()); });
    game.write("version", "19");
    publish("19");
    config::Settings s = settings();
    s.changelogURL = "http://example.invalid/log";
    s.gameURL = "http://example.invalid/game";
    ASSERT_TRUE(updater::start(s));
    for (const Entry which :
        {Entry::ViewChangelog, Entry::DownloadCore, Entry::DownloadPatch, Entry::AboutGame})
        testsupport::entry(which)->trigger();
    // The addresses come in the order of the triggers above. The two downloads are built from the
    // server's address and the archive names; the other two are the settings as written.
    EXPECT_EQ(opened,
        (std::vector<std::string>{"http://example.invalid/log", server.url("/core-lnx.zip"),
            server.url("/patch.zip"), "http://example.invalid/game"}));
    testsupport::entry(Entry::AboutKestrin)->trigger();
    // Only the count is checked for this entry: it opens exactly one address, whatever that is.
    EXPECT_EQ(opened.size(), 5u);
    gui::setUrlOpener({});
}

TEST_F(StartUp, CloseEntryAndButtonEndTheProgram)
{
    for (const bool useButton : {false, true}) {
        game.write("version", "19");
        publish("19");
        ASSERT_TRUE(updater::start(settings()));
        // Checked before the click or trigger, so that the end seen afterwards can only come from
        // it and not from the round before.
        EXPECT_FALSE(testsupport::programEnded());
        if (useButton)
            testsupport::buttonNamed("closeButton")->click();
        else
            testsupport::entry(Entry::Close)->trigger();
        EXPECT_TRUE(testsupport::programEnded());
        testsupport::resetProgram();
    }
}

} // namespace
