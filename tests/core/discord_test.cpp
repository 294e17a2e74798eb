#include "notify/discord.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;

// One character but three bytes in UTF-8, so the length checks below have to keep characters and
// bytes apart.
const std::string ellipsis = "\u2026";

using discord::AttemptResult;

json attempt(std::string_view user, AttemptResult result)
{
    return json::parse(discord::attemptMessage("Skyfall", "Nightly", user, result));
}

json tokenMismatch(std::string_view user, std::string_view login, std::string_view gameTitle = "Skyfall",
    std::string_view channel = "Nightly", std::string_view tokenFile = "token.dat")
{
    return json::parse(discord::mismatchMessage(gameTitle, channel, tokenFile, user, login));
}

// Builds the whole document, so comparing with it also catches an extra or missing member. The
// first two fields carry no "inline" member, while the last two carry it as false.
json expected(const std::string& description, const std::string& user, const std::string& lastName,
    const std::string& lastValue)
{
    return json{{"embeds",
        json::array({json{
            {"title", "Updater Notification"},
            {"description", description},
            {"fields",
                json::array({
                    json{{"name", "Game Title:"}, {"value", "Skyfall"}},
                    json{{"name", "Channel:"}, {"value", "Nightly"}},
                    json{{"name", "User:"}, {"value", user}, {"inline", false}},
                    json{{"name", lastName}, {"value", lastValue}, {"inline", false}},
                })},
            {"footer", json{{"text", "Powered by Kestrin v3"}}},
        }})}};
}

const std::string attemptDescription = "User has attempted to authorize their computer for:";
const std::string mismatchDescription
    = "User has attempted to use a token.dat that does not match their computer.";

// Field 2 is the user in both forms, after the game title and the channel.
std::string userValue(const json& message)
{
    return message["embeds"][0]["fields"][2]["value"];
}

// Counts the bytes that are not UTF-8 continuation bytes (those of the form 10xxxxxx). For
// example, U+00E9 is C3 A9, and only C3 is counted, giving 1.
std::size_t codePoints(const std::string& text)
{
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(DiscordMessage, AuthorizationAttemptHasExactlyTheseMembers)
{
    EXPECT_EQ(
        attempt("Ann", AttemptResult::Success), expected(attemptDescription, "Ann", "Result:", "Success"));
    EXPECT_EQ(
        attempt("Ann", AttemptResult::Failure), expected(attemptDescription, "Ann", "Result:", "Failure"));
}

TEST(DiscordMessage, TokenMismatchHasExactlyTheseMembers)
{
    EXPECT_EQ(tokenMismatch("Ann", "bob"), expected(mismatchDescription, "Ann", "Computer Login:", "bob"));
}

TEST(DiscordMessage, FormIsChosenByTheMessageAlone)
{
    // The texts of the user and of the login never change the form.
    for (const std::string text :
        {"Success", "Failure", "success", "FAILURE", "Success ", " Failure", "Succes", "alice"}) {
        const json tried = attempt(text, AttemptResult::Failure);
        EXPECT_EQ(tried["embeds"][0]["description"], attemptDescription) << text;
        EXPECT_EQ(tried["embeds"][0]["fields"][3]["name"], "Result:") << text;
        EXPECT_EQ(tried["embeds"][0]["fields"][3]["value"], "Failure") << text;
        const json mismatched = tokenMismatch("Success", text);
        EXPECT_EQ(mismatched["embeds"][0]["description"], mismatchDescription) << text;
        EXPECT_EQ(mismatched["embeds"][0]["fields"][3]["name"], "Computer Login:") << text;
        EXPECT_EQ(mismatched["embeds"][0]["fields"][3]["value"], text) << text;
    }
}

TEST(DiscordMessage, LoginNamedSuccessOrFailureGivesTheMismatchForm)
{
    // A token mismatch for a login called "Success" is told as a mismatch, not as an attempt.
    EXPECT_EQ(
        tokenMismatch("Ann", "Success"), expected(mismatchDescription, "Ann", "Computer Login:", "Success"));
    EXPECT_EQ(
        tokenMismatch("Ann", "Failure"), expected(mismatchDescription, "Ann", "Computer Login:", "Failure"));
}

TEST(DiscordMessage, BlankValuesGetAVisiblePlaceholder)
{
    for (const std::string blank : {"", " ", "   ", "\t\n", "\r\n", "\u00a0", "\u3000 \u2003"}) {
        EXPECT_EQ(userValue(attempt(blank, AttemptResult::Failure)), "(empty)");
    }
    EXPECT_EQ(
        tokenMismatch("", "", "", "", ""), json::parse(R"json({"embeds":[{"title":"Updater Notification",
                  "description":"User has attempted to use a  that does not match their computer.",
                  "fields":[{"name":"Game Title:","value":"(empty)"},{"name":"Channel:","value":"(empty)"},
                            {"name":"User:","value":"(empty)","inline":false},
                            {"name":"Computer Login:","value":"(empty)","inline":false}],
                  "footer":{"text":"Powered by Kestrin v3"}}]})json"));
}

TEST(DiscordMessage, ValuesWithTextAreSentAsTyped)
{
    for (const std::string user : {" Ann ", "a\u200bb", "\u200b", "<b>x</b>", "\"quoted\" \\ back", "x\ny"}) {
        EXPECT_EQ(userValue(attempt(user, AttemptResult::Success)), user);
    }
}

TEST(DiscordMessage, LongValuesAreCutTo1024CharactersWithAnEllipsis)
{
    const std::string ascii1024(1024, 'a');
    EXPECT_EQ(userValue(attempt(ascii1024, AttemptResult::Success)), ascii1024);

    struct Case {
        const char* name;
        std::string unit;
    };
    for (const Case& c : {Case{"one byte", "a"}, Case{"two bytes", "\u00e9"}, Case{"three bytes", "\u6f22"},
             Case{"four bytes", "\U0001F600"}}) {
        std::string longName;
        for (int i = 0; i < 1500; ++i) {
            longName += c.unit;
        }
        const std::string value = userValue(attempt(longName, AttemptResult::Success));
        EXPECT_EQ(codePoints(value), 1024u) << c.name;
        EXPECT_TRUE(value.ends_with(ellipsis)) << c.name;
        EXPECT_TRUE(longName.starts_with(value.substr(0, value.size() - ellipsis.size()))) << c.name;
        EXPECT_EQ(value.size() - ellipsis.size(), 1023 * c.unit.size()) << c.name;
    }
}

TEST(DiscordMessage, MixedMultibyteNamesAreNotSplit)
{
    // 1023 one-byte characters, then a four-byte one at the cut.
    const std::string name = std::string(1023, 'a') + "\U0001F600\U0001F600";
    const std::string value = userValue(attempt(name, AttemptResult::Success));
    EXPECT_EQ(value, std::string(1023, 'a') + ellipsis);

    const std::string fits = std::string(1023, 'a') + "\U0001F600";
    EXPECT_EQ(userValue(attempt(fits, AttemptResult::Success)), fits);
}

TEST(DiscordMessage, WholeEmbedStaysWithinDiscordsTotal)
{
    const std::string huge(5000, 'x');
    const json message = tokenMismatch(huge, huge, huge, huge, huge);
    const json& embed = message["embeds"][0];
    std::size_t total
        = codePoints(embed["title"]) + codePoints(embed["description"]) + codePoints(embed["footer"]["text"]);
    for (const json& field : embed["fields"]) {
        const std::string value = field["value"];
        EXPECT_FALSE(value.empty());
        EXPECT_LE(codePoints(value), 1024u);
        total += codePoints(field["name"]) + codePoints(value);
    }
    EXPECT_LE(codePoints(embed["description"]), 4096u);
    EXPECT_LE(total, 6000u);
    EXPECT_TRUE(std::string(embed["fields"][2]["value"]).ends_with(ellipsis));

    // Four full values fit with an ordinary description, and nothing is shortened further.
    const std::string full(1024, 'y');
    const json fullMessage = tokenMismatch(full, full, full, full);
    for (const json& field : fullMessage["embeds"][0]["fields"]) {
        EXPECT_EQ(field["value"], full);
    }
}

TEST(DiscordMessage, InvalidUtf8IsReplacedNotThrown)
{
    const std::string bad = "An\xff\xfe"
                            "n\xc3";
    std::string text;
    ASSERT_NO_THROW(text = discord::mismatchMessage(bad, bad, bad, bad, bad));
    const json message = json::parse(text);
    EXPECT_EQ(userValue(message), "An\uFFFD\uFFFDn\uFFFD");
    EXPECT_EQ(message["embeds"][0]["fields"][0]["value"], "An\uFFFD\uFFFDn\uFFFD");

    std::string longBad;
    for (int i = 0; i < 1500; ++i) {
        longBad += "\xff";
    }
    std::string longText;
    ASSERT_NO_THROW(longText = discord::attemptMessage("g", "c", longBad, AttemptResult::Success));
    EXPECT_EQ(codePoints(userValue(json::parse(longText))), 1024u);
}

// A loopback webhook receiver that records each post and answers with a chosen status,
// or holds the request until released.
class Receiver {
public:
    // Returns once the server is accepting, so url() can be used straight away. With answer false,
    // each request is recorded but its reply is held back.
    explicit Receiver(int status, bool answer = true) : status_(status), answer_(answer)
    {
        server_.Post(
            "/api/webhooks/1/secret", [this](const httplib::Request& request, httplib::Response& response) {
                // The handler runs on a server thread, so the recorded lists are touched only
                // under the mutex.
                std::unique_lock lock(mutex_);
                bodies_.push_back(request.body);
                contentTypes_.push_back(request.get_header_value("Content-Type"));
                changed_.notify_all();
                // Waiting gives up the mutex, so a test can read the recorded bodies while the
                // reply is held. If answer_ is already true there is no wait, and after 20 seconds
                // the reply goes out even without a release.
                changed_.wait_for(lock, std::chrono::seconds(20), [this] { return answer_; });
                response.status = status_;
                response.set_content(R"({"message": "refused"})", "application/json");
            });
        // Binding happens before the thread starts, so the port is known and fixed by the time
        // listening begins.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            ADD_FAILURE() << "no loopback port for the receiver";
            // Leaves thread_ without a thread, which is why the destructor asks whether it is
            // joinable.
            return;
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop that comes before the accept loop runs would be lost, so wait for it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    ~Receiver()
    {
        // Has to come first: a handler still holding its reply would keep the join below waiting
        // until its 20 seconds ran out.
        release();
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/webhooks/1/secret"; }
    void release()
    {
        // The flag changes under the mutex, so a handler between testing it and going to sleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        answer_ = true;
        changed_.notify_all();
    }
    // Waits (bounded) until `count` posts have arrived; a post already sent may still be in flight.
    std::vector<std::string> bodiesOnceArrived(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // On a timeout the bodies so far are still returned, so the caller's comparison fails with
        // the real contents shown.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return bodies_.size() >= count; });
        return bodies_;
    }
    // Does not wait, so call bodiesOnceArrived first. The handler adds body and type in one hold
    // of the mutex, so a body that has been seen has its type here.
    std::vector<std::string> contentTypes()
    {
        std::lock_guard lock(mutex_);
        return contentTypes_;
    }

private:
    httplib::Server server_;
    int status_;
    // Guarded by mutex_ once the server is running, as are the two lists.
    bool answer_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> bodies_;
    std::vector<std::string> contentTypes_;
};

TEST(DiscordPost, SendsTheMessageOnceAsJson)
{
    for (const int status : {204, 400, 429, 500}) {
        Receiver receiver(status);
        const std::string message
            = discord::attemptMessage("Skyfall", "Nightly", "Ann", AttemptResult::Success);
        discord::post(receiver.url(), message);
        EXPECT_EQ(receiver.bodiesOnceArrived(1), std::vector<std::string>{message}) << status;
        ASSERT_EQ(receiver.contentTypes().size(), 1u);
        EXPECT_TRUE(receiver.contentTypes()[0].starts_with("application/json")) << receiver.contentTypes()[0];
    }
}

TEST(DiscordPost, SilentReceiverDoesNotHoldTheCaller)
{
    Receiver receiver(204, false);
    const std::string message = discord::attemptMessage("Skyfall", "Nightly", "Ann", AttemptResult::Failure);
    discord::post(receiver.url(), message);
    receiver.release();
    EXPECT_EQ(receiver.bodiesOnceArrived(1), std::vector<std::string>{message});
}

TEST(DiscordPost, UnreachableOrMalformedAddressesAreIgnored)
{
    // The three addresses fail at different stages: a well-formed one with nothing expected to
    // listen on port 1, one without a scheme, and an empty one.
    EXPECT_NO_THROW(discord::post("http://127.0.0.1:1/api/webhooks/1/secret", "{}"));
    EXPECT_NO_THROW(discord::post("not a url", "{}"));
    EXPECT_NO_THROW(discord::post("", "{}"));
}

} // namespace
