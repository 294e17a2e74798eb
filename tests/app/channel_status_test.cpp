#include "gui/boxes.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "platform/login.h"
#include "program.h"
#include "program_test.h"
#include "token/fernet.h"
#include "token/token_file.h"
#include "updater/startup.h"

#include <QAction>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

namespace {

using testsupport::channelEntries;

using gui::BoxKind;
using gui::Entry;
using testsupport::boxes;
using testsupport::entryEnabled;

// Both texts are compared in full, so a change of wording in the program has to be repeated here.
const std::string resetText
    = "Authorization status for the Tarrowind Beta build channel has been reset by the "
      "Tarrowind developers.\n\nYou will need to reauthorize this computer at a later date.";
const std::string mismatchText
    = "The local token.dat for the Tarrowind Beta build channel is not correct.\n\nYou "
      "will need to reauthorize this computer.";

class ChannelStatus : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // Runs once per box, so the vector's order is the order of the boxes: {true, false} means
        // the token was deleted between the first and the second.
        whileBoxUp = [this](const testsupport::RecordedBox&) { tokenWhileBoxUp.push_back(tokenExists()); };
        atNotification = [this] { tokenAtHook.push_back(tokenExists()); };
        // The published version equals the local version file written below, so no version
        // difference plays into these tests.
        server.reply("/version", {.body = "19"});
        server.reply("/beta.txt", {.body = "Beta body"});
        server.reply("/access.txt", {.body = "alpha\r\nsecret\r\n"});
        game.write("version", "19");
    }

    // Uses the same key as writeToken does by default, so a token written without a key of its own
    // can be opened by the program.
    config::Settings settings(const std::string& authMethod = "password") const
    {
        config::Settings s = testsupport::passwordSettings(server.url(), key);
        s.authMethod = authMethod;
        s.privateMessageFile = "beta.txt";
        s.discordWebhookURL = server.url("/hook");
        return s;
    }

    // True for a directory of that name as well, which the unreadable-token test relies on.
    bool tokenExists() const { return std::filesystem::exists(game.path / "token.dat"); }

    // An empty underKey stands for the fixture's key. A failed write marks the test as failed but
    // returns from this helper alone, so the calling test goes on.
    void writeToken(const std::string& name, const std::string& password, const std::string& tokenLogin,
        const std::string& underKey = {}) const
    {
        ASSERT_TRUE(tokenFile::write(
            game.path / "token.dat", underKey.empty() ? key : underKey, name, password, tokenLogin));
    }

    // Leaves out the version request so that tests can list just what the channel adds. Order is
    // kept and webhook posts are included, so a result such as {"/access.txt", "/hook"} also
    // checks the sequence.
    std::vector<std::string> fetched() const
    {
        std::vector<std::string> paths;
        for (const testsupport::Request& request : server.requests())
            if (request.path != "/version")
                paths.push_back(request.path);
        return paths;
    }

    // Expects one token-mismatch notification naming `user` and this computer's login.
    void expectMismatchNotification(const std::string& user, const std::string& what)
    {
        const auto sent = notifications();
        // Must stop here on a wrong count, since the lines below index the first element.
        ASSERT_EQ(sent.size(), 1u) << what;
        const nlohmann::json& embed = sent[0]["embeds"][0];
        EXPECT_EQ(
            embed["description"], "User has attempted to use a token.dat that does not match their computer.")
            << what;
        // The fields are looked up by position, so adding or moving one ahead of these in the
        // notification breaks this check.
        EXPECT_EQ(embed["fields"][2]["name"], "User:") << what;
        EXPECT_EQ(embed["fields"][2]["value"], user) << what;
        EXPECT_EQ(embed["fields"][3]["name"], "Computer Login:") << what;
        EXPECT_EQ(embed["fields"][3]["value"], login) << what;
        // Comparing the whole vector checks two things: one notification was seen, and the token
        // was already gone by then.
        EXPECT_EQ(tokenAtHook, std::vector<bool>{false})
            << what << ": the token is deleted before the notification";
    }

    const std::string key = fernet::generateKey().value();
    const std::string login = *platform::loginName();
    std::vector<bool> tokenWhileBoxUp;
    std::vector<bool> tokenAtHook; // written under the notifications' lock
};

TEST_F(ChannelStatus, NoneEnablesByTheChannelFolder)
{
    struct Case {
        const char* what;
        std::function<void(const testsupport::GameDirectory&)> arrange;
        std::string entries;
    };
    const std::vector<Case> cases = {
        {"no folder", [](const auto&) {}, "core"},
        {"installed build", [](const auto& g) { g.installChannel(); }, "patch remove"},
        {"link to an installed build",
            [](const auto& g) {
                g.installChannel("elsewhere");
                std::filesystem::create_directory_symlink(g.path / "elsewhere", g.path / "Beta");
            },
            "patch remove"},
        // Nothing of that name is an installed build without a finished install's record: the
        // core is offered, and its install replaces what is there.
        {"folder without a record", [](const auto& g) { std::filesystem::create_directory(g.path / "Beta"); },
            "core"},
        {"plain file", [](const auto& g) { g.write("Beta", "not a folder"); }, "core"},
        {"dangling link",
            [](const auto& g) { std::filesystem::create_symlink(g.path / "gone", g.path / "Beta"); }, "core"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(game.path / "Beta");
        c.arrange(game);
        writeToken("Ann", "secret", "someone-else"); // never looked at in this mode
        const std::size_t before = server.requests().size();
        ASSERT_TRUE(updater::start(settings("none"))) << c.what;
        EXPECT_EQ(channelEntries(), c.entries) << c.what;
        EXPECT_TRUE(tokenExists()) << c.what;
        // The version and the channel message only; no access list, no notification.
        EXPECT_EQ(server.requests().size(), before + 2) << c.what;
        EXPECT_EQ(server.requests().back().path, "/beta.txt") << c.what;
        testsupport::resetProgram();
    }
    EXPECT_TRUE(notifications().empty());
}

TEST_F(ChannelStatus, OtherModesChangeNothing)
{
    // The mode is matched exactly: the first two differ from accepted values in case only, and the
    // third is an unknown word. Even a token of this login then opens nothing.
    for (const std::string mode : {"Password", "NONE", "token"}) {
        writeToken("Ann", "secret", login);
        ASSERT_TRUE(updater::start(settings(mode))) << mode;
        ASSERT_NE(testsupport::entry(Entry::Authorization), nullptr) << mode << ": the menu exists";
        EXPECT_EQ(channelEntries(), "") << mode;
        EXPECT_TRUE(boxes().empty()) << mode;
        EXPECT_TRUE(fetched().empty()) << mode;
        EXPECT_TRUE(tokenExists()) << mode;
        testsupport::resetProgram();
    }
}

// With no token there is nothing to compare, so the access list is not asked for either.
TEST_F(ChannelStatus, NoTokenOffersAuthorizationAndFetchesNothing)
{
    ASSERT_TRUE(updater::start(settings()));
    EXPECT_EQ(channelEntries(), "auth");
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(fetched().empty());
    EXPECT_FALSE(tokenExists());
}

TEST_F(ChannelStatus, TokenOfThisLoginOpensTheChannel)
{
    struct Case {
        const char* what;
        std::string name, password, tokenLogin;
        bool folder;
        std::string entries;
    };
    const std::vector<Case> cases = {
        {"login line", "Ann", "secret", login, false, "core"},
        {"login line, folder present", "Ann", "secret", login, true, "patch remove"},
        {"name line equals the login", login, "secret", "someone-else", false, "core"},
        {"password line equals the login", "Ann", login, "someone-else", false, "core"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(game.path / "Beta");
        if (c.folder)
            game.installChannel();
        writeToken(c.name, c.password, c.tokenLogin);
        const std::size_t before = server.requests().size();
        ASSERT_TRUE(updater::start(settings())) << c.what;
        EXPECT_EQ(channelEntries(), c.entries) << c.what;
        EXPECT_TRUE(tokenExists()) << c.what;
        // The access list is read, and the channel message is shown by the developer messages.
        ASSERT_EQ(boxes().size(), 1u) << c.what;
        EXPECT_EQ(boxes()[0].title, "Beta Build Channel Message") << c.what;
        EXPECT_EQ(server.requests()[before + 1].path, "/access.txt") << c.what;
        testsupport::resetProgram();
    }
    EXPECT_TRUE(notifications().empty());
}

TEST_F(ChannelStatus, ResetShowsTheChannelMessageBeforeDeletingTheToken)
{
    // The reset line stands between others, so its position in the list must not matter.
    server.reply("/access.txt", {.body = "alpha\r\nreset\r\nsecret\r\n"});
    writeToken("Ann", "secret", login);
    ASSERT_TRUE(updater::start(settings()));
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, BoxKind::Information);
    EXPECT_EQ(shown[0].title, "Beta Build Channel Message");
    EXPECT_EQ(shown[0].text, "Beta body");
    EXPECT_EQ(shown[0].parent, "window");
    EXPECT_EQ(shown[1].kind, BoxKind::Warning);
    EXPECT_EQ(shown[1].title, "Beta Authorization");
    EXPECT_EQ(shown[1].text, resetText);
    EXPECT_EQ(shown[1].parent, "window");
    // The token still exists during the channel message and is gone by the time the warning shows.
    EXPECT_EQ(tokenWhileBoxUp, (std::vector<bool>{true, false}));
    EXPECT_FALSE(tokenExists());
    EXPECT_EQ(channelEntries(), "auth");
    // The developer messages later skip the channel message: the token is gone.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/access.txt", "/beta.txt"}));
    EXPECT_TRUE(notifications().empty());
}

TEST_F(ChannelStatus, ResetWithoutChannelMessageOnlyWarns)
{
    // No line break at all: the end of the body also ends a line.
    server.reply("/access.txt", {.body = "reset"});
    writeToken("Ann", "secret", login);
    config::Settings s = settings();
    s.privateMessageFile = "";
    ASSERT_TRUE(updater::start(s));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, resetText);
    EXPECT_EQ(fetched(), std::vector<std::string>{"/access.txt"});
    EXPECT_FALSE(tokenExists());
    EXPECT_EQ(channelEntries(), "auth");
}

TEST_F(ChannelStatus, OnlyAWholeResetLineResets)
{
    // Lines are split at CR LF and compared byte for byte. "alpha\nreset\n" is therefore one long
    // line, "reset\r" keeps its CR, and a space, a capital or a byte order mark is enough to
    // prevent a match.
    for (const std::string list : {"alpha\nreset\n", "reset\n", " reset\r\n", "reset \r\n", "Reset\r\n",
             "RESET", "\xEF\xBB\xBFreset\r\n", "reset\r"}) {
        writeToken("Ann", "secret", login);
        server.reply("/access.txt", {.body = list});
        ASSERT_TRUE(updater::start(settings())) << list;
        EXPECT_TRUE(tokenExists()) << list;
        EXPECT_EQ(channelEntries(), "core") << list;
        testsupport::resetProgram();
    }
}

TEST_F(ChannelStatus, TokenOfAnotherLoginIsDeleted)
{
    writeToken("Ann", "secret", "someone-else");
    ASSERT_TRUE(updater::start(settings()));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Warning);
    EXPECT_EQ(boxes()[0].title, "Beta Authorization");
    EXPECT_EQ(boxes()[0].text, mismatchText);
    EXPECT_EQ(boxes()[0].parent, "window");
    EXPECT_EQ(tokenWhileBoxUp, std::vector<bool>{false});
    EXPECT_FALSE(tokenExists());
    // Unlike after a reset, where "auth" is offered again, a mismatch leaves no channel entry
    // enabled.
    EXPECT_EQ(channelEntries(), "");
    // The user reported is the token's name line, not the foreign login stored in it.
    expectMismatchNotification("Ann", "another login");
    // No channel message afterwards: the channel is closed.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/access.txt", "/hook"}));
}

// An empty webhook address drops the notification and nothing else: the box, the deletion and the
// closed channel stay the same.
TEST_F(ChannelStatus, TokenOfAnotherLoginWithoutWebhook)
{
    writeToken("Ann", "secret", "someone-else");
    config::Settings s = settings();
    s.discordWebhookURL = "";
    ASSERT_TRUE(updater::start(s));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, mismatchText);
    EXPECT_FALSE(tokenExists());
    EXPECT_EQ(channelEntries(), "");
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(fetched(), std::vector<std::string>{"/access.txt"});
}

TEST_F(ChannelStatus, TokenThatDoesNotOpenCountsAsAnotherLogin)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"other key", [this] { writeToken("Ann", "secret", login, fernet::generateKey().value()); }},
        {"not a token", [this] { game.write("token.dat", "hello, this is no token"); }},
        {"empty file", [this] { game.write("token.dat", ""); }},
        {"tampered",
            [this] {
                writeToken("Ann", "secret", login);
                std::string token = game.read("token.dat");
                token[40] = token[40] == 'A' ? 'B' : 'A';
                game.write("token.dat", token);
            }},
        {"plaintext not UTF-8",
            [this] {
                const auto parsed = fernet::parseKey(key);
                ASSERT_TRUE(parsed);
                const auto token = fernet::encrypt(*parsed, "Ann\n\xFF\xFE\n" + login);
                ASSERT_TRUE(token);
                game.write("token.dat", *token);
            }},
    };
    for (const Case& c : cases) {
        clearNotifications();
        tokenAtHook.clear();
        tokenWhileBoxUp.clear();
        c.arrange();
        ASSERT_TRUE(updater::start(settings())) << c.what;
        ASSERT_EQ(boxes().size(), 1u) << c.what;
        EXPECT_EQ(boxes()[0].text, mismatchText) << c.what;
        EXPECT_FALSE(tokenExists()) << c.what;
        EXPECT_EQ(channelEntries(), "") << c.what;
        EXPECT_FALSE(testsupport::programEnded()) << c.what;
        // An empty user name, made visible for the webhook.
        expectMismatchNotification("(empty)", c.what);
        testsupport::resetProgram();
    }
}

TEST_F(ChannelStatus, FailedAccessListEndsTheProgramAndKeepsTheToken)
{
    writeToken("Ann", "secret", login);
    // The content is kept for comparison, since a token rewritten on failure would still pass a
    // check for existence.
    const std::string before = game.read("token.dat");
    server.reply("/access.txt", {.status = 404});
    EXPECT_FALSE(updater::start(settings()));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes()[0].title, "Kestrin Error");
    EXPECT_EQ(
        boxes()[0].text, "Failed to reach the remote server's access.txt information file.\n\nNot Found");
    EXPECT_EQ(boxes()[0].parent, "window");
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_EQ(game.read("token.dat"), before);
    EXPECT_EQ(channelEntries(), "");
    EXPECT_TRUE(notifications().empty());
}

TEST_F(ChannelStatus, TokenThatCannotBeReadEndsTheProgram)
{
    // A directory in the token's place exists but cannot be read as a file, even by an account
    // that file permissions do not hold back.
    std::filesystem::create_directory(game.path / "token.dat");
    EXPECT_FALSE(updater::start(settings()));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Error);
    // Just the start and the end are fixed; the reason in between may vary.
    EXPECT_TRUE(boxes()[0].text.starts_with("Local token.dat file cannot be read: ")) << boxes()[0].text;
    EXPECT_TRUE(boxes()[0].text.ends_with("\n\nContact the Tarrowind developers.")) << boxes()[0].text;
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_TRUE(tokenExists());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(ChannelStatus, UnusableKeyIsAConfigurationError)
{
    writeToken("Ann", "secret", login);
    config::Settings s = settings();
    // A malformed key is told apart from a well-formed key that does not fit: here the token stays
    // and the program ends, whereas the wrong key above costs the user the token.
    s.encKey = "not-a-key";
    EXPECT_FALSE(updater::start(s));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes()[0].text,
        "Error: the encryption key in the program configuration cannot be used.\n\nContact the "
        "Tarrowind developers.");
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_TRUE(tokenExists());
    EXPECT_TRUE(notifications().empty());
}

} // namespace
