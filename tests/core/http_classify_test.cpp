/*
 * Checks, without any network, how the record of an ended transfer becomes the failure a caller
 * sees. Each case fills an Ending by hand with libcurl's code, what a callback stopped and what
 * the headers gave, hands it to classify and compares kind, status, reason and description.
 * Together the cases fix an order of precedence: the error status of complete headers goes before
 * a sink's refusal, unless the request takes such a status as its result, and what a callback
 * stopped goes before libcurl's own code. Two smaller tests cover the range of error statuses and
 * the trimming of text.
 */
#include "net/classify.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using http::FailureKind;
using http::detail::Ending;
using http::detail::Stop;

namespace {

// One ending and the failure expected of it. `what` only names the case in the output, while the
// four members after `ending` are compared one by one with the result.
struct Case {
    const char* what;
    // Filled with designated initialisers, which have to follow the order in which Ending declares
    // its members. Whatever a case leaves out keeps its default, so a changed default in Ending
    // changes the meaning of many cases at once.
    Ending ending;
    // The code alone does not settle the kind. CURLE_RECV_ERROR is Connection before the headers
    // are complete and BrokenBody after; CURLE_OPERATION_TIMEDOUT is Connection while still
    // connecting and Timeout afterwards.
    FailureKind kind;
    // The status of complete headers, kept also for failures that have another cause, such as a
    // stall after a 200. Without complete headers it is 0 and the reason empty, even where the
    // ending itself carries 404 and "Not Found".
    long status;
    std::string reason;
    // Comes from whatever decided the kind: status and reason, the sink's text, the length of the
    // stall or libcurl's text. With an empty reason the status stands alone, "503" with no space
    // after it.
    std::string description;
};

// Every way a transfer ends, as libcurl and the transfer's callbacks leave it, and the failure
// it becomes.
TEST(HttpClassify, EachEndingBecomesItsFailure)
{
    // Cancelled and stalled transfers both end in CURLE_ABORTED_BY_CALLBACK, so only `stop` tells
    // them apart; a sink's refusal is a failure even beside CURLE_OK. In the text of several
    // lines, "\r" and "\n" each become a space and both ends are trimmed, which is why "first" and
    // "second" end up two spaces apart and "second" and "third" one. A stall is told in seconds
    // when it is a whole number of them, 30s, and in milliseconds otherwise, 300ms.
    const std::vector<Case> cases = {
        // An error status comes first, whatever else stopped the transfer.
        {"error status",
            {.code = CURLE_WRITE_ERROR,
                .curlText = "Failure writing output to destination",
                .stop = Stop::ErrorStatus,
                .headersComplete = true,
                .status = 404,
                .reason = "Not Found"},
            FailureKind::Status, 404, "Not Found", "404 Not Found"},
        {"error status without a reason phrase",
            {.code = CURLE_WRITE_ERROR, .stop = Stop::ErrorStatus, .headersComplete = true, .status = 503},
            FailureKind::Status, 503, "", "503"},
        {"error status before a sink's refusal",
            {.code = CURLE_WRITE_ERROR,
                .stop = Stop::SinkError,
                .sinkError = "disk full",
                .headersComplete = true,
                .status = 500,
                .reason = "Internal Server Error"},
            FailureKind::Status, 500, "Internal Server Error", "500 Internal Server Error"},
        {"the highest error status",
            {.code = CURLE_WRITE_ERROR, .stop = Stop::ErrorStatus, .headersComplete = true, .status = 599},
            FailureKind::Status, 599, "", "599"},
        {"a status above the error range is no error status",
            {.code = CURLE_PARTIAL_FILE,
                .curlText = "transfer closed",
                .headersComplete = true,
                .status = 600},
            FailureKind::BrokenBody, 600, "", "transfer closed"},
        {"error status of headers that never ended",
            {.code = CURLE_RECV_ERROR,
                .curlText = "Connection reset by peer",
                .status = 404,
                .reason = "Not Found"},
            FailureKind::Connection, 0, "", "Connection reset by peer"},
        {"the post's error status is its result, not a failure",
            {.code = CURLE_OPERATION_TIMEDOUT,
                .curlText = "Operation timed out",
                .errorStatusFails = false,
                .headersComplete = true,
                .status = 500,
                .reason = "Internal Server Error"},
            FailureKind::Timeout, 500, "Internal Server Error", "Operation timed out"},

        // What the transfer's callbacks stopped.
        {"cancelled", {.code = CURLE_ABORTED_BY_CALLBACK, .stop = Stop::Cancelled}, FailureKind::Cancelled, 0,
            "", "Cancelled"},
        {"the sink's refusal",
            {.code = CURLE_WRITE_ERROR,
                .stop = Stop::SinkError,
                .sinkError = "cannot write the file",
                .headersComplete = true,
                .status = 200,
                .reason = "OK"},
            FailureKind::Other, 200, "OK", "cannot write the file"},
        {"the sink's refusal without a text", {.code = CURLE_WRITE_ERROR, .stop = Stop::SinkError},
            FailureKind::Other, 0, "", "Stopped by the receiver"},
        {"refused by the sink once the transfer was whole",
            {.code = CURLE_OK,
                .stop = Stop::SinkError,
                .sinkError = "not enough space",
                .headersComplete = true,
                .status = 200},
            FailureKind::Other, 200, "", "not enough space"},
        {"a stall of whole seconds",
            {.code = CURLE_ABORTED_BY_CALLBACK,
                .stop = Stop::Stalled,
                .headersComplete = true,
                .status = 200,
                .reason = "OK",
                .stall = 30s},
            FailureKind::Timeout, 200, "OK", "No data received for 30 seconds"},
        {"a stall of part of a second",
            {.code = CURLE_ABORTED_BY_CALLBACK, .stop = Stop::Stalled, .stall = 300ms}, FailureKind::Timeout,
            0, "", "No data received for 300 milliseconds"},

        // libcurl's own results.
        {"unknown host", {.code = CURLE_COULDNT_RESOLVE_HOST, .curlText = "Could not resolve host: nowhere"},
            FailureKind::Connection, 0, "", "Could not resolve host: nowhere"},
        {"refused connection", {.code = CURLE_COULDNT_CONNECT, .curlText = "Failed to connect"},
            FailureKind::Connection, 0, "", "Failed to connect"},
        {"nothing answered", {.code = CURLE_GOT_NOTHING, .curlText = "Empty reply from server"},
            FailureKind::Connection, 0, "", "Empty reply from server"},
        {"a certificate that does not verify",
            {.code = CURLE_PEER_FAILED_VERIFICATION, .curlText = "SSL certificate problem"},
            FailureKind::Connection, 0, "", "SSL certificate problem"},
        {"a TLS handshake that fails", {.code = CURLE_SSL_CONNECT_ERROR, .curlText = "TLS alert"},
            FailureKind::Connection, 0, "", "TLS alert"},
        {"a CA bundle that cannot be read", {.code = CURLE_SSL_CACERT_BADFILE, .curlText = "bad CA file"},
            FailureKind::Connection, 0, "", "bad CA file"},
        {"broken before the headers ended", {.code = CURLE_RECV_ERROR, .curlText = "Recv failure"},
            FailureKind::Connection, 0, "", "Recv failure"},
        {"broken after the headers",
            {.code = CURLE_RECV_ERROR,
                .curlText = "Recv failure",
                .headersComplete = true,
                .status = 200,
                .reason = "OK"},
            FailureKind::BrokenBody, 200, "OK", "Recv failure"},
        {"an HTTP/2 stream broken after the headers",
            {.code = CURLE_HTTP2_STREAM, .curlText = "stream reset", .headersComplete = true, .status = 200},
            FailureKind::BrokenBody, 200, "", "stream reset"},
        {"an HTTP/2 failure before the headers", {.code = CURLE_HTTP2, .curlText = "HTTP/2 error"},
            FailureKind::Connection, 0, "", "HTTP/2 error"},
        {"a body shorter than announced",
            {.code = CURLE_PARTIAL_FILE,
                .curlText = "transfer closed with 10 bytes remaining to read",
                .headersComplete = true,
                .status = 200,
                .reason = "OK"},
            FailureKind::BrokenBody, 200, "OK", "transfer closed with 10 bytes remaining to read"},
        {"a redirect loop", {.code = CURLE_TOO_MANY_REDIRECTS, .curlText = "Maximum (10) redirects followed"},
            FailureKind::TooManyRedirects, 0, "", "Maximum (10) redirects followed"},
        {"a connection attempt out of time",
            {.code = CURLE_OPERATION_TIMEDOUT, .curlText = "Connection timed out", .connecting = true},
            FailureKind::Connection, 0, "", "Connection timed out"},
        {"a connected transfer out of time",
            {.code = CURLE_OPERATION_TIMEDOUT, .curlText = "Operation timed out", .connecting = false},
            FailureKind::Timeout, 0, "", "Operation timed out"},
        {"a refused scheme", {.code = CURLE_UNSUPPORTED_PROTOCOL, .curlText = "Protocol \"ftp\" disabled"},
            FailureKind::Other, 0, "", "Protocol \"ftp\" disabled"},
        {"a malformed address", {.code = CURLE_URL_MALFORMAT, .curlText = "URL rejected: Bad hostname"},
            FailureKind::Other, 0, "", "URL rejected: Bad hostname"},

        // The description is one line.
        {"an empty error buffer gives libcurl's text for the code", {.code = CURLE_COULDNT_CONNECT},
            FailureKind::Connection, 0, "", curl_easy_strerror(CURLE_COULDNT_CONNECT)},
        {"a text of several lines", {.code = CURLE_SEND_ERROR, .curlText = "  first\r\nsecond\nthird \n"},
            FailureKind::Connection, 0, "", "first  second third"},
        {"a sink's text of several lines",
            {.code = CURLE_WRITE_ERROR, .stop = Stop::SinkError, .sinkError = "cannot write\nthe file\n"},
            FailureKind::Other, 0, "", "cannot write the file"},
    };
    for (const Case& c : cases) {
        const http::Failure failure = http::detail::classify(c.ending);
        // EXPECT rather than ASSERT, so one wrong case shows each member that differs and the
        // cases after it still run.
        EXPECT_EQ(failure.kind, c.kind) << c.what;
        EXPECT_EQ(failure.status, c.status) << c.what;
        EXPECT_EQ(failure.reason, c.reason) << c.what;
        EXPECT_EQ(failure.description, c.description) << c.what;
    }
}

TEST(HttpClassify, ErrorStatusesAreThoseFrom400To599)
{
    // Both edges are tested from either side: 399 and 400, 599 and 600. 0, which a failure carries
    // when no headers were complete, must not count as an error status.
    const std::vector<std::pair<long, bool>> cases = {{0, false}, {200, false}, {304, false}, {399, false},
        {400, true}, {404, true}, {599, true}, {600, false}};
    for (const auto& [status, error] : cases)
        EXPECT_EQ(http::detail::isErrorStatus(status), error) << status;
}

TEST(HttpClassify, TrimmedDropsSpacesTabsAndLineEndsAtEitherEnd)
{
    // Text of nothing but blanks becomes empty, and blanks between words stay as they are: "a  b"
    // keeps both spaces. The views point at string literals, which outlive the table.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"", ""},
        {" \t\r\n", ""},
        {"  Not Found\r\n", "Not Found"},
        {"a  b", "a  b"},
        {"\t42 ", "42"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(http::detail::trimmed(text), expected) << text;
}

} // namespace
