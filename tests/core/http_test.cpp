/*
 * Runs the http functions against servers on the loopback interface and checks both what the
 * caller gets back and what the server saw. A test registers replies by path, makes the request
 * under limits chosen for the case, then compares the body or the failure's kind and text.
 * Streamed requests go through a Recorder, whose sink logs the calls it receives and can refuse
 * data or cancel. Many failure cases run through both http::get and http::stream, since the two
 * must agree on the kind. The extra CA file is shared by all requests of the process, so the TLS
 * tests clear it again.
 */
#include "net/http.h"

#include "loopback_server.h"
#include "nginx_server.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::rawResponse;
using testsupport::RawServer;
using testsupport::Reply;
using testsupport::SilentPort;

namespace {

// Loopback answers fast; these limits only keep a broken test from hanging.
const http::Limits loopbackLimits{5s, 5s, 10};
// A short stall limit, so the stall cases end quickly.
const http::Limits shortStall{5s, 300ms, 10};
// Far beyond the stall limits used here: a client that waited this long has ignored its limit.
constexpr auto farBeyondTheLimit = 10s;

// The stream is a temporary that closes at the end of the statement, so the content is on disk
// before a server reads it. Binary mode keeps the bytes as given.
void writeFile(const std::filesystem::path& file, const std::string& content)
{
    std::ofstream{file, std::ios::binary} << content;
}

// A bound socket that never listens: connecting to its port is refused, and nobody else takes it.
struct RefusingPort {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    // A constructor cannot use ASSERT, which returns a value-less result from the function, so a
    // problem is reported with ADD_FAILURE and the test goes on.
    RefusingPort()
    {
        // A zero port lets bind choose a free one; getsockname then tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback port to refuse connections on";
        port = ntohs(address.sin_port);
    }
    // Held until here, the socket keeps the port reserved for as long as the test uses its URL.
    ~RefusingPort() { close(socket); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

// Records what a streamed GET hands to its sink.
struct Recorder {
    int begins = 0;
    // Stays empty when the response announces no length, which differs from an announced length of
    // 0.
    std::optional<std::uint64_t> length;
    std::string body;
    int pieces = 0;
    // Once set it stays set, so a single piece ahead of begin is enough to show a wrong order.
    bool dataBeforeBegin = false;
    // What begin answers: nothing lets the transfer go on, a text stops it and becomes the
    // failure's description. dataError does the same for each piece.
    std::optional<std::string> beginError;
    std::optional<std::string> dataError;
    // Takes effect through the piece count, at the first poll after data has arrived; cancelAtOnce
    // answers yes from the first poll on.
    bool cancelAfterFirstPiece = false;
    bool cancelAtOnce = false;

    // The callbacks hold a pointer to this Recorder, so it must stay in place and outlive the
    // sink. Set the errors and cancel flags before the transfer starts; they are read at each
    // call, not copied here.
    http::Sink sink()
    {
        http::Sink sink;
        sink.begin = [this](const http::Response& response) {
            ++begins;
            length = response.length;
            return beginError;
        };
        // The piece is recorded before dataError is returned, so a refused piece still counts: a
        // sink that refuses its first piece ends with pieces at 1.
        sink.data = [this](std::span<const char> piece) {
            dataBeforeBegin = dataBeforeBegin || begins == 0;
            body.append(piece.data(), piece.size());
            ++pieces;
            return dataError;
        };
        sink.cancelled = [this] { return cancelAtOnce || (cancelAfterFirstPiece && pieces > 0); };
        return sink;
    }
};

std::expected<void, http::Failure> streamInto(
    Recorder& recorder, const std::string& url, const http::Limits& limits = loopbackLimits)
{
    http::Sink sink = recorder.sink();
    return http::stream(url, limits, sink);
}

// Every failure's description must fit on one line of a message box.
void expectOneLine(const http::Failure& failure)
{
    // An empty text would pass the newline check below, so it is ruled out first.
    EXPECT_FALSE(failure.description.empty());
    EXPECT_EQ(failure.description.find('\n'), std::string::npos) << failure.description;
}

} // namespace

TEST(HttpGet, ReturnsTheWholeBodyOfAServedFileNamingTheProgram)
{
    const testsupport::TempFolder folder{"http"};
    writeFile(folder.path / "version.txt", "1.5\n");
    LoopbackServer server{folder.path};

    const auto body = http::get(server.url("/version.txt"), loopbackLimits);

    ASSERT_TRUE(body.has_value()) << body.error().description;
    // The newline at the end of the file is still there: get returns the bytes untouched and
    // leaves trimming to its caller.
    EXPECT_EQ(*body, "1.5\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/version.txt");
    // Every request names the program, so that a studio's logs see which updaters are out there.
    EXPECT_EQ(requests[0].header("User-Agent"), "Kestrin/3");
}

TEST(HttpGet, ErrorStatusFailsWithItsCodeAndReasonPhrase)
{
    LoopbackServer server;
    server.reply("/missing", Reply{.status = 404, .body = "<html>not here</html>"});
    server.reply("/broken", Reply{.status = 500, .body = "oops"});
    // RawServer sends the given text as it stands, which allows status lines with an empty,
    // unusual or absent reason phrase.
    RawServer raw;
    raw.reply("/no-phrase", rawResponse(404, "", "<html>gone</html>"));
    raw.reply("/own-phrase", rawResponse(403, "Go Away Please"));
    raw.reply("/highest", rawResponse(599, ""));
    // Nothing follows the code on this status line, not even a space.
    raw.reply("/bare-code", "HTTP/1.1 410\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    struct Case {
        std::string url;
        long status;
        std::string reason;
        std::string description;
    };
    // The description joins code and phrase with a space, and is the bare code when the phrase is
    // empty: "404 Not Found" but "404". The phrase is the server's own, as "Go Away Please" shows,
    // not one looked up by code.
    const Case cases[] = {
        {server.url("/missing"), 404, "Not Found", "404 Not Found"},
        {server.url("/broken"), 500, "Internal Server Error", "500 Internal Server Error"},
        {raw.url("/no-phrase"), 404, "", "404"},
        {raw.url("/own-phrase"), 403, "Go Away Please", "403 Go Away Please"},
        {raw.url("/highest"), 599, "", "599"},
        {raw.url("/bare-code"), 410, "", "410"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto body = http::get(c.url, loopbackLimits);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind, http::FailureKind::Status);
        EXPECT_EQ(body.error().status, c.status);
        EXPECT_EQ(body.error().reason, c.reason);
        EXPECT_EQ(body.error().description, c.description);

        // Streamed, the error page never reaches the sink and no file would be created.
        Recorder recorder;
        const auto streamed = streamInto(recorder, c.url);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::Status);
        EXPECT_EQ(streamed.error().description, c.description);
        EXPECT_EQ(recorder.begins, 0);
        EXPECT_EQ(recorder.body, "");
    }
}

TEST(HttpGet, UnreachableServerIsAConnectionFailure)
{
    RefusingPort refusing;
    RawServer raw;
    raw.reply("/hang-up", ""); // reads the request, then closes without a word

    // One server refuses the connection, the other accepts it and closes without a response. Both
    // count as connection failures, for get, stream and post alike.
    for (const std::string& url : {refusing.url("/version.txt"), raw.url("/hang-up")}) {
        SCOPED_TRACE(url);
        const auto body = http::get(url, loopbackLimits);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind, http::FailureKind::Connection);
        expectOneLine(body.error());

        Recorder recorder;
        const auto streamed = streamInto(recorder, url);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::Connection);
        // No response came, so the sink must not have been opened.
        EXPECT_EQ(recorder.begins, 0);

        const auto posted = http::postJson(url, "{}", loopbackLimits);
        ASSERT_FALSE(posted.has_value());
        EXPECT_EQ(posted.error().kind, http::FailureKind::Connection);
    }
}

TEST(HttpGet, ConnectionAttemptThatTimesOutIsAConnectionFailure)
{
    SilentPort silent;
    LoopbackServer server;
    // Here the first connection succeeds and only the one to the redirect's target hangs. The
    // failure must still be a connection failure, although a response had already arrived.
    server.reply("/moved", Reply::redirect(silent.url("/version.txt")));
    // Only the connection limit is short. The stall limit stays at 5 s, so it cannot be what ends
    // these requests first.
    const http::Limits shortConnect{300ms, 5s, 10};

    for (const std::string& url : {silent.url("/version.txt"), server.url("/moved")}) {
        SCOPED_TRACE(url);
        const auto body = http::get(url, shortConnect);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind, http::FailureKind::Connection) << body.error().description;
        expectOneLine(body.error());

        Recorder recorder;
        const auto streamed = streamInto(recorder, url, shortConnect);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::Connection) << streamed.error().description;
    }
}

TEST(HttpGet, FollowsARedirectChainToTheFile)
{
    const testsupport::TempFolder folder{"http"};
    writeFile(folder.path / "core.zip", "archive bytes");
    LoopbackServer server{folder.path};
    // The chain mixes an absolute and a relative location and two status codes; the relative one
    // is resolved against the URL that sent it.
    server.reply("/first", Reply::redirect(server.url("/second"), 301));
    server.reply("/second", Reply::redirect("/core.zip", 307)); // relative location

    const auto body = http::get(server.url("/first"), loopbackLimits);

    ASSERT_TRUE(body.has_value()) << body.error().description;
    EXPECT_EQ(*body, "archive bytes");
    const auto requests = server.requests();
    // One request for each step: /first, /second and then the file itself.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].path, "/core.zip");
}

TEST(HttpGet, RedirectLoopEndsAtTheLimitAsTooManyRedirects)
{
    LoopbackServer server;
    server.reply("/ping", Reply::redirect("/pong"));
    server.reply("/pong", Reply::redirect("/ping"));
    http::Limits limits = loopbackLimits;
    // With 3 allowed, the client asks for /ping, /pong, /ping and /pong; the redirect in the
    // fourth response is one too many.
    limits.maxRedirects = 3;

    const auto body = http::get(server.url("/ping"), limits);

    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, http::FailureKind::TooManyRedirects);
    expectOneLine(body.error());
    EXPECT_EQ(server.requests().size(), 4u); // the first request and three redirects
}

TEST(HttpGet, RefusesSchemesOtherThanHttpAlsoOnRedirects)
{
    LoopbackServer server;
    server.reply("/to-file", Reply::redirect("file:///etc/passwd"));
    // If this were followed, libcurl would wait for an FTP greeting and time out instead.
    server.reply("/to-ftp", Reply::redirect("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x"));

    for (const std::string path : {"/to-file", "/to-ftp"}) {
        SCOPED_TRACE(path);
        const auto body = http::get(server.url(path), loopbackLimits);
        ASSERT_FALSE(body.has_value());
        // A refused scheme is neither a connection failure nor a timeout, because nothing was
        // attempted at the target.
        EXPECT_EQ(body.error().kind, http::FailureKind::Other);
        expectOneLine(body.error());

        Recorder recorder;
        const auto streamed = streamInto(recorder, server.url(path));
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::Other);
        EXPECT_EQ(recorder.begins, 0);
    }
    // Two paths, each fetched once by get and once by stream, make four; a followed FTP redirect
    // would have reached this same port.
    EXPECT_EQ(server.requests().size(), 4u); // only the redirecting requests themselves

    // The first two have a scheme that is not allowed, the last has a bracket that is not closed.
    // They are given directly, so no server takes part.
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://[::1"}) {
        SCOPED_TRACE(url);
        const auto body = http::get(url, loopbackLimits);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind, http::FailureKind::Other);
        expectOneLine(body.error());
    }
}

TEST(HttpStall, SilenceLongerThanTheStallLimitIsATimeout)
{
    LoopbackServer server;
    // The server takes the request but sends nothing for 10 s, against a stall limit of 300 ms.
    server.reply("/before-headers", Reply{.body = "late", .delay = farBeyondTheLimit});
    // Two pieces of 500 bytes with 10 s between them, so the silence falls after the headers and
    // half the body.
    server.reply("/mid-body", Reply{.body = std::string(1000, 'x'), .pieces = 2, .gap = farBeyondTheLimit});
    // A redirect whose own body stalls: the connection stood, so this is a stall too.
    Reply stalledRedirect = Reply::redirect("/mid-body");
    // The body has the same two-piece shape as /mid-body, but belongs to the redirect, whose bytes
    // are not the file's.
    stalledRedirect.body = std::string(1000, 'r');
    stalledRedirect.pieces = 2;
    stalledRedirect.gap = farBeyondTheLimit;
    server.reply("/redirect-body", stalledRedirect);

    for (const std::string path : {"/before-headers", "/mid-body", "/redirect-body"}) {
        SCOPED_TRACE(path);
        Recorder recorder;
        const auto streamed = streamInto(recorder, server.url(path), shortStall);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::Timeout);
        expectOneLine(streamed.error());
        // What came before the silence reached the sink: a download continues after it.
        EXPECT_EQ(recorder.body, path == "/mid-body" ? std::string(500, 'x') : "");

        // The same silence must end get as well, which has no sink to hand the first half to.
        const auto body = http::get(server.url(path), shortStall);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind, http::FailureKind::Timeout);
    }
}

TEST(HttpStall, SteadyBodyTakingLongerThanTheStallLimitSucceeds)
{
    // About a second in all, never more than a tenth of one without data.
    LoopbackServer server;
    const std::string body(10'000, 'z');
    server.reply("/steady", Reply{.body = body, .pieces = 10, .gap = 100ms});
    // Nine gaps of 100 ms add up to 900 ms, more than the 500 ms limit. The test passes only if
    // the limit counts the time since the last data, not the whole transfer.
    const http::Limits limits{5s, 500ms, 10};

    Recorder recorder;
    const auto streamed = streamInto(recorder, server.url("/steady"), limits);

    ASSERT_TRUE(streamed.has_value()) << streamed.error().description;
    EXPECT_EQ(recorder.body, body);
    // More than one piece shows that the body really came spread over time.
    EXPECT_GT(recorder.pieces, 1);
}

TEST(HttpStream, BeginReceivesTheFinalResponsesAnnouncedLengthOnce)
{
    const testsupport::TempFolder folder{"http"};
    const std::string archive(70'000, 'a');
    writeFile(folder.path / "core.zip", archive);
    LoopbackServer server{folder.path};
    // The redirect is a response too, but begin must run only for the one that carries the file,
    // with that file's length.
    server.reply("/redirected", Reply::redirect("/core.zip"));
    server.reply("/chunked", Reply{.body = "hello", .framing = Reply::Framing::Chunked});
    server.reply("/until-close", Reply{.body = "hello", .framing = Reply::Framing::ConnectionClose});
    server.reply("/empty", Reply{.body = ""});
    RawServer raw;
    // Header names are case-insensitive in HTTP, so both spellings must yield the length 5.
    raw.reply("/lower", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nConnection: close\r\n\r\nhello");
    raw.reply("/upper", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\nConnection: close\r\n\r\nhello");

    struct Case {
        std::string url;
        std::optional<std::uint64_t> length;
        std::string body;
    };
    // Chunked and close-delimited bodies announce no length, so begin gets none; the empty file
    // announces 0 and must report exactly that.
    const Case cases[] = {
        {server.url("/core.zip"), archive.size(), archive},
        {server.url("/redirected"), archive.size(), archive},
        {raw.url("/lower"), 5, "hello"},
        {raw.url("/upper"), 5, "hello"},
        {server.url("/chunked"), std::nullopt, "hello"},
        {server.url("/until-close"), std::nullopt, "hello"},
        {server.url("/empty"), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder recorder;
        const auto streamed = streamInto(recorder, c.url);
        ASSERT_TRUE(streamed.has_value()) << streamed.error().description;
        // One call also for the empty body, where no piece would otherwise tell the sink that the
        // file exists.
        EXPECT_EQ(recorder.begins, 1);
        EXPECT_EQ(recorder.length, c.length);
        EXPECT_FALSE(recorder.dataBeforeBegin);
        EXPECT_EQ(recorder.body, c.body);
    }
}

TEST(HttpStream, BodyCutShortIsABrokenBody)
{
    LoopbackServer server;
    const std::string body(1000, 'b');
    // The connection ends after 1000 of the 2000 bytes announced; the missing half is all that
    // gives the error away.
    server.reply("/shorter-than-announced", Reply{.body = body, .announcedLength = 2000});
    server.reply("/dropped-with-length", Reply{.body = body, .dropAfter = 300});
    // Without an announced length, the missing last chunk is what shows that the body is
    // incomplete.
    server.reply(
        "/dropped-chunked", Reply{.body = body, .framing = Reply::Framing::Chunked, .dropAfter = 300});

    for (const std::string path : {"/shorter-than-announced", "/dropped-with-length", "/dropped-chunked"}) {
        SCOPED_TRACE(path);
        Recorder recorder;
        const auto streamed = streamInto(recorder, server.url(path));
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::BrokenBody);
        expectOneLine(streamed.error());

        // get must fail as well, rather than return the part that arrived as if it were the file.
        const auto whole = http::get(server.url(path), loopbackLimits);
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().kind, http::FailureKind::BrokenBody);
    }
}

TEST(HttpStream, SinkTakesEachReadOfTheSocketWholeAndNothingIsHeldBack)
{
    LoopbackServer server;
    const std::string large(4 << 20, 'g');
    const std::string paced(40'000, 'p');
    server.reply("/large", Reply{.body = large});
    server.reply("/paced", Reply{.body = paced, .pieces = 4, .gap = 200ms});
    server.reply("/cut", Reply{.body = paced, .dropAfter = 30'000});

    // libcurl's own pieces are 16 KiB: a body sent at once reaches the sink in far fewer, and
    // none larger than 1 MiB.
    Recorder whole;
    std::size_t largest = 0;
    http::Sink sink = whole.sink();
    // The lambda keeps a copy of the Recorder's own callback, made before the assignment replaces
    // it, so the pieces are measured and still recorded.
    sink.data = [&, record = sink.data](std::span<const char> piece) {
        largest = std::max(largest, piece.size());
        return record(piece);
    };
    ASSERT_TRUE(http::stream(server.url("/large"), loopbackLimits, sink).has_value());
    EXPECT_EQ(whole.body, large);
    // 4 MiB in pieces of 16 KiB would be 256 calls; the sink must see fewer than that.
    EXPECT_LT(whole.pieces, static_cast<int>(large.size() / (16 * 1024)));
    EXPECT_LE(largest, std::size_t{1} << 20);

    // A body that comes in bursts reaches the sink burst by burst, not once it is complete.
    Recorder bursts;
    ASSERT_TRUE(streamInto(bursts, server.url("/paced")).has_value());
    EXPECT_EQ(bursts.body, paced);
    // Each burst is 10,000 bytes, below 16 KiB, so a client that waited to fill a buffer would
    // join some of them. More than four is fine, since one burst may take several reads.
    EXPECT_GE(bursts.pieces, 4);

    // The bytes before a connection broke reach the sink too.
    Recorder cut;
    const auto broken = streamInto(cut, server.url("/cut"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, http::FailureKind::BrokenBody);
    // The connection drops after 30,000 of the 40,000 bytes, and exactly those must have been
    // delivered although the call fails.
    EXPECT_EQ(cut.body, paced.substr(0, 30'000));
}

TEST(HttpStream, SinkErrorStopsTheTransferWithItsText)
{
    LoopbackServer server;
    server.reply("/archive", Reply{.body = std::string(100'000, 'c'), .pieces = 4});

    struct Case {
        // Shown in the trace, so a failure tells which case it belongs to.
        std::string name;
        // Prepares a fresh Recorder, so that one case's error does not carry over to the next.
        std::function<void(Recorder&)> arrange;
        std::string description;
        int begins;
        bool anyData;
    };
    // A refusal in begin stops the transfer before any piece. The last text contains a line break,
    // which becomes a space, so that the description stays on one line.
    const Case cases[] = {
        {"begin refuses", [](Recorder& r) { r.beginError = "Cannot create core.zip"; },
            "Cannot create core.zip", 1, false},
        {"data refuses", [](Recorder& r) { r.dataError = "No space left on device"; },
            "No space left on device", 1, true},
        {"text of two lines", [](Recorder& r) { r.dataError = "Write failed\nDisk full"; },
            "Write failed Disk full", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        c.arrange(recorder);
        const auto streamed = streamInto(recorder, server.url("/archive"));
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::Other);
        EXPECT_EQ(streamed.error().description, c.description);
        EXPECT_EQ(recorder.begins, c.begins);
        // The body is sent in four pieces, but the refused one must be the last the sink sees. It
        // is counted itself, hence 1 and not 0.
        EXPECT_EQ(recorder.pieces, c.anyData ? 1 : 0);
    }
}

TEST(HttpStream, CancellationStopsEvenAnEndlessBody)
{
    LoopbackServer server;
    // The body has no end, so only a working cancellation can finish this test; the data keeps
    // coming and the stall limit does not apply.
    server.reply("/endless",
        Reply{.body = std::string(4096, 'e'), .framing = Reply::Framing::Chunked, .endless = true});

    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "cancelled before any data" : "cancelled after the first piece");
        Recorder recorder;
        recorder.cancelAtOnce = atOnce;
        // Set in both rounds, yet without effect in the second, where cancelAtOnce already answers
        // yes before any piece.
        recorder.cancelAfterFirstPiece = true;
        const auto streamed = streamInto(recorder, server.url("/endless"));
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, http::FailureKind::Cancelled);
        // After the first piece the poll says stop, and no second piece may follow.
        EXPECT_EQ(recorder.pieces, atOnce ? 0 : 1);
    }
}

TEST(HttpGet, BodyLongerThanTheLimitStopsTheTransferEarly)
{
    LoopbackServer server;
    const std::string limitLong(1000, 'l');
    // Exactly 1000 bytes with a limit of 1000: the limit itself is still allowed.
    server.reply("/at-the-limit", Reply{.body = limitLong});
    // At 1001 bytes the announced length already gives the excess away.
    server.reply("/announced-beyond", Reply{.body = limitLong + "x"});
    // With no length announced, the excess shows only by counting the bytes as they arrive.
    server.reply(
        "/chunked-beyond", Reply{.body = limitLong + "x", .framing = Reply::Framing::Chunked, .pieces = 3});
    server.reply("/endless",
        Reply{.body = std::string(300, 'e'), .framing = Reply::Framing::Chunked, .endless = true});

    http::Limits limits = loopbackLimits;
    // The limit is in bytes, and the description below repeats it.
    limits.maxBody = limitLong.size();
    const auto atLimit = http::get(server.url("/at-the-limit"), limits);
    ASSERT_TRUE(atLimit.has_value()) << atLimit.error().description;
    EXPECT_EQ(*atLimit, limitLong);

    for (const std::string path : {"/announced-beyond", "/chunked-beyond", "/endless"}) {
        const auto body = http::get(server.url(path), limits);
        ASSERT_FALSE(body.has_value()) << path;
        EXPECT_EQ(body.error().kind, http::FailureKind::TooLarge) << path;
        EXPECT_EQ(body.error().description, "The file is larger than 1000 bytes, the most that is read of it")
            << path;
    }

    // The text fetches' own limit ends an endless body too, however it is framed.
    server.reply("/endless-text",
        Reply{.body = std::string(64 * 1024, 't'),
            .framing = Reply::Framing::ConnectionClose,
            .endless = true});
    // Called without limits, get uses its defaults, which stop at 16 MiB; the text gives that
    // round number in MiB instead of bytes.
    const auto text = http::get(server.url("/endless-text"));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, http::FailureKind::TooLarge);
    EXPECT_EQ(text.error().description, "The file is larger than 16 MiB, the most that is read of it");

    // Without a limit the whole body arrives.
    limits.maxBody = 0;
    // A failure turns into an empty string here, which cannot equal the expected 1001 bytes. It is
    // the same path that was refused above.
    EXPECT_EQ(http::get(server.url("/chunked-beyond"), limits).value_or(""), limitLong + "x");
}

TEST(HttpGet, CancellationStopsAReplyThatIsHeldBack)
{
    LoopbackServer server;
    server.reply("/held", Reply{.body = "1.5", .delay = farBeyondTheLimit});
    // The first two polls answer no and the third yes, so the request is under way when it is
    // cancelled. The reply is held for 10 s; if the polls were ignored, the 5 s stall limit would
    // report a timeout instead.
    int polls = 0;
    const auto body = http::get(server.url("/held"), loopbackLimits, [&polls] { return ++polls > 2; });
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, http::FailureKind::Cancelled);
}

TEST(HttpTls, SelfSignedCertificateFailsAsConnectionUntilItsCaIsTrusted)
{
    const testsupport::TempFolder folder{"http"};
    writeFile(folder.path / "version.txt", "19.5");
    LoopbackServer server{folder.path, LoopbackServer::Scheme::Https};

    const auto untrusted = http::get(server.url("/version.txt"), loopbackLimits);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind, http::FailureKind::Connection);
    expectOneLine(untrusted.error());
    // The certificate is rejected during the handshake, before a request is sent, so the server
    // has none on record.
    EXPECT_TRUE(server.requests().empty());

    http::setExtraCaFile(server.caFile());
    const auto trusted = http::get(server.url("/version.txt"), loopbackLimits);
    // Cleared before the ASSERT below can return, so the certificate is not accepted in later
    // tests.
    http::setExtraCaFile("");

    ASSERT_TRUE(trusted.has_value()) << trusted.error().description;
    EXPECT_EQ(*trusted, "19.5");
}

TEST(HttpTls, ServerOfferingHttp2IsSpokenToInHttp11SoItsReasonPhrasesArrive)
{
    const testsupport::TempFolder folder{"http2"};
    writeFile(folder.path / "version.txt", "19.5");
    testsupport::NginxServer nginx{folder.path};
    http::setExtraCaFile(nginx.caFile());
    // Trusted for this test only, whichever way it ends.
    const std::unique_ptr<void, void (*)(void*)> untrust{&nginx, [](void*) { http::setExtraCaFile({}); }};

    const auto body = http::get(nginx.url("/version.txt"), loopbackLimits);
    ASSERT_TRUE(body.has_value()) << body.error().description;
    EXPECT_EQ(*body, "19.5");
    const auto missing = http::get(nginx.url("/message.txt"), loopbackLimits);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, http::FailureKind::Status);
    // HTTP/2 carries no reason phrase, so this text can arrive only over HTTP/1.1.
    EXPECT_EQ(missing.error().reason, "Not Found");
    EXPECT_EQ(missing.error().description, "404 Not Found");
    Recorder recorder;
    // The folder holds only version.txt, so this is a 404 as well, now through the streaming path.
    const auto streamed = streamInto(recorder, nginx.url("/core.zip"));
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().description, "404 Not Found");
    // The webhook post keeps what libcurl negotiates.
    EXPECT_TRUE(http::postJson(nginx.url("/hook"), "{}", loopbackLimits).has_value());

    // In order of the requests: the two gets, the stream and the post. The final HTTP/2.0 also
    // proves that the server does offer it, without which the first three would prove nothing.
    EXPECT_EQ(nginx.protocols(4), (std::vector<std::string>{"HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/2.0"}));
}

TEST(HttpPost, SendsJsonWithTheProgramsUserAgentAndReturnsAnyStatus)
{
    LoopbackServer server;
    const std::string body = R"({"embeds":[{"title":"Authorization"}]})";

    // For a post, 400, 429 and 500 are results and not failures; the caller gets the code and
    // judges it. The reply for the same path is replaced in each round.
    for (const int status : {204, 400, 429, 500}) {
        SCOPED_TRACE(status);
        server.reply("/webhook", Reply{.status = status, .body = "{}"});
        const auto posted = http::postJson(server.url("/webhook"), body, loopbackLimits);
        ASSERT_TRUE(posted.has_value()) << posted.error().description;
        EXPECT_EQ(*posted, status);

        // Taken as a copy of the latest request, the one this round has just sent.
        const testsupport::Request received = server.requests().back();
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.body, body);
        EXPECT_EQ(received.header("content-type"), "application/json");
        EXPECT_TRUE(received.header("user-agent").starts_with("Kestrin/")) << received.header("user-agent");
    }
}

TEST(HttpPost, SilentReceiverEndsAtTheStallLimit)
{
    LoopbackServer server;
    server.reply("/webhook", Reply{.status = 204, .delay = farBeyondTheLimit});

    // The connection stands and the request is delivered, so the 300 ms stall limit ends the wait,
    // as it does for get.
    const auto posted = http::postJson(server.url("/webhook"), "{}", shortStall);

    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().kind, http::FailureKind::Timeout);
    // One request only: a post that timed out is not sent again, which could deliver the message
    // twice.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpCaBundle, FirstPlaceThatExistsOnTheDesktop)
{
    struct Case {
        const char* desktop;
        // The files this imagined system has; the lookup is answered from this set and not from
        // the disk of the machine running the test.
        std::set<std::string> present;
        std::string expected;
    };
    // Where two files are present, the expected one shows the order: on Debian and Fedora the
    // distribution's own bundle goes before /etc/ssl/cert.pem. With none present the result is an
    // empty string.
    const std::vector<Case> cases = {
        {"Debian", {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
            "/etc/ssl/certs/ca-certificates.crt"},
        {"Fedora", {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"},
            "/etc/pki/tls/certs/ca-bundle.crt"},
        {"RHEL without the link", {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
        {"openSUSE", {"/etc/ssl/ca-bundle.pem", "/var/lib/ca-certificates/ca-bundle.pem"},
            "/etc/ssl/ca-bundle.pem"},
        {"Alpine", {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
        {"none", {}, ""},
    };
    for (const Case& each : cases) {
        const auto exists = [&](const std::string& path) { return each.present.contains(path); };
        EXPECT_EQ(http::systemCaBundle(exists), each.expected) << each.desktop;
    }
}
