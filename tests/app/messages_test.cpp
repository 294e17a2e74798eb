/*
 * Starts the updater against a local HTTP server and a game directory, then checks which message
 * boxes came up, in what order, and which files were requested for them. The fixture records boxes
 * instead of showing them, publishes version 19 with default bodies, and builds settings that the
 * tests narrow. What appears depends on the local version file, the configured messages, the
 * authentication mode and the token file. Tests that start the program in a loop reset it after
 * each round, while the server and the game directory stay for the next one.
 */
#include "gui/boxes.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "platform/login.h"
#include "program.h"
#include "token/fernet.h"
#include "token/token_file.h"
#include "updater/messages.h"
#include "updater/startup.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using gui::BoxKind;
using gui::Entry;
using testsupport::boxes;
using testsupport::entryEnabled;

// The titles tell the sources apart: this one goes with installMessage, the next with messageFile
// and the last with privateMessageFile.
const std::string welcomeTitle = "Welcome to Tarrowind!";
const std::string developerTitle = "A Message from the Tarrowind Developers";
const std::string channelTitle = "Beta Build Channel Message";

// A box as the tests expect it: kind, title, text, parent.
struct Expected {
    BoxKind kind;
    std::string title;
    std::string text;
    // The cases below leave this out, so they all require a box raised over the main window.
    std::string parent = "window";
};

// Compares the recorded boxes with the expected ones in order, so a swapped pair fails as well as
// a missing box.
void expectBoxes(const std::vector<Expected>& expected, const std::string& what)
{
    const auto shown = boxes();
    // The loop indexes both lists by one size, so a different count must stop here. The ASSERT
    // returns from this helper only; the calling test goes on.
    ASSERT_EQ(shown.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(shown[i].kind, expected[i].kind) << what << " box " << i;
        EXPECT_EQ(shown[i].title, expected[i].title) << what << " box " << i;
        EXPECT_EQ(shown[i].text, expected[i].text) << what << " box " << i;
        EXPECT_EQ(shown[i].parent, expected[i].parent) << what << " box " << i;
    }
}

// gtest builds a new fixture for each test, so key, directory and server are fresh per test but
// shared by the rounds of a looping test. A loop must therefore rewrite each file and reply that
// an earlier round changed.
class Messages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be in place before a test starts the program, because start-up itself raises boxes.
        testsupport::recordBoxes();
        serveDefaults();
    }
    // gtest calls this even when an ASSERT ended the test body early, so the next test does not
    // inherit a running program.
    void TearDown() override { testsupport::resetProgram(); }

    // Every setting a channel needs; the message sources and the mode are the test's.
    config::Settings settings() const
    {
        // Begins with the password settings so that the key is already filled in; a test that
        // wants "password" mode then only has to change authMethod.
        config::Settings s = testsupport::passwordSettings(server.url(), key);
        s.authMethod = "none";
        s.installMessage = "Hello, new player.";
        s.messageFile = "news.txt";
        s.privateMessageFile = "beta.txt";
        return s;
    }

    // Also called between rounds, to undo a reply that a test replaced.
    void serveDefaults()
    {
        server.reply("/version", {.body = "19"});
        server.reply("/news.txt", {.body = "News body"});
        server.reply("/beta.txt", {.body = "Beta body"});
        // The password that writeToken() stores, here followed by a line ending. It is requested
        // at start in "password" mode when a token file exists.
        server.reply("/access.txt", {.body = "secret\r\n"});
    }

    // The paths asked of the server from request `from` on, leaving out the version file.
    std::vector<std::string> fetched(std::size_t from = 0) const
    {
        std::vector<std::string> paths;
        const auto requests = server.requests();
        // `from` counts in the server's whole log, /version included. Pass
        // server.requests().size() taken before a start, not the length of an earlier result.
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].path != "/version")
                paths.push_back(requests[i].path);
        return paths;
    }

    // Encloses the same key that settings() gives the program, so the token written here belongs
    // to the configured channel.
    void writeToken() const
    {
        ASSERT_TRUE(tokenFile::write(game.path / "token.dat", key, "Ann", "secret", *platform::loginName()));
    }

    const std::string key = fernet::generateKey().value();
    testsupport::GameDirectory game;
    testsupport::LoopbackServer server;
};

// One start of the program: the first fields arrange it, the last three are what it must lead to.
struct ConditionCase {
    const char* what;
    // Content of the version file; "0" means nothing is installed.
    std::string local;
    std::string installMessage;
    std::string messageFile;
    std::string privateMessageFile;
    std::string authMethod;
    bool token;
    std::vector<Expected> boxes;
    // Paths in the order requested, without /version.
    std::vector<std::string> fetched;
    bool entryEnabled;
};

TEST_F(Messages, ConditionsAtStart)
{
    const Expected welcome{BoxKind::Information, welcomeTitle, "Hello, new player."};
    const Expected developer{BoxKind::Information, developerTitle, "News body"};
    const Expected channel{BoxKind::Information, channelTitle, "Beta body"};
    // With "0" only the welcome can appear and no message file is fetched. With "19" the welcome
    // stays away and the developer message comes before the channel message, which also needs an
    // open channel: mode "none", or "password" with a token. The menu entry is enabled as soon as
    // one source is configured, even if it cannot be shown now, as in "installed, welcome only".
    const std::vector<ConditionCase> cases = {
        {"not installed, every source", "0", "Hello, new player.", "news.txt", "beta.txt", "none", false,
            {welcome}, {}, true},
        {"not installed, no welcome", "0", "", "news.txt", "beta.txt", "none", false, {}, {}, true},
        {"not installed, welcome only", "0", "Hello, new player.", "", "", "none", false, {welcome}, {},
            true},
        {"not installed, nothing configured", "0", "", "", "", "none", false, {}, {}, false},
        {"installed, every source", "19", "Hello, new player.", "news.txt", "beta.txt", "none", false,
            {developer, channel}, {"/news.txt", "/beta.txt"}, true},
        {"installed, welcome only", "19", "Hello, new player.", "", "", "none", false, {}, {}, true},
        {"installed, developer message only", "19", "", "news.txt", "", "none", false, {developer},
            {"/news.txt"}, true},
        {"installed, channel message only", "19", "", "", "beta.txt", "none", false, {channel}, {"/beta.txt"},
            true},
        {"installed, nothing configured", "19", "", "", "", "none", false, {}, {}, false},
        {"no channel mode", "19", "", "news.txt", "beta.txt", "", false, {developer}, {"/news.txt"}, true},
        {"no channel mode, channel message only", "19", "", "", "beta.txt", "", false, {}, {}, true},
        {"password without token", "19", "", "news.txt", "beta.txt", "password", false, {developer},
            {"/news.txt"}, true},
        {"password with token", "19", "", "news.txt", "beta.txt", "password", true, {developer, channel},
            {"/access.txt", "/news.txt", "/beta.txt"}, true},
        {"not installed, password with token", "0", "Hello, new player.", "news.txt", "beta.txt", "password",
            true, {welcome}, {"/access.txt"}, true},
    };
    for (const ConditionCase& c : cases) {
        // The server lives through all rounds, so the start of this round's requests has to be
        // remembered.
        const std::size_t before = server.requests().size();
        game.write("version", c.local);
        // A token from an earlier round would open the channel in a case that expects it closed.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(game.path / "token.dat");
        if (c.token)
            writeToken();
        config::Settings s = settings();
        s.installMessage = c.installMessage;
        s.messageFile = c.messageFile;
        s.privateMessageFile = c.privateMessageFile;
        s.authMethod = c.authMethod;
        ASSERT_TRUE(updater::start(s)) << c.what;
        expectBoxes(c.boxes, c.what);
        // Order counts: with a token, /access.txt comes before the message files. It is requested
        // even when nothing is installed, although no message file is.
        EXPECT_EQ(fetched(before), c.fetched) << c.what;
        EXPECT_EQ(entryEnabled(Entry::DisplayMessages), c.entryEnabled) << c.what;
        testsupport::resetProgram();
    }
}

// The start and the two menu choices each fetch both files, which gives the six paths expected at
// the end.
TEST_F(Messages, MenuEntryShowsThemAgainFetchingAfresh)
{
    game.write("version", "19");
    ASSERT_TRUE(updater::start(settings()));
    // Drops the boxes of the start only; its two requests remain in the server's log.
    testsupport::clearBoxes();
    // One reply changes before each choice of the entry, so a body kept from an earlier fetch
    // would show up as a wrong text: first the new news with the old beta, then both new.
    server.reply("/news.txt", {.body = "Second news"});
    testsupport::entry(Entry::DisplayMessages)->trigger();
    server.reply("/beta.txt", {.body = "Second beta"});
    testsupport::entry(Entry::DisplayMessages)->trigger();
    expectBoxes({{BoxKind::Information, developerTitle, "Second news"},
                    {BoxKind::Information, channelTitle, "Beta body"},
                    {BoxKind::Information, developerTitle, "Second news"},
                    {BoxKind::Information, channelTitle, "Second beta"}},
        "from the menu");
    EXPECT_EQ(fetched(),
        (std::vector<std::string>{
            "/news.txt", "/beta.txt", "/news.txt", "/beta.txt", "/news.txt", "/beta.txt"}));
    EXPECT_TRUE(entryEnabled(Entry::DisplayMessages));
}

TEST_F(Messages, NothingInstalledAtStartNeverFetchesFromTheMenu)
{
    game.write("version", "0");
    ASSERT_TRUE(updater::start(settings()));
    // Installed meanwhile: the start value still says nothing is installed.
    game.write("version", "19");
    testsupport::entry(Entry::DisplayMessages)->trigger();
    // One box from the start and one from the menu. If the menu had read the version file again,
    // the developer and channel messages would stand here instead of the second welcome.
    expectBoxes({{BoxKind::Information, welcomeTitle, "Hello, new player."},
                    {BoxKind::Information, welcomeTitle, "Hello, new player."}},
        "welcome twice");
    EXPECT_TRUE(fetched().empty());
}

TEST_F(Messages, EntryIsNeverDisabledByTheMessages)
{
    game.write("version", "19");
    config::Settings s = settings();
    // With all three sources empty, the start leaves the entry disabled, which is the state this
    // test needs to begin from.
    s.installMessage = s.messageFile = s.privateMessageFile = "";
    ASSERT_TRUE(updater::start(s));
    EXPECT_FALSE(entryEnabled(Entry::DisplayMessages));
    // As the first idle state leaves it: enabled; choosing it shows nothing and keeps it so.
    gui::setEntryEnabled(Entry::DisplayMessages, true);
    testsupport::entry(Entry::DisplayMessages)->trigger();
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(entryEnabled(Entry::DisplayMessages));
    EXPECT_TRUE(fetched().empty());
}

TEST_F(Messages, FailedFetchesAreShownAndTheProgramGoesOn)
{
    struct Case {
        const char* what;
        // Runs after serveDefaults(), so it only has to break the one reply it is about.
        std::function<void(testsupport::LoopbackServer&)> arrange;
        std::vector<Expected> boxes;
    };
    // An error takes the place of its own message only; the other message still appears, and in
    // its usual position. The last body is invalid because \xE9 calls for continuation bytes but a
    // space follows, and \xFF never occurs in UTF-8.
    const std::vector<Case> cases = {
        {"developer message missing", [](auto& s) { s.reply("/news.txt", {.status = 404}); },
            {{BoxKind::Error, "Kestrin Error",
                 "Failed to reach the remote server's news.txt information file.\n\nNot Found"},
                {BoxKind::Information, channelTitle, "Beta body"}}},
        {"channel message failing", [](auto& s) { s.reply("/beta.txt", {.status = 500}); },
            {{BoxKind::Information, developerTitle, "News body"},
                {BoxKind::Error, "Kestrin Error",
                    "Failed to reach the remote server's beta.txt information file.\n\nInternal Server "
                    "Error"}}},
        {"developer message not UTF-8", [](auto& s) { s.reply("/news.txt", {.body = "caf\xE9 \xFF"}); },
            {{BoxKind::Error, "Kestrin Error",
                 "The remote server's news.txt information file is not valid UTF-8 text.\n\nContact the "
                 "Tarrowind "
                 "developers."},
                {BoxKind::Information, channelTitle, "Beta body"}}},
    };
    for (const Case& c : cases) {
        // Without this, /news.txt would still answer 404 in the round that breaks /beta.txt.
        serveDefaults();
        c.arrange(server);
        game.write("version", "19");
        ASSERT_TRUE(updater::start(settings())) << c.what;
        expectBoxes(c.boxes, c.what);
        EXPECT_FALSE(testsupport::programEnded()) << c.what;
        // The rest of start-up ran: the menu entry is enabled.
        EXPECT_TRUE(entryEnabled(Entry::DisplayMessages)) << c.what;
        testsupport::resetProgram();
    }
}

TEST_F(Messages, BodyCutShortOrTooLargeIsReportedAndTheProgramGoesOn)
{
    struct Case {
        const char* what;
        testsupport::Reply reply;
        // Compared as part of a prefix, so an empty reason accepts whatever cause follows the
        // first paragraph.
        std::string reason; // "" for any
    };
    const std::vector<Case> cases = {
        {"cut short", {.body = std::string(4000, 'n'), .dropAfter = 100}, ""},
        // A message far larger than any real one: the transfer stops at the limit.
        {"too large", {.body = std::string(64 * 1024, 'n'), .endless = true},
            "The file is larger than 16 MiB, the most that is read of it"},
    };
    for (const Case& c : cases) {
        // Each round sets the only reply it changes, so the defaults need not be served again
        // here.
        server.reply("/news.txt", c.reply);
        game.write("version", "19");
        ASSERT_TRUE(updater::start(settings())) << c.what;
        const auto shown = boxes();
        // The error stands where the developer message would, and the channel message follows.
        // Both are indexed below, so the count must hold first.
        ASSERT_EQ(shown.size(), 2u) << c.what;
        EXPECT_EQ(shown[0].kind, BoxKind::Error) << c.what;
        EXPECT_EQ(shown[0].parent, "window") << c.what;
        EXPECT_TRUE(shown[0].text.starts_with("The remote server's news.txt information file could not be "
                                              "received completely.\n\n"
            + c.reason))
            << shown[0].text;
        EXPECT_EQ(shown[1].title, channelTitle) << c.what;
        EXPECT_FALSE(testsupport::programEnded()) << c.what;
        testsupport::resetProgram();
    }
}

TEST_F(Messages, StatusWithoutReasonShowsTheNumber)
{
    // Lets the test send a status line whose reason phrase is empty; the box must then show the
    // number where a phrase such as "Not Found" would stand.
    testsupport::RawServer raw;
    raw.reply("/version", testsupport::rawResponse(200, "OK", "19"));
    raw.reply("/news.txt", testsupport::rawResponse(403, ""));
    game.write("version", "19");
    config::Settings s = settings();
    // Every request now goes to the raw server, which is why it has to publish /version itself.
    s.urlPath = raw.url();
    // The raw server has no reply for the channel message, so that source is switched off.
    s.privateMessageFile = "";
    ASSERT_TRUE(updater::start(s));
    expectBoxes(
        {{BoxKind::Error, "Kestrin Error", "Server could not fulfill the request.\n\n403"}}, "raw 403");
}

TEST_F(Messages, BodiesAreShownWhole)
{
    // Each body must reach the box byte for byte, including a lone line break, trailing blanks and
    // a byte-order mark. The non-ASCII literal is split before the "e" because a hex escape takes
    // in every hex digit that follows it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"line break only", "\n"},
        {"CR LF and spaces kept", "  First line\r\nSecond line  \r\n\r\n"},
        {"rich text", "<b>x</b> <img src=\"http://127.0.0.1/x.png\"> &amp; <a href=\"x\">link</a>"},
        {"byte-order mark", "\xEF\xBB\xBFHello"},
        {"non-ASCII",
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x9C\x93"},
    };
    for (const auto& [what, body] : cases) {
        server.reply("/news.txt", {.body = body});
        server.reply("/beta.txt", {.body = ""}); // an empty file: no box
        game.write("version", "19");
        ASSERT_TRUE(updater::start(settings())) << what;
        expectBoxes({{BoxKind::Information, developerTitle, body}}, what);
        testsupport::resetProgram();
    }
}

TEST_F(Messages, RealBoxShowsThePlainText)
{
    const std::string rich = "<b>x</b>\n<img src=\"http://127.0.0.1/x.png\">";
    server.reply("/news.txt", {.body = rich});
    game.write("version", "19");
    // Takes the recorder out, so start-up opens actual QMessageBox windows.
    gui::setBoxHandler({});

    struct Seen {
        Qt::TextFormat format;
        std::string title;
        std::string text;
        bool overMainWindow;
        QMessageBox::Icon icon;
    };
    std::vector<Seen> seen;
    // start() does not return while a modal box is open, so a timer firing inside the box's own
    // event loop has to read and close it.
    QTimer dismisser;
    dismisser.setInterval(10);
    QObject::connect(&dismisser, &QTimer::timeout, &dismisser, [&seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Between boxes there is no active modal widget and the cast gives null; the next tick, 10
        // ms later, tries again.
        if (!box || !box->isVisible())
            return;
        // Everything is copied out before accept() lets the box close.
        seen.push_back({box->textFormat(), box->windowTitle().toStdString(), box->text().toStdString(),
            box->parentWidget() == gui::mainWindow(), box->icon()});
        box->accept();
    });
    dismisser.start();
    ASSERT_TRUE(updater::start(settings()));
    dismisser.stop();

    ASSERT_EQ(seen.size(), 2u);
    // The plain format keeps the markup literal; with Qt's automatic detection this text would be
    // rendered as rich text.
    EXPECT_EQ(seen[0].format, Qt::PlainText);
    EXPECT_EQ(seen[0].title, developerTitle);
    EXPECT_EQ(seen[0].text, rich);
    EXPECT_TRUE(seen[0].overMainWindow);
    EXPECT_EQ(seen[0].icon, QMessageBox::Information);
    EXPECT_EQ(seen[1].format, Qt::PlainText);
    EXPECT_EQ(seen[1].text, "Beta body");
    testsupport::recordBoxes();
}

TEST_F(Messages, ChannelMessageNeedsTheChannelOpen)
{
    // "password" mode: the token file's presence alone opens the channel for the message.
    game.write("version", "19");
    config::Settings s = settings();
    s.authMethod = "password";
    // Leaves the channel message as the only one that can appear on an installed game.
    s.messageFile = "";
    ASSERT_TRUE(updater::start(s));
    EXPECT_TRUE(boxes().empty());
    game.write("token.dat", "anything");
    testsupport::entry(Entry::DisplayMessages)->trigger();
    expectBoxes({{BoxKind::Information, channelTitle, "Beta body"}}, "token present");
    // Only the message file was requested: /access.txt is absent, since no token existed at start
    // and the menu does not ask for it.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/beta.txt"}));
}

} // namespace
