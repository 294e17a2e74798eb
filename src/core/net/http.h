#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

// Every HTTP request of the program, over libcurl. Only http and https, on redirects too;
// TLS certificates are verified; redirects are followed up to a fixed maximum.
namespace http {

struct Limits {
    std::chrono::milliseconds connect{10'000}; // establishing the connection
    std::chrono::milliseconds stall{30'000};   // any wait for data once connected
    long maxRedirects = 10;
    std::uint64_t maxBody = 0;          // the most a whole-body GET takes, in bytes; 0 sets no limit
    std::chrono::milliseconds total{0}; // the whole transfer, a trickle included; 0 sets no limit
    // A transfer slower than `lowSpeedBytes` a second for `lowSpeedTime` counts as a stall;
    // 0 bytes sets no such limit.
    long lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{0};
};

// The most a text fetch takes: far above any real access list, far below what a machine cannot hold.
inline constexpr std::uint64_t maxTextBytes = 16u << 20;

// Limits of the text fetches (version file, messages, access list, signature files): bodies up
// to maxTextBytes, and a minute for the whole transfer, so that a trickle cannot hold anyone.
Limits textLimits();
// Limits of the archive downloads: 30 seconds for connecting and for each wait for data, and
// below 1 KB a second for a minute counts as a stall; never a limit on the whole transfer.
Limits downloadLimits();
// Limits of the webhook post: a few seconds, so a silent receiver never holds the caller long.
Limits notifyLimits();

enum class FailureKind {
    Status,     // final status 400-599
    Connection, // the server cannot be reached or the connection fails
    TooManyRedirects,
    Timeout,
    BrokenBody, // the connection broke or the body was shorter than announced
    TooLarge,   // a whole-body GET's body is longer than its limit
    Cancelled,  // the caller's sink asked to stop
    Other,      // anything else, e.g. a malformed address or a refused scheme
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    long status = 0;           // the final HTTP status, when one arrived
    std::string reason{};      // the status line's reason phrase, possibly empty
    std::string description{}; // one line describing the failure (curl's wording, or "404 Not Found")
    bool bodyBegun = false;    // the sink had taken the response (its begin accepted it)
};

// Whether a transfer failed because its connection broke, ended early or stalled, rather than
// by an error status, a redirect fault, the sink's own refusal or anything else.
bool broke(const Failure& failure);

// Whether a failed transfer is worth trying again from where it stopped: it broke once its body
// had begun. A connection that never stood (refused, a name that does not resolve) is not.
bool retryable(const Failure& failure);

// GET the whole body. A status from 400 to 599 is a failure of kind Status; a body longer than
// `limits.maxBody` (announced or received) stops the transfer early, kind TooLarge; `cancelled`,
// when given, is polled during the transfer and stops it with kind Cancelled.
std::expected<std::string, Failure> get(
    const std::string& url, const Limits& limits = textLimits(), const std::function<bool()>& cancelled = {});

// The final response's head, as a sink sees it. Header values are as sent, trimmed.
struct Response {
    long status = 0;
    std::optional<std::uint64_t> length{}; // "content-length", when announced
    std::string etag{};                    // "ETag", with its quotes and any "W/"
    std::string lastModified{};            // "Last-Modified"
    std::string contentRange{};            // "Content-Range"
};

// Receives a streamed body.
struct Sink {
    // Called once, when the final response's headers have arrived and its status is a
    // success, before any body byte. Returning an error text stops the transfer (reported as
    // kind Other with that text).
    std::function<std::optional<std::string>(const Response& response)> begin;
    // Called with each piece of the body, in order. Returning an error text stops the
    // transfer (kind Other with that text), e.g. a failed write.
    std::function<std::optional<std::string>(std::span<const char> data)> data;
    // Polled during the transfer; true stops it with kind Cancelled.
    std::function<bool()> cancelled;
};

// Asks for the rest of a file: "Range: bytes=from-", with "If-Range: ifRange" (a strong ETag or
// a Last-Modified date), so that a file that changed comes whole, and the body unencoded.
struct Resume {
    std::uint64_t from = 0;
    std::string ifRange{};
};

// Streamed GET: the body goes to the sink piece by piece and is never held whole. With `resume`,
// the server may answer with the part asked for (206) or the whole file (200): the sink's begin
// tells them apart.
std::expected<void, Failure> stream(const std::string& url, const Limits& limits, Sink& sink,
    const std::optional<Resume>& resume = std::nullopt);

// POST a JSON body; returns the final status. Every request carries the program's User-Agent.
std::expected<long, Failure> postJson(
    const std::string& url, const std::string& body, const Limits& limits = notifyLimits());

// The system's CA bundle: the first of the places where Debian, Ubuntu, Fedora, RHEL,
// openSUSE, Arch and others keep it that `exists`, so that a program built on one of them
// verifies servers on the others too. Empty when there is none: libcurl's own default holds.
std::string systemCaBundle(const std::function<bool(const std::string& path)>& exists);

// Extra CA bundle trusted besides the system's (tests use it for a loopback TLS server).
void setExtraCaFile(std::string path);

} // namespace http
