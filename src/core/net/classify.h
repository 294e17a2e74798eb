#pragma once

#include "net/http.h"

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

// How a failed transfer becomes one of the failure kinds: a pure function of plain values, so
// that every way a transfer can end is tested without a server.
namespace http::detail {

// Why the transfer's own callbacks stopped it, if they did.
enum class Stop {
    None,
    ErrorStatus, // the final response's status is an error: its page never reaches the sink
    Stalled,     // no byte moved for longer than the stall limit
    Cancelled,   // the caller asked to stop, or the sink threw
    SinkError,   // the sink refused the response or a piece of its body
};

// What a transfer ended with: libcurl's result and what the transfer's callbacks recorded of
// the last response.
struct Ending {
    CURLcode code = CURLE_OK;
    std::string curlText{}; // libcurl's error buffer; when empty, its standard text for `code`
    Stop stop = Stop::None;
    std::string sinkError{};            // the sink's text, with Stop::SinkError
    bool errorStatusFails = true;       // false for the post, whose status is its result
    bool headersComplete = false;       // the last response's headers had all arrived
    long status = 0;                    // the last response's status, 0 when none was read
    std::string reason{};               // its reason phrase
    bool connecting = false;            // a connection was being made (name, socket, handshake)
    std::chrono::milliseconds stall{0}; // the stall limit, which a stall's description names
    bool begun = false;                 // the sink had taken the response
};

bool isErrorStatus(long status);

// Sorts a failed transfer into the FailureKinds, the first that fits in this order: an error
// status first, then connection, redirects, time limit, and the rest. The status and reason go
// with the failure only when the response's headers were complete.
Failure classify(const Ending& ending);

// Without the spaces, tabs and line ends at either end.
std::string_view trimmed(std::string_view text);

} // namespace http::detail
