#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Loopback web servers for the tests: they listen on 127.0.0.1 on a port of their own,
// serve a folder, misbehave on demand and record every request they receive.
namespace testsupport {

// One request as a server received it.
struct Request {
    std::string method;
    std::string path;
    httplib::Headers headers; // names compared without regard to letter case
    std::string body;

    // The value of a header, or "" when it was not sent.
    std::string header(const std::string& name) const;
};

// A scripted answer for one path, given in place of the file of that name.
struct Reply {
    // How the end of the body is marked.
    enum class Framing { Length, Chunked, ConnectionClose };

    int status = 200; // sent with the library's standard phrase
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{}; // extra response headers
    Framing framing = Framing::Length;
    std::optional<std::uint64_t> announcedLength{}; // content-length to claim instead of the body's
    std::chrono::milliseconds delay{0};             // silence before the status line
    int pieces = 1;                                 // the body goes out in this many pieces ...
    std::chrono::milliseconds gap{0};               // ... with this silence between them
    std::optional<std::size_t> dropAfter{};         // close the connection after this many body bytes
    bool endless = false;                           // repeat the body forever

    // How a 200 reply meets "Range: bytes=N-" (also N-M and -S; other forms are ignored):
    // Honour answers 206 with that part of the body and "Content-Range: bytes N-(L-1)/L", or
    // 416 with "Content-Range: bytes */L" when N is not below the body's length L; an If-Range
    // that matches neither the ETag (strong comparison) nor the Last-Modified (exactly) gets
    // 200 and the whole body. Ignore always answers 200; Refuse answers every range with 416.
    enum class Ranges { Honour, Ignore, Refuse };
    Ranges ranges = Ranges::Honour;
    std::string etag{};         // sent as "ETag" when not empty, exactly as written ("\"v1\"", W/"v1")
    std::string lastModified{}; // sent as "Last-Modified" when not empty
    std::optional<std::uint64_t> claimedStart{}; // a 206's Content-Range names this first byte ...
    std::optional<std::uint64_t> claimedTotal{}; // ... and this total instead of the true ones
    // The k-th request the path's script answers (from 0) is cut after cuts[k] bytes of the body
    // it sends (a 206 counts from its first byte); later ones follow dropAfter.
    std::vector<std::size_t> cuts{};

    // A redirect to `location` with the given status.
    static Reply redirect(std::string location, int status = 302);
};

// A self-signed certificate for 127.0.0.1 that is its own CA, and its key, as PEM files.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
TestCertificate writeTestCertificate(const std::filesystem::path& folder);

// HTTP (or HTTPS with a certificate made at start) server over cpp-httplib.
// Every path answers with its Reply or handler when one is set, else with the file of that
// name in the root folder (with content-length), else with 404. httplib's own handling of
// Range is switched off: a range is answered only as a Reply says (every Reply by default).
class LoopbackServer {
public:
    enum class Scheme { Http, Https };

    explicit LoopbackServer(std::filesystem::path root = {}, Scheme scheme = Scheme::Http);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:PORT" followed by `path` (which should start with "/").
    std::string url(std::string_view path = "") const;
    int port() const;
    // PEM file of the self-signed certificate, which is its own CA (Https only).
    std::string caFile() const;

    // Answers every request for `path` (any method) with `reply`.
    void reply(const std::string& path, Reply reply);
    // Answers the k-th request for `path` with sequence[k], and later ones with its last Reply
    // (a changed ETag or body between requests). `sequence` must not be empty.
    void replies(const std::string& path, std::vector<Reply> sequence);
    // Answers each request for `path` with the Reply `make` returns for it; `index` counts the
    // requests it answered, from 0.
    void replyWith(const std::string& path, std::function<Reply(const Request&, std::size_t index)> make);
    // Answers every request for `path` with a handler of the test's own.
    void handle(const std::string& path, httplib::Server::Handler handler);

    // Files from the root folder are answered as `form` with the file's bytes as its body
    // (ranges, pieces, cuts counted per path). Strong also sends the file's validators: a strong
    // ETag of its size and modification time, and its Last-Modified.
    enum class Validators { None, Strong };
    void serveFiles(Reply form, Validators validators = Validators::None);
    // The strong ETag and the Last-Modified that Validators::Strong sends for `file` now.
    static std::string fileEtag(const std::filesystem::path& file);
    static std::string fileLastModified(const std::filesystem::path& file);

    // Every request received so far, in order of arrival.
    std::vector<Request> requests() const;
    // The requests for `path` received so far.
    std::vector<Request> requests(const std::string& path) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Answers with exact bytes, for what the HTTP library cannot send: a status line with a
// phrase of the test's choice or none at all, odd header spellings, or no answer at all.
class RawServer {
public:
    RawServer();
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url(std::string_view path = "") const;

    // Answers requests for `path` with `bytes`, then closes the connection. Empty bytes close
    // it without any answer. Other paths get "404 Not Found".
    void reply(const std::string& path, std::string bytes);

    // Every request received so far, in order of arrival.
    std::vector<Request> requests() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A loopback port that listens with a full accept queue: the handshake of a connection to it
// never completes, as with a host that drops every packet.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "") const;

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// A request's head as it came over the wire (the request line and the header lines, CR LF or
// LF), for the servers that read raw bytes; the body is left empty.
Request parseRequestHead(const std::string& head);

// A whole HTTP/1.1 response with this status line ("HTTP/1.1 404 " when `reason` is empty),
// a content-length and the body.
std::string rawResponse(int status, std::string_view reason, std::string_view body = {});

} // namespace testsupport
