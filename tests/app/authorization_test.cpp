// CTest labels: threads
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "platform/login.h"
#include "program.h"
#include "program_test.h"
#include "test_archives.h"
#include "token/fernet.h"
#include "token/token_file.h"
#include "updater/startup.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using gui::BoxKind;
using gui::Entry;
using testsupport::boxes;
using testsupport::entryEnabled;

// Letters, digits and a hyphen only: neither JSON nor URL encoding alters these, so passwordSent
// can find it by plain substring search.
const std::string password = "S3cret-Pa55";
const std::string successText
    = "Authorization Successful: your computer has been authorized for the Tarrowind Beta "
      "build channel.\n\nPlease use the menu options to install & update the build as "
      "necessary.";
const std::string failureText
    = "Authorization Failed: your computer has not been authorized for the Tarrowind Beta "
      "build channel.\n\nIf you believe this is in error, contact the Tarrowind developers.";
const std::string resetText
    = "Authorization status for the Tarrowind Beta build channel has been reset by the "
      "Tarrowind developers.\n\nYou will need to reauthorize this computer at a later date.";
// Also serves to find the label in the window, so it must match the label's text exactly.
const std::string explanation
    = "Please enter your information below in order to authorize your computer for the "
      "Beta build channel release. If successfully authorized, you may install and update "
      "the new build via the menubar. Your information may also be sent to the developer.";

// What stood at the moment a box was shown.
struct Moment {
    // Counted so far: 1 when the first box is shown means the notification was sent before that
    // box.
    std::size_t notifications;
    bool tokenExists;
    bool authorizationEnabled;
    bool coreEnabled;
};

class Authorization : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // Runs while a box is up and appends in the order of showing, so moments[i] belongs to
        // boxes()[i] for as long as neither list is cleared without the other.
        whileBoxUp = [this](const testsupport::RecordedBox&) {
            moments.push_back({notifications().size(), tokenExists(), entryEnabled(Entry::Authorization),
                entryEnabled(Entry::PrivateCore)});
        };
        server.reply("/version", {.body = "19"});
        server.reply("/beta.txt", {.body = "Beta body"});
        // The password is the second line, so a success needs the list to be split into lines, not
        // compared as a whole.
        server.reply("/access.txt", {.body = "alpha\r\n" + password + "\r\n"});
        // Equal to the server's /version reply; the running-install test overwrites it with 0
        // before it triggers Update.
        game.write("version", "19");
    }

    // Built anew on each call, so a test can alter its copy, the key or the webhook for instance,
    // before passing it to updater::start.
    config::Settings settings() const
    {
        config::Settings s = testsupport::passwordSettings(server.url(), key);
        s.privateMessageFile = "beta.txt";
        s.discordWebhookURL = server.url("/hook");
        return s;
    }

    bool tokenExists() const { return std::filesystem::exists(game.path / "token.dat"); }

    // Counts over the whole request log the server holds, not just since the last click.
    std::size_t accessListFetches() const
    {
        std::size_t count = 0;
        for (const testsupport::Request& request : server.requests())
            count += request.path == "/access.txt" ? 1 : 0;
        return count;
    }

    // Opens a new authorization window from the menu and returns it.
    QWidget* openWindow()
    {
        // All these windows share one object name, so the new one is recognised by its absence
        // from the list taken before the click. The search works because the windows are children
        // of the main window.
        const auto before = gui::mainWindow()->findChildren<QWidget*>(QStringLiteral("authWindow"));
        testsupport::entry(Entry::Authorization)->trigger();
        for (QWidget* window : gui::mainWindow()->findChildren<QWidget*>(QStringLiteral("authWindow")))
            if (!before.contains(window))
                return window;
        // Reached when the click opened nothing, as with a disabled entry, whose trigger() has no
        // effect.
        return nullptr;
    }

    static QLineEdit* field(QWidget* window, const char* name)
    {
        return window->findChild<QLineEdit*>(QString::fromLatin1(name));
    }
    static QPushButton* button(QWidget* window, const char* name)
    {
        return window->findChild<QPushButton*>(QString::fromLatin1(name));
    }

    // Needs a window with both entries and the button. click() runs the connected handler before
    // it returns, which is why the tests read boxes() straight afterwards without waiting.
    static void attempt(QWidget* window, const std::string& name, const std::string& typed)
    {
        field(window, "nameEntry")->setText(QString::fromStdString(name));
        field(window, "pwdEntry")->setText(QString::fromStdString(typed));
        button(window, "authButton")->click();
    }

    // Whether the window is destroyed once pending deletions have run.
    static bool destroyed(const QPointer<QWidget>& window)
    {
        // The pointer is taken by reference, so the wait sees it turn null when Qt deletes the
        // window; a raw pointer would be left dangling. It gives up after five seconds.
        return testsupport::waitUntil([&] { return window.isNull(); }, std::chrono::seconds(5));
    }

    // Whether the password appears in anything sent to the server: paths, headers or bodies.
    bool passwordSent() const
    {
        // Looks at requests only: the password in the body of the /access.txt reply does not
        // count. Header names are not searched, just their values.
        for (const testsupport::Request& request : server.requests()) {
            if (request.path.find(password) != std::string::npos
                || request.body.find(password) != std::string::npos)
                return true;
            for (const auto& [name, value] : request.headers)
                if (value.find(password) != std::string::npos)
                    return true;
        }
        return false;
    }

    const std::string key = fernet::generateKey().value();
    const std::string login = *platform::loginName();
    std::vector<Moment> moments;
};

// Two clicks must give two independent windows with the same look, and neither Enter nor Close may
// reach beyond its own window.
TEST_F(Authorization, WindowIsBuiltAnewEachTime)
{
    ASSERT_TRUE(updater::start(settings()));
    ASSERT_TRUE(entryEnabled(Entry::Authorization));
    QPointer<QWidget> first = openWindow();
    QPointer<QWidget> second = openWindow();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    for (QWidget* window : {first.data(), second.data()}) {
        EXPECT_TRUE(window->isWindow());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->parentWidget(), gui::mainWindow());
        EXPECT_EQ(window->windowModality(), Qt::NonModal);
        EXPECT_EQ(window->windowTitle().toStdString(), "Beta Build Channel Authorization");
        // 300 x 250 at first, grown only as far as the content needs.
        EXPECT_EQ(window->width(), 300);
        // The larger of the two wins: a content hint of 230 gives a height of 250, a hint of 280
        // gives 280.
        EXPECT_EQ(window->height(), std::max(250, window->minimumSizeHint().height()));

        QLabel* text = nullptr;
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->text().toStdString() == explanation)
                text = label;
        // ASSERT leaves the test here if no label matched, before the null pointer is used below.
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->wordWrap());
        EXPECT_EQ(text->width(), 250);
        // The whole wrapped text is shown, inside the window.
        EXPECT_GE(text->height(), text->heightForWidth(250));
        // A label's position is relative to its direct parent, so its corner is mapped to window
        // coordinates first; otherwise the comparison with the window's rectangle would be off by
        // the offset of any frame in between.
        EXPECT_TRUE(window->rect().contains(QRect(text->mapTo(window, QPoint(0, 0)), text->size())));
        ASSERT_NE(field(window, "nameEntry"), nullptr);
        ASSERT_NE(field(window, "pwdEntry"), nullptr);
        EXPECT_EQ(field(window, "nameEntry")->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(field(window, "pwdEntry")->echoMode(), QLineEdit::Password);
        EXPECT_EQ(button(window, "authButton")->text().toStdString(), "Authorize");
        EXPECT_EQ(button(window, "cancelButton")->text().toStdString(), "Close");
        for (const char* frame : {"expFrame", "entryFrame", "submitFrame"}) {
            auto* holder = window->findChild<QWidget*>(QString::fromLatin1(frame));
            ASSERT_NE(holder, nullptr) << frame;
            EXPECT_EQ(holder->size(), QSize(300, 50)) << frame;
        }
    }
    // Enter in an entry submits nothing.
    for (const char* name : {"nameEntry", "pwdEntry"}) {
        // Both halves of the keystroke are sent. Qt passes a key event that the entry ignores on
        // to its parents, so a default button in the window would be reached too.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(field(first, name), &press);
        QCoreApplication::sendEvent(field(first, name), &release);
    }
    // Lets anything the keys queued run first; without this, a count of zero fetches could merely
    // mean that the fetch was still pending.
    QCoreApplication::processEvents();
    // The main window stays usable, and nothing was fetched yet.
    EXPECT_EQ(accessListFetches(), 0u);
    EXPECT_TRUE(entryEnabled(Entry::Authorization));

    // Close destroys its own window only.
    button(first, "cancelButton")->click();
    EXPECT_TRUE(destroyed(first));
    // The second window must outlive the first, although both hang below the same main window.
    EXPECT_TRUE(second);
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(notifications().empty());
}

// The full path of a good attempt: list fetched, token written, notification sent, entries
// switched, success box, and then the channel's own message.
TEST_F(Authorization, SuccessWritesTheTokenAndOpensTheChannel)
{
    ASSERT_TRUE(updater::start(settings()));
    QPointer<QWidget> window = openWindow();
    ASSERT_TRUE(window);
    attempt(window, "Ann", password);

    const auto shown = boxes();
    // ASSERT, not EXPECT, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, BoxKind::Information);
    EXPECT_EQ(shown[0].title, "Beta Authorization");
    EXPECT_EQ(shown[0].text, successText);
    EXPECT_EQ(shown[0].parent, "authWindow");
    EXPECT_EQ(shown[1].kind, BoxKind::Information);
    EXPECT_EQ(shown[1].title, "Beta Build Channel Message");
    EXPECT_EQ(shown[1].text, "Beta body");
    // The main window owns this box, while the success box before it belongs to the authorization
    // window.
    EXPECT_EQ(shown[1].parent, "window");
    // Token, notification and entries all come before the success box.
    ASSERT_EQ(moments.size(), 2u);
    EXPECT_EQ(moments[0].notifications, 1u);
    EXPECT_TRUE(moments[0].tokenExists);
    EXPECT_FALSE(moments[0].authorizationEnabled);
    EXPECT_TRUE(moments[0].coreEnabled);

    EXPECT_TRUE(destroyed(window));
    EXPECT_FALSE(entryEnabled(Entry::Authorization));
    EXPECT_TRUE(entryEnabled(Entry::PrivateCore));
    // Only the core entry opens: no Beta folder exists in the game folder, so there is nothing yet
    // to patch or remove.
    EXPECT_FALSE(entryEnabled(Entry::PrivatePatch));
    EXPECT_FALSE(entryEnabled(Entry::RemovePrivate));

    const auto lines = tokenFile::read(game.path / "token.dat", key);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"Ann", password, login}));

    const auto sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    // A reference into `sent`, which is a named copy so that the element stays alive for the
    // checks below.
    const nlohmann::json& embed = sent[0]["embeds"][0];
    EXPECT_EQ(embed["description"], "User has attempted to authorize their computer for:");
    EXPECT_EQ(embed["fields"][2]["value"], "Ann");
    EXPECT_EQ(embed["fields"][3]["name"], "Result:");
    EXPECT_EQ(embed["fields"][3]["value"], "Success");
    // The password is in the local token by now, yet no request may have carried it, the
    // notification included.
    EXPECT_FALSE(passwordSent());
    EXPECT_FALSE(testsupport::programEnded());
}

TEST_F(Authorization, SuccessWithTheFolderPresentStillOffersCore)
{
    game.installChannel();
    config::Settings s = settings();
    s.discordWebhookURL = "";
    s.privateMessageFile = "";
    ASSERT_TRUE(updater::start(s));
    QPointer<QWidget> window = openWindow();
    attempt(window, "", password);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, successText);
    EXPECT_TRUE(entryEnabled(Entry::PrivateCore));
    EXPECT_FALSE(entryEnabled(Entry::PrivatePatch));
    EXPECT_TRUE(destroyed(window));
    // No webhook, no channel message: the server saw the access list only.
    EXPECT_EQ(server.requests().back().path, "/access.txt");
    EXPECT_TRUE(notifications().empty());
    const auto lines = tokenFile::read(game.path / "token.dat", key);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"", password, login}));

    testsupport::clearBoxes();
    testsupport::entry(Entry::PrivateCore)->trigger();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
        "Error: you cannot install the Beta build without removing the previous version first.");
    EXPECT_FALSE(gui::busy());
}

TEST_F(Authorization, FailureKeepsTheWindowAndWhatWasTyped)
{
    ASSERT_TRUE(updater::start(settings()));
    QPointer<QWidget> window = openWindow();
    attempt(window, "Ann", "wrong");
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Warning);
    EXPECT_EQ(boxes()[0].title, "Beta Authorization");
    EXPECT_EQ(boxes()[0].text, failureText);
    EXPECT_EQ(boxes()[0].parent, "authWindow");
    ASSERT_EQ(moments.size(), 1u);
    EXPECT_EQ(moments[0].notifications, 1u) << "the notification comes before the box";

    // Runs whatever the click queued, so that a window about to close would not pass for one that
    // stays.
    QCoreApplication::processEvents();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(field(window, "nameEntry")->text().toStdString(), "Ann");
    EXPECT_EQ(field(window, "pwdEntry")->text().toStdString(), "wrong");
    EXPECT_FALSE(tokenExists());
    EXPECT_TRUE(entryEnabled(Entry::Authorization));
    EXPECT_FALSE(entryEnabled(Entry::PrivateCore));

    // A second click asks for the list again; this time it holds the password.
    server.reply("/access.txt", {.body = "wrong\r\n"});
    // The typed text is untouched and only the server's list has changed, so a success here cannot
    // come from a remembered copy of the first list.
    button(window, "authButton")->click();
    EXPECT_EQ(accessListFetches(), 2u);
    EXPECT_TRUE(tokenExists());
    EXPECT_TRUE(destroyed(window));

    const auto sent = notifications();
    // Failed and successful attempts each send one notification, in the order of the clicks.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["embeds"][0]["fields"][2]["value"], "Ann");
    EXPECT_EQ(sent[0]["embeds"][0]["fields"][3]["value"], "Failure");
    EXPECT_EQ(sent[1]["embeds"][0]["fields"][3]["value"], "Success");
}

TEST_F(Authorization, ResetWinsOverAListedPassword)
{
    // The password stands before the reset line, so a search that stopped at the first match would
    // report success.
    server.reply("/access.txt", {.body = password + "\r\nreset\r\n"});
    ASSERT_TRUE(updater::start(settings()));
    QPointer<QWidget> window = openWindow();
    attempt(window, "Ann", password);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Warning);
    EXPECT_EQ(boxes()[0].title, "Beta Authorization");
    EXPECT_EQ(boxes()[0].text, resetText);
    // Unlike the success and failure boxes, this one belongs to the main window.
    EXPECT_EQ(boxes()[0].parent, "window");
    EXPECT_TRUE(destroyed(window));
    EXPECT_FALSE(tokenExists());
    // A reset is neither success nor failure to the webhook: nothing is sent.
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(entryEnabled(Entry::Authorization));
    EXPECT_FALSE(entryEnabled(Entry::PrivateCore));
    EXPECT_EQ(server.requests().back().path, "/access.txt");
}

// Pins down how the list is split and compared: only CR LF ends a line, a last line without it
// still counts, and lines match byte for byte. A line that is exactly "reset" outranks any
// password.
TEST_F(Authorization, AccessListIsReadLineByLine)
{
    // Decides how many boxes are expected, whether a token exists and whether the window survives.
    enum class Outcome { Success, Failure, Reset };
    struct Case {
        const char* what;
        std::string list;
        std::string typed;
        Outcome outcome;
    };
    // "alpha\nbeta\n" is a single line holding both words, so typing "beta" fails. An empty list
    // has no lines at all, so even an empty entry fails, while "\r\n" holds one empty line that
    // matches it. Some literals are split after a hex escape because a following "a" or "e" is
    // itself a hex digit and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"empty list", "", "", Outcome::Failure},
        {"single CR LF keeps one empty line", "\r\n", "", Outcome::Success},
        {"inner empty line", "alpha\r\n\r\nbeta\r\n", "", Outcome::Success},
        {"double CR LF at the end", "alpha\r\n\r\n", "", Outcome::Success},
        {"no empty line", "alpha\r\nbeta", "", Outcome::Failure},
        {"last line without CR LF", "alpha\r\nbeta", "beta", Outcome::Success},
        {"lone LF lines are one line", "alpha\nbeta\n", "beta", Outcome::Failure},
        {"lone LF reset is no reset", "alpha\nreset\n", "alpha", Outcome::Failure},
        {"lone CR stays in the line", "alpha\rbeta\r\n", "alpha\rbeta", Outcome::Success},
        {"byte-order mark belongs to the first line",
            "\xEF\xBB\xBF"
            "alpha\r\nbeta\r\n",
            "alpha", Outcome::Failure},
        {"byte-order mark, second line",
            "\xEF\xBB\xBF"
            "alpha\r\nbeta\r\n",
            "beta", Outcome::Success},
        {"spaced reset is a password", " reset\r\nalpha\r\n", "alpha", Outcome::Success},
        {"capitalised reset is a password", "Reset\r\nalpha\r\n", "alpha", Outcome::Success},
        {"reset as last line without CR LF", "alpha\r\nreset", "alpha", Outcome::Reset},
        {"reset and the password", "alpha\r\nreset\r\n", "alpha", Outcome::Reset},
        {"typed reset, list without it", "alpha\r\n", "reset", Outcome::Failure},
        {"typed reset, list with it", "reset\r\n", "reset", Outcome::Reset},
        {"spaces must match", " alpha \r\n", "alpha", Outcome::Failure},
        {"spaces matching", " alpha \r\n", " alpha ", Outcome::Success},
        {"letter case", "Alpha\r\n", "alpha", Outcome::Failure},
        {"non-ASCII password",
            "gr\xC3\xBC\xC3\x9F"
            "e\r\n",
            "gr\xC3\xBC\xC3\x9F"
            "e",
            Outcome::Success},
    };
    for (const Case& c : cases) {
        // A token left by a successful case would spoil the checks of the next one. Removing a
        // file that does not exist is no error, so the first round passes too.
        std::filesystem::remove(game.path / "token.dat");
        server.reply("/access.txt", {.body = c.list});
        ASSERT_TRUE(updater::start(settings())) << c.what;
        QPointer<QWidget> window = openWindow();
        attempt(window, "Ann", c.typed);
        // Success shows two boxes, its own and the channel message; failure and reset show one.
        ASSERT_EQ(boxes().size(), c.outcome == Outcome::Success ? 2u : 1u) << c.what;
        switch (c.outcome) {
        case Outcome::Success:
            EXPECT_EQ(boxes()[0].text, successText) << c.what;
            EXPECT_TRUE(tokenExists()) << c.what;
            EXPECT_TRUE(destroyed(window)) << c.what;
            break;
        case Outcome::Failure:
            EXPECT_EQ(boxes()[0].text, failureText) << c.what;
            EXPECT_FALSE(tokenExists()) << c.what;
            // Failure alone keeps the window, so that the user can try again.
            EXPECT_TRUE(window) << c.what;
            break;
        case Outcome::Reset:
            EXPECT_EQ(boxes()[0].text, resetText) << c.what;
            EXPECT_FALSE(tokenExists()) << c.what;
            EXPECT_TRUE(destroyed(window)) << c.what;
            break;
        }
        // Every case starts the program afresh, and the box counts above hold only if no boxes are
        // carried over from the case before.
        testsupport::resetProgram();
        // Belongs to the fixture, so it is emptied here to stay in step with the boxes.
        moments.clear();
    }
}

// A window opened earlier keeps working after another has authorized, even though the menu entry
// is disabled by then.
TEST_F(Authorization, AnotherOpenWindowCanAuthorizeAgain)
{
    ASSERT_TRUE(updater::start(settings()));
    QPointer<QWidget> first = openWindow();
    QPointer<QWidget> second = openWindow();
    attempt(first, "Ann", password);
    EXPECT_TRUE(destroyed(first));
    ASSERT_TRUE(second);
    // The raw encrypted bytes, kept to show that the second attempt replaces the file.
    const std::string firstToken = game.read("token.dat");
    attempt(second, "Bob", password);
    EXPECT_TRUE(destroyed(second));
    EXPECT_NE(game.read("token.dat"), firstToken);
    const auto lines = tokenFile::read(game.path / "token.dat", key);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->front(), "Bob");
    EXPECT_EQ(notifications().size(), 2u);
}

// A list that cannot be fetched is no failed attempt: the program ends, with a single error box
// and without a notification. "Not Found" is the standard reason phrase for status 404.
TEST_F(Authorization, FailedListFetchEndsTheProgram)
{
    server.reply("/access.txt", {.status = 404});
    ASSERT_TRUE(updater::start(settings()));
    QPointer<QWidget> window = openWindow();
    attempt(window, "Ann", password);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes()[0].title, "Kestrin Error");
    EXPECT_EQ(
        boxes()[0].text, "Failed to reach the remote server's access.txt information file.\n\nNot Found");
    EXPECT_EQ(boxes()[0].parent, "authWindow");
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_FALSE(tokenExists());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(Authorization, TokenThatCannotBeWrittenChangesNothing)
{
    ASSERT_TRUE(updater::start(settings()));
    // A folder of the token's name makes the write fail for every user, including one whom
    // permission bits would not stop. It is made after the start, so that only the attempt meets
    // it.
    std::filesystem::create_directory(game.path / "token.dat");
    QPointer<QWidget> window = openWindow();
    attempt(window, "Ann", password);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes()[0].parent, "authWindow");
    // The text between start and end is the system's reason, which varies, so only the two ends
    // are compared.
    EXPECT_TRUE(boxes()[0].text.starts_with("The token.dat file could not be written: ")) << boxes()[0].text;
    EXPECT_TRUE(boxes()[0].text.ends_with("\n\nContact the Tarrowind developers.")) << boxes()[0].text;
    QCoreApplication::processEvents();
    EXPECT_TRUE(window);
    // The folder still stands and nothing was left inside it.
    EXPECT_TRUE(std::filesystem::is_empty(game.path / "token.dat"));
    // The notification follows the token, so a failed write means none is sent.
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(entryEnabled(Entry::Authorization));
    EXPECT_FALSE(entryEnabled(Entry::PrivateCore));
    // Unlike an unreachable list or an unusable key, this failure lets the program go on.
    EXPECT_FALSE(testsupport::programEnded());
}

TEST_F(Authorization, UnusableKeyEndsTheProgramBeforeAnythingChanges)
{
    config::Settings s = settings();
    // Far shorter than the 44 base64 characters of a Fernet key. The start still succeeds; the key
    // is first rejected when an attempt needs it.
    s.encKey = "short";
    ASSERT_TRUE(updater::start(s));
    QPointer<QWidget> window = openWindow();
    attempt(window, "Ann", password);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
        "Error: the encryption key in the program configuration cannot be used.\n\nContact the Tarrowind "
        "developers.");
    EXPECT_EQ(boxes()[0].parent, "authWindow");
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_FALSE(tokenExists());
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(entryEnabled(Entry::Authorization));
}

// Authorizing while an install runs must save the token at once but leave Core disabled until the
// program is idle again.
TEST_F(Authorization, SuccessDuringARunningInstallLeavesCoreToTheIdleState)
{
    game.write("version", "0");
    // Its one file carries the new version number, so reading 19 at the end shows that the archive
    // was really extracted.
    const std::string archive = testsupport::makeZip({testsupport::zipFile("version", "19")});
    // The archive is held back until the test has authorized.
    server.handle("/core-lnx.zip", [this, archive](const httplib::Request&, httplib::Response& response) {
        // Blocks the server's thread, not the test's, so the window can be used meanwhile. If the
        // wait fails, the 503 ends the download with an error instead of leaving it hanging.
        if (gate.wait())
            response.set_content(archive, "application/zip");
        else
            response.status = 503;
    });
    std::vector<std::string> coreChanges;
    gui::setChangeObserver([&](const QString& control, const QString& value) {
        // Stores the new value together with the busy state at that moment, which the final
        // comparison needs.
        if (control == QStringLiteral("privateCoreEntry"))
            coreChanges.push_back(value.toStdString() + (gui::busy() ? " busy" : " idle"));
    });
    // Started after the observer is set, so changes to the entry during start-up would be recorded
    // as well.
    ASSERT_TRUE(updater::start(settings()));
    QPointer<QWidget> window = openWindow();
    testsupport::entry(Entry::Update)->trigger();
    // Without a running worker the attempt below would not test the overlap; the closed gate keeps
    // the install from finishing early.
    ASSERT_TRUE(gui::workerRunning());
    attempt(window, "Ann", password);

    EXPECT_TRUE(gui::busy());
    EXPECT_TRUE(tokenExists());
    EXPECT_FALSE(entryEnabled(Entry::Authorization));
    // The token is there, but the busy state still holds Core back.
    EXPECT_FALSE(entryEnabled(Entry::PrivateCore));
    ASSERT_EQ(boxes().size(), 2u);
    EXPECT_EQ(boxes()[0].text, successText);

    // Has to come before the wait, since the download cannot finish while the gate is closed.
    gate.open();
    ASSERT_TRUE(testsupport::waitForOperation());
    EXPECT_FALSE(gui::busy());
    // The idle state that ended the install offers the channel by the folder.
    EXPECT_TRUE(entryEnabled(Entry::PrivateCore));
    EXPECT_FALSE(entryEnabled(Entry::PrivatePatch));
    // No "on busy" in between: authorizing did not switch Core on during the install, not even
    // briefly.
    EXPECT_EQ(coreChanges, (std::vector<std::string>{"off busy", "on idle"}));
    EXPECT_EQ(game.read("version"), "19");
    // The observer refers to the local coreChanges, so it is removed before that goes out of
    // scope.
    gui::setChangeObserver({});
}

} // namespace
