// The loopback server's ranges, which the download tests rely on: 206 with the rest of the body,
// If-Range by strong ETag or exact date, 416, the misbehaviours on demand, and cuts counted from
// the first byte sent, one per request.
#include "loopback_server.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using testsupport::LoopbackServer;
using testsupport::Reply;

namespace {

const std::string body = "0123456789";

// What a client received: the status, the Content-Range, and the body bytes that arrived
// before the answer ended or the connection closed.
struct Received {
    int status = 0;
    std::string contentRange;
    std::string etag;
    std::string body;
    bool complete = false;
};

Received fetch(const LoopbackServer& server, const std::string& path, const httplib::Headers& headers = {})
{
    httplib::Client client{"127.0.0.1", server.port()};
    client.set_read_timeout(5);
    Received received;
    const auto result = client.Get(path, headers, [&received](const char* data, std::size_t length) {
        received.body.append(data, length);
        return true;
    });
    if (result) {
        received.status = result->status;
        received.contentRange = result->get_header_value("Content-Range");
        received.etag = result->get_header_value("ETag");
        received.complete = true;
    }
    return received;
}

struct RangeCase {
    const char* name;
    Reply reply;
    httplib::Headers headers;
    int status;
    std::string contentRange;
    std::string body;
};

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, AnswerAsTheReplySays)
{
    const RangeCase& test = GetParam();
    LoopbackServer server;
    server.reply("/file", test.reply);
    const Received received = fetch(server, "/file", test.headers);
    ASSERT_TRUE(received.complete);
    EXPECT_EQ(received.status, test.status);
    EXPECT_EQ(received.contentRange, test.contentRange);
    if (test.status != 416)
        EXPECT_EQ(received.body, test.body);
    else
        EXPECT_EQ(received.body.find("456789"), std::string::npos);
}

// The body with an ETag ("v1" unless the reply names one) and a Last-Modified.
Reply tagged(Reply reply)
{
    reply.body = body;
    if (reply.etag.empty())
        reply.etag = "\"v1\"";
    reply.lastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
    return reply;
}

const httplib::Headers from4{{"Range", "bytes=4-"}};

INSTANTIATE_TEST_SUITE_P(LoopbackServer, Ranges,
    ::testing::Values(RangeCase{"NoRangeIsTheWholeBody", tagged({}), {}, 200, "", body},
        RangeCase{"RangeFromAnOffset", tagged({}), from4, 206, "bytes 4-9/10", "456789"},
        RangeCase{"RangeWithAnEnd", tagged({}), {{"Range", "bytes=2-4"}}, 206, "bytes 2-4/10", "234"},
        RangeCase{"SuffixRange", tagged({}), {{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
        RangeCase{"IfRangeMatchingTheEtag", tagged({}), {{"Range", "bytes=4-"}, {"If-Range", "\"v1\""}}, 206,
            "bytes 4-9/10", "456789"},
        RangeCase{"IfRangeWithAnotherEtag", tagged({}), {{"Range", "bytes=4-"}, {"If-Range", "\"v2\""}}, 200,
            "", body},
        RangeCase{"IfRangeWithAWeakEtag", tagged({.etag = "W/\"v1\""}),
            {{"Range", "bytes=4-"}, {"If-Range", "W/\"v1\""}}, 200, "", body},
        RangeCase{"IfRangeMatchingTheDate", tagged({}),
            {{"Range", "bytes=4-"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 206, "bytes 4-9/10",
            "456789"},
        RangeCase{"IfRangeWithAnotherDate", tagged({}),
            {{"Range", "bytes=4-"}, {"If-Range", "Tue, 02 Jan 2024 00:00:00 GMT"}}, 200, "", body},
        RangeCase{"IfRangeDateWithoutLastModified", Reply{.body = body},
            {{"Range", "bytes=4-"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200, "", body},
        RangeCase{"RangeAtTheEnd", tagged({}), {{"Range", "bytes=10-"}}, 416, "bytes */10", ""},
        RangeCase{"RangesIgnored", tagged({.ranges = Reply::Ranges::Ignore}), from4, 200, "", body},
        RangeCase{"RangesRefused", tagged({.ranges = Reply::Ranges::Refuse}), from4, 416, "bytes */10", ""},
        RangeCase{"WrongStart", tagged({.claimedStart = 3}), from4, 206, "bytes 3-8/10", "456789"},
        RangeCase{"WrongTotal", tagged({.claimedTotal = 99}), from4, 206, "bytes 4-9/99", "456789"},
        RangeCase{"RangeInPieces", tagged({.pieces = 4}), from4, 206, "bytes 4-9/10", "456789"},
        RangeCase{"ChunkedRange", tagged({.framing = Reply::Framing::Chunked}), from4, 206, "bytes 4-9/10",
            "456789"},
        RangeCase{
            "ErrorStatusKeepsItsBody", Reply{.status = 404, .body = "Not here"}, from4, 404, "", "Not here"}),
    [](const ::testing::TestParamInfo<RangeCase>& item) { return std::string{item.param.name}; });

TEST(LoopbackServerCuts, EachRequestTakesTheNextCutCountedFromTheFirstByteSent)
{
    LoopbackServer server;
    server.reply("/file", tagged({.pieces = 5, .cuts = {3, 2}}));
    const Received first = fetch(server, "/file");
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(first.body, "012");
    const Received second = fetch(server, "/file", {{"Range", "bytes=3-"}, {"If-Range", "\"v1\""}});
    EXPECT_FALSE(second.complete);
    EXPECT_EQ(second.body, "34");
    const Received third = fetch(server, "/file", {{"Range", "bytes=5-"}, {"If-Range", "\"v1\""}});
    ASSERT_TRUE(third.complete);
    EXPECT_EQ(third.status, 206);
    EXPECT_EQ(third.body, "56789");
}

TEST(LoopbackServerCuts, DropAfterCutsARangedAnswerToo)
{
    LoopbackServer server;
    server.reply("/file", tagged({.dropAfter = 2}));
    const Received received = fetch(server, "/file", from4);
    EXPECT_FALSE(received.complete);
    EXPECT_EQ(received.body, "45");
}

TEST(LoopbackServerSequence, SuccessiveRequestsTakeSuccessiveRepliesThenTheLast)
{
    LoopbackServer server;
    server.replies("/file", {tagged({}), tagged({.etag = "\"v2\""})});
    const httplib::Headers resume{{"Range", "bytes=4-"}, {"If-Range", "\"v1\""}};
    const Received first = fetch(server, "/file", resume);
    const Received second = fetch(server, "/file", resume);
    const Received third = fetch(server, "/file", resume);
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.etag, "\"v2\"");
    EXPECT_EQ(third.etag, "\"v2\"");
    ASSERT_EQ(server.requests("/file").size(), 3u);
    EXPECT_EQ(server.requests("/file")[1].header("If-Range"), "\"v1\"");
}

TEST(LoopbackServerFiles, StrongValidatorsFollowTheFileAndRangesAreAnswered)
{
    testsupport::TempFolder root{"ranges"};
    const auto file = root.path / "core.zip";
    std::ofstream{file, std::ios::binary} << body;
    LoopbackServer server{root.path};

    // Without the option, a file carries no validator, so no If-Range can match.
    const Received plain = fetch(server, "/core.zip", {{"Range", "bytes=4-"}, {"If-Range", "\"x\""}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.etag, "");

    server.serveFiles({}, LoopbackServer::Validators::Strong);
    const std::string etag = LoopbackServer::fileEtag(file);
    const Received resumed = fetch(server, "/core.zip", {{"Range", "bytes=4-"}, {"If-Range", etag}});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.etag, etag);
    EXPECT_EQ(resumed.body, "456789");
    const Received byDate = fetch(
        server, "/core.zip", {{"Range", "bytes=4-"}, {"If-Range", LoopbackServer::fileLastModified(file)}});
    EXPECT_EQ(byDate.status, 206);

    std::ofstream{file, std::ios::binary} << body << "more";
    ASSERT_NE(LoopbackServer::fileEtag(file), etag);
    const Received changed = fetch(server, "/core.zip", {{"Range", "bytes=4-"}, {"If-Range", etag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, body + "more");
}

TEST(LoopbackServerFiles, FileFormCutsEachRequestInTurn)
{
    testsupport::TempFolder root{"ranges"};
    std::ofstream{root.path / "core.zip", std::ios::binary} << body;
    LoopbackServer server{root.path};
    server.serveFiles({.cuts = {4}}, LoopbackServer::Validators::Strong);
    EXPECT_EQ(fetch(server, "/core.zip").body, "0123");
    EXPECT_EQ(fetch(server, "/core.zip", from4).body, "456789");
}

} // namespace
