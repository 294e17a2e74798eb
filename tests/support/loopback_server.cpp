/*
 * Runs HTTP peers for tests on ports the kernel picks, from a full httplib server down to a port
 * that never answers. In LoopbackServer each request goes through State::dispatch, which records
 * it, looks up the path's script or a file under the root, and hands the resulting Reply to
 * sendReply, where shapeFor settles status and range and content providers send the pieces.
 * RawServer instead reads and writes the socket itself, one connection after another on its own
 * thread. Tests change scripts and read the recorded requests while server threads run, so a mutex
 * in each State guards them. Destructors first wake whatever blocks the threads, then join them.
 */
#include "loopback_server.h"

#include "temp_folder.h"

#include "clib/c_handle.h"
#include "encoding/decimal.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace testsupport {

namespace {

// A peer that hangs up must not kill the test process (TLS writes do not pass MSG_NOSIGNAL).
void ignoreBrokenPipes()
{
    // The signal disposition belongs to the whole process and is not restored, so one call is
    // enough however many servers a test creates. A write to a closed peer then fails with EPIPE
    // instead of ending the process.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Lets scripted pauses end early when the server shuts down.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable changed;
    // Set once and not reset: after stop(), each later pause returns false at once, whatever its
    // duration.
    bool stopping = false;

    // Waits `duration`; false when the server began to stop meanwhile.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock lock{mutex};
        // The predicate covers spurious wake-ups and a stop that came before the wait began. A
        // duration of 0 returns without sleeping.
        changed.wait_for(lock, duration, [this] { return stopping; });
        return !stopping;
    }

    void stop()
    {
        {
            // The flag changes under the mutex so that a waiter cannot test it, miss the
            // notification and then sleep for its full duration.
            std::lock_guard lock{mutex};
            stopping = true;
        }
        changed.notify_all();
    }
};

using KeyHandle = clib::Handle<EVP_PKEY, EVP_PKEY_free>;
using CertificateHandle = clib::Handle<X509, X509_free>;
using ExtensionHandle = clib::Handle<X509_EXTENSION, X509_EXTENSION_free>;

// Builds the extension from OpenSSL's text syntax, such as "critical,CA:TRUE", and appends it (-1
// means at the end). X509_add_ext stores a copy, so the handle still frees its own extension.
void addExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX context;
    // There is no configuration database behind the context, so values that refer to a
    // configuration section cannot be used here.
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as issuer and as subject because it signs itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    const ExtensionHandle extension{X509V3_EXT_conf_nid(nullptr, &context, nid, value)};
    if (!extension || !X509_add_ext(cert, extension.get(), -1))
        throw std::runtime_error("cannot add a certificate extension");
}

// A self-signed certificate for 127.0.0.1 that is its own CA, so a client can trust it alone.
std::pair<KeyHandle, CertificateHandle> makeCertificate()
{
    KeyHandle key{EVP_EC_gen("P-256")};
    CertificateHandle cert{X509_new()};
    if (!key || !cert)
        throw std::runtime_error("cannot create a test certificate");
    // Version numbers count from 0, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity starts an hour in the past, so a small clock difference does not make the
    // certificate "not yet valid", and ends 24 hours from now. It is meant to be made afresh for
    // each run.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject is what makes the certificate self-signed; the name must be complete
    // before it is copied here.
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    // Clients that connect to an IP address check it against an IP entry in the alternative names;
    // a DNS entry with the same text would not match.
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // later change would invalidate it.
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("cannot sign the test certificate");
    return {std::move(key), std::move(cert)};
}

void writePem(const std::filesystem::path& path, X509* cert)
{
    const clib::File file{std::fopen(path.c_str(), "w")};
    if (!file || !PEM_write_X509(file.get(), cert))
        throw std::runtime_error("cannot write the test certificate");
}

void writePem(const std::filesystem::path& path, EVP_PKEY* key)
{
    const clib::File file{std::fopen(path.c_str(), "w")};
    // No cipher and no passphrase are given, so the key is written unencrypted and a server can
    // load it without a prompt.
    if (!file || !PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("cannot write the test key");
}

// The part of the body a request for a range gets, as [first, end) of its `length` bytes.
struct ByteRange {
    std::uint64_t first = 0;
    // One past the last byte, whereas HTTP names the last byte itself: "bytes=2-5" becomes first 2
    // and end 6.
    std::uint64_t end = 0;
    // False leads shapeFor to a 416, which does not use the two positions.
    bool satisfiable = true;
};

// "bytes=N-", "bytes=N-M" or "bytes=-S"; nullopt for anything else, which is then ignored.
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t length)
{
    if (!header.starts_with("bytes="))
        return std::nullopt;
    header.remove_prefix(6);
    const auto dash = header.find('-');
    // A comma means several ranges, which would need a multipart answer; such a header is treated
    // as unknown and the whole body is sent.
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::string_view from = header.substr(0, dash);
    const std::string_view to = header.substr(dash + 1);
    if (from.empty()) {
        const auto suffix = decimal::parse(to);
        if (!suffix)
            return std::nullopt;
        // The last S bytes, limited to the body: with length 10, "-3" gives [7, 10) and "-20"
        // gives [0, 10). A suffix of 0, or an empty body, cannot be satisfied.
        return ByteRange{length - std::min(*suffix, length), length, *suffix > 0 && length > 0};
    }
    const auto first = decimal::parse(from);
    // For an empty body `length - 1` wraps to the largest value, but that does no harm: every
    // `first` is then at or beyond the length, and the function returns before using it.
    const auto last = to.empty() ? std::optional<std::uint64_t>{length - 1} : decimal::parse(to);
    if (!first || !last || (!to.empty() && *last < *first))
        return std::nullopt;
    if (*first >= length)
        return ByteRange{0, 0, false};
    // The last byte is limited before 1 is added, so even the largest 64-bit number cannot
    // overflow. With length 10, "4-99" gives [4, 10).
    return ByteRange{*first, std::min(*last, length - 1) + 1, true};
}

// Whether If-Range lets a range be answered: an entity tag matches only a strong equal ETag,
// a date only the exact Last-Modified.
bool ifRangeHolds(const std::string& ifRange, const Reply& reply)
{
    // Without an If-Range the client sets no condition, so the range stands.
    if (ifRange.empty())
        return true;
    // The opening characters tell a tag from a date. With the ETag "v1", an If-Range of "v1"
    // holds, while W/"v1" fails even if the reply's own ETag is the same weak tag.
    if (ifRange.starts_with('"') || ifRange.starts_with("W/"))
        return !ifRange.starts_with("W/") && !reply.etag.starts_with("W/") && ifRange == reply.etag;
    return !reply.lastModified.empty() && ifRange == reply.lastModified;
}

// What a request's Range makes of a reply: its status, the part of the body sent, and the
// Content-Range, when there is one.
struct Shape {
    int status = 200;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::string contentRange;
};

// Decides between 200, 206 and 416 without sending anything. The checks run from "ranges do not
// apply" through the scripted refusal to the header itself, so Refuse gives 416 even for a Range
// that could not be parsed.
Shape shapeFor(const Reply& reply, const Request& request)
{
    const std::uint64_t length = reply.body.size();
    Shape whole{reply.status, 0, length, {}};
    const std::string header = request.header("Range");
    // Only a plain 200 can become partial: a scripted redirect or error keeps its status, and an
    // endless body has no length to take a part of.
    if (header.empty() || reply.status != 200 || reply.endless || reply.ranges == Reply::Ranges::Ignore)
        return whole;
    const std::string total = std::to_string(length);
    if (reply.ranges == Reply::Ranges::Refuse)
        return {416, 0, 0, "bytes */" + total};
    const auto range = parseRange(header, length);
    if (!range || !ifRangeHolds(request.header("If-Range"), reply))
        return whole;
    if (!range->satisfiable)
        return {416, 0, 0, "bytes */" + total};
    // A claimed start or total changes only what Content-Range says, not the bytes sent. For bytes
    // [2, 6) of 10 with a claimed start of 5, the header reads "bytes 5-8/10" while bytes 2 to 5
    // go out.
    const std::uint64_t shownFirst = reply.claimedStart.value_or(range->first);
    return {206, range->first, range->end,
        "bytes " + std::to_string(shownFirst) + "-"
            + std::to_string(shownFirst + range->end - range->first - 1) + "/"
            + (reply.claimedTotal ? std::to_string(*reply.claimedTotal) : total)};
}

// `body` in pieces of `size` bytes, cut short at `cut`.
std::vector<std::string> splitBody(const std::string& body, std::size_t size, std::optional<std::size_t> cut)
{
    // A cut beyond the end leaves the body whole, since substr stops at its size. A cut of 0 gives
    // no pieces at all.
    const std::string sent = body.substr(0, cut.value_or(body.size()));
    std::vector<std::string> parts;
    // `size` must not be 0, or the loop would not advance; sendReply sees to that.
    for (std::size_t at = 0; at < sent.size(); at += size)
        parts.push_back(sent.substr(at, size));
    return parts;
}

// Sends the scripted answer to `request` through httplib's content providers, one piece per
// call. `cut` closes the connection after that many bytes of the body sent.
void sendReply(const Reply& reply, const Request& request, std::optional<std::size_t> cut,
    httplib::Response& response, StopSignal& stop)
{
    const Shape shape = shapeFor(reply, request);
    response.status = shape.status;
    // The extra headers are added one by one, so a name listed twice in the reply is sent twice.
    for (const auto& [name, value] : reply.headers)
        response.set_header(name, value);
    if (!reply.etag.empty())
        response.set_header("ETag", reply.etag);
    if (!reply.lastModified.empty())
        response.set_header("Last-Modified", reply.lastModified);
    if (!shape.contentRange.empty())
        response.set_header("Content-Range", shape.contentRange);
    // A 416 goes out whole and at once: framing, pieces, gaps and cuts do not apply to it.
    if (shape.status == 416) {
        response.set_content("Requested Range Not Satisfiable", "text/plain");
        return;
    }
    std::string body
        = shape.status == 206 ? reply.body.substr(shape.first, shape.end - shape.first) : reply.body;
    // With nothing special asked for, httplib sends the body itself with its true length. One
    // requested feature, such as a cut or a second piece, is enough to need a content provider
    // below.
    const bool plain = reply.framing == Reply::Framing::Length && !reply.endless && !reply.announcedLength
        && !cut && reply.pieces <= 1;
    if (plain) {
        response.set_content(std::move(body), "application/octet-stream");
        return;
    }

    // Pieces keep the size they have in the whole body, so a part trickles as the whole would.
    const std::size_t count = static_cast<std::size_t>(std::max(1, reply.pieces));
    // Rounded up, so the number of pieces does not exceed `count`: 10 bytes in 3 pieces gives a
    // size of 4, hence 4, 4 and 2. A range of 6 bytes from that body goes out as 4 and 2. An empty
    // body would give 0, hence the minimum of 1.
    const std::size_t pieceSize = std::max<std::size_t>(1, (reply.body.size() + count - 1) / count);
    // The provider runs after this function has returned, and std::function copies what it
    // captures. Shared pointers keep the pieces alive and give all copies the same position.
    auto parts = std::make_shared<std::vector<std::string>>(splitBody(body, pieceSize, cut));
    auto next = std::make_shared<std::size_t>(0);
    // Closing the connection ends a body cut short, and marks the end of one without a length.
    const bool closeAtEnd = cut.has_value() || reply.framing == Reply::Framing::ConnectionClose;
    // Writes the next piece; false ends the response by closing the connection.
    auto sendPiece = [parts, next, closeAtEnd, &stop, endless = reply.endless, gap = reply.gap,
                         whole = reply.body](httplib::DataSink& sink) -> bool {
        // An endless reply has no last piece: it ignores the list, and any cut made in it, and
        // repeats the whole body until a write fails or the server stops.
        if (!endless && *next >= parts->size()) {
            if (closeAtEnd)
                return false;
            // Marks a regular end, which in chunked framing sends the final empty chunk; returning
            // false instead leaves the client with a body that breaks off.
            sink.done();
            return true;
        }
        // The gap comes before every piece but the first, so it lies only between pieces. A
        // stopping server ends the response here instead of sitting out the gap.
        if (*next > 0 && !stop.pause(gap))
            return false;
        if (endless) {
            ++*next;
            return sink.write(whole.data(), whole.size());
        }
        const std::string& piece = (*parts)[(*next)++];
        return sink.write(piece.data(), piece.size());
    };

    // `body` is still uncut here, so a reply of 10 bytes cut at 4 announces 10, sends 4 and
    // closes. An endless reply cannot announce a length and takes one of the other branches.
    if (reply.framing == Reply::Framing::Length && !reply.endless) {
        // Once the pieces are out and less than announced was sent, the connection closes.
        response.set_content_provider(reply.announcedLength.value_or(body.size()), "application/octet-stream",
            [sendPiece, parts, next](std::size_t, std::size_t, httplib::DataSink& sink) {
                // With a length announced, httplib keeps asking until that many bytes are written,
                // so running out of pieces must be reported as a failure. Announcing 10 for a body
                // of 6 ends here, 4 bytes short.
                if (*next >= parts->size())
                    return false;
                return sendPiece(sink);
            });
    } else if (reply.framing == Reply::Framing::Chunked) {
        response.set_chunked_content_provider("application/octet-stream",
            [sendPiece](std::size_t, httplib::DataSink& sink) { return sendPiece(sink); });
    } else {
        response.set_content_provider("application/octet-stream",
            [sendPiece](std::size_t, httplib::DataSink& sink) { return sendPiece(sink); });
    }
}

} // namespace

std::string Request::header(const std::string& name) const
{
    // Headers is a multimap: when a name was sent more than once, this gives one of its values.
    const auto found = headers.find(name);
    return found == headers.end() ? std::string{} : found->second;
}

// The status is not 200, so shapeFor leaves a redirect alone even when the client sends a Range.
Reply Reply::redirect(std::string location, int status)
{
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    reply.body = "Moved";
    return reply;
}

TestCertificate writeTestCertificate(const std::filesystem::path& folder)
{
    auto [key, cert] = makeCertificate();
    TestCertificate files{folder / "cert.pem", folder / "key.pem"};
    writePem(files.cert, cert.get());
    writePem(files.key, key.get());
    return files;
}

// The constructor sets the root, CA file, server and port before tests can use them, and they stay
// unchanged while requests are served. The members after `mutex` change during the run and are
// only touched with it held.
struct LoopbackServer::State {
    using MakeReply = std::function<Reply(const Request&, std::size_t)>;

    std::filesystem::path root;
    std::optional<TempFolder> tempFolder; // the CA file (Https only)
    std::filesystem::path caFile;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    StopSignal stop;

    mutable std::mutex mutex;
    // A script either computes a Reply, which then goes through delay, cuts and ranges, or is a
    // handler that fills in the httplib response itself.
    std::map<std::string, std::variant<MakeReply, httplib::Server::Handler>> scripts;
    std::map<std::string, std::size_t> answered; // requests per path, since its script was set
    std::optional<Reply> fileForm;
    Validators fileValidators = Validators::None;
    std::vector<Request> requests;

    void setScript(const std::string& path, std::variant<MakeReply, httplib::Server::Handler> script);
    void dispatch(const httplib::Request& request, httplib::Response& response);
};

void LoopbackServer::State::setScript(
    const std::string& path, std::variant<MakeReply, httplib::Server::Handler> script)
{
    // Script and count change under one lock, so the first request to meet the new script has
    // index 0. A request already being answered goes on with its own copy of the old one.
    std::lock_guard lock{mutex};
    scripts.insert_or_assign(path, std::move(script));
    answered.erase(path);
}

void LoopbackServer::State::dispatch(const httplib::Request& request, httplib::Response& response)
{
    // httplib would apply a Range itself to any answer, even a 200 or a cut body: ranges are
    // answered here, as each Reply says. The request object is the server's own, not const.
    const_cast<httplib::Request&>(request).ranges.clear();
    const Request received{request.method, request.path, request.headers, request.body};
    std::optional<std::variant<MakeReply, httplib::Server::Handler>> script;
    std::optional<Reply> form;
    Validators validators = Validators::None;
    std::size_t index = 0;
    {
        std::lock_guard lock{mutex};
        // Recorded before any answer or delay, so a test can see a request that is still waiting,
        // and those that end in 404 as well.
        requests.push_back(received);
        // The script is copied out so that it runs without the lock: a slow one does not hold up
        // other requests, and it may call methods of the server that lock the mutex. Each request
        // runs a fresh copy, so changes to a closure's own captured values are lost; lasting state
        // must be captured by reference or pointer.
        if (const auto found = scripts.find(request.path); found != scripts.end())
            script = found->second;
        form = fileForm;
        validators = fileValidators;
        // A path seen for the first time starts at 0. Paths without a script are counted too,
        // which lets `cuts` work for files.
        index = answered[request.path]++;
    }
    // A handler has full control: delay, cuts and validators are not applied to it.
    if (script && std::holds_alternative<httplib::Server::Handler>(*script)) {
        std::get<httplib::Server::Handler> (*script)(request, response);
        return;
    }
    std::optional<Reply> reply;
    if (script) {
        reply = std::get<MakeReply>(*script)(received, index);
    } else {
        // relative_path drops the leading "/". Appending an absolute path with `/` would replace
        // the root instead of extending it.
        const std::filesystem::path file = root / std::filesystem::path{request.path}.relative_path();
        // Without a root the path would be looked up in the working directory, so an empty root
        // means 404. Files answer only GET; other methods need a script.
        if (root.empty() || request.method != "GET" || !std::filesystem::is_regular_file(file)) {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
            return;
        }
        // The form supplies status, framing, pieces and the rest; its body is replaced by the
        // file's, read anew for each request, so a changed file shows at once.
        reply = form.value_or(Reply{});
        reply->body = readFile(file);
        if (validators == Validators::Strong) {
            reply->etag = fileEtag(file);
            reply->lastModified = fileLastModified(file);
        }
    }
    // The wait ends early when the server is being destroyed, so a long scripted delay does not
    // hold up the join.
    if (!stop.pause(reply->delay)) {
        response.status = 503;
        return;
    }
    // With cuts {3, 5}, the first request stops after 3 bytes and the second after 5; from the
    // third on dropAfter decides, and without it the body goes out whole.
    const std::optional<std::size_t> cut = index < reply->cuts.size() ? reply->cuts[index] : reply->dropAfter;
    sendReply(*reply, received, cut, response, stop);
}

LoopbackServer::LoopbackServer(std::filesystem::path root, Scheme scheme) : state_{std::make_unique<State>()}
{
    ignoreBrokenPipes();
    state_->root = std::move(root);
    if (scheme == Scheme::Https) {
        auto [key, cert] = makeCertificate();
        state_->tempFolder.emplace("loopback");
        state_->caFile = state_->tempFolder->path / "ca.pem";
        writePem(state_->caFile, cert.get());
        // The server's TLS context takes its own references to the certificate and key, so the
        // handles may end with this block. Clients get the certificate through the PEM file.
        state_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    } else {
        state_->server = std::make_unique<httplib::Server>();
    }
    // For HTTPS this is where a TLS context that could not be set up shows.
    if (!state_->server->is_valid())
        throw std::runtime_error("cannot start the loopback server");

    // The callbacks and the thread hold a plain pointer to the State. It stays valid because the
    // destructor joins the thread before the State is freed.
    State* state = state_.get();
    const auto dispatch = [state](const httplib::Request& request, httplib::Response& response) {
        state->dispatch(request, response);
    };
    state_->server->Get(".*", dispatch).Post(".*", dispatch).Put(".*", dispatch).Delete(".*", dispatch);
    // An idle connection that a client keeps open is given up after a second, so it does not hold
    // a worker thread for long, at shutdown in particular.
    state_->server->set_keep_alive_timeout(1);
    state_->server->set_tcp_nodelay(true); // small answers go out at once, not after a delayed ACK
    // Binding happens here and not on the thread, so the port is known and a failure can be thrown
    // from the constructor.
    state_->port = state_->server->bind_to_any_port("127.0.0.1");
    if (state_->port <= 0)
        throw std::runtime_error("cannot bind the loopback server");
    state_->thread = std::thread{[state] { state->server->listen_after_bind(); }};
    // httplib ignores stop() until its loop runs, so a server destroyed at once would never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!state_->server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the loopback server did not start within 10 seconds");
        std::this_thread::yield();
    }
}

LoopbackServer::~LoopbackServer()
{
    // The pauses must be released first: the listening thread ends only after its workers, and a
    // worker may be inside a long delay or gap.
    state_->stop.stop();
    state_->server->stop();
    state_->thread.join();
}

std::string LoopbackServer::url(std::string_view path) const
{
    // Only the HTTPS branch of the constructor sets a CA file, so its presence tells the scheme.
    const bool https = !state_->caFile.empty();
    return (https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port)
        + std::string{path};
}

int LoopbackServer::port() const
{
    return state_->port;
}

std::string LoopbackServer::caFile() const
{
    return state_->caFile.string();
}

void LoopbackServer::reply(const std::string& path, Reply reply)
{
    state_->setScript(
        path, State::MakeReply{[reply = std::move(reply)](const Request&, std::size_t) { return reply; }});
}

void LoopbackServer::replies(const std::string& path, std::vector<Reply> sequence)
{
    // An empty sequence would make `size() - 1` wrap around and the lookup read out of bounds, so
    // it is refused before a script is stored.
    if (sequence.empty())
        throw std::invalid_argument("a sequence of replies needs at least one");
    state_->setScript(
        path, State::MakeReply{[sequence = std::move(sequence)](const Request&, std::size_t index) {
            // With two replies, indexes 0, 1, 2, 3 pick replies 0, 1, 1, 1.
            return sequence[std::min(index, sequence.size() - 1)];
        }});
}

void LoopbackServer::replyWith(
    const std::string& path, std::function<Reply(const Request&, std::size_t index)> make)
{
    // httplib answers connections on several threads, so `make` can run for two requests at once
    // and must protect any state it shares.
    state_->setScript(path, State::MakeReply{std::move(make)});
}

void LoopbackServer::handle(const std::string& path, httplib::Server::Handler handler)
{
    state_->setScript(path, std::move(handler));
}

void LoopbackServer::serveFiles(Reply form, Validators validators)
{
    // Form and validators change together, so no request sees one without the other. The request
    // counts are not reset: cuts in the new form go on from the requests a path has already had.
    std::lock_guard lock{state_->mutex};
    state_->fileForm = std::move(form);
    state_->fileValidators = validators;
}

namespace {

struct stat statOf(const std::filesystem::path& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        throw std::runtime_error("cannot read the times of " + file.string());
    return status;
}

} // namespace

std::string LoopbackServer::fileEtag(const std::filesystem::path& file)
{
    // A file of 5 bytes modified at second 100 and nanosecond 7 gets "5-100.7", quotes included.
    // The nanoseconds tell apart two writes of equal size within one second.
    const struct stat status = statOf(file);
    return "\"" + std::to_string(status.st_size) + "-" + std::to_string(status.st_mtim.tv_sec) + "."
        + std::to_string(status.st_mtim.tv_nsec) + "\"";
}

std::string LoopbackServer::fileLastModified(const std::filesystem::path& file)
{
    const std::time_t seconds = statOf(file).st_mtim.tv_sec;
    std::tm utc{};
    // HTTP dates are in GMT, hence gmtime_r and not local time; it also fills the caller's buffer
    // instead of a shared one, as several workers may be here together.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::vector<Request> LoopbackServer::requests() const
{
    // The result is a copy made under the lock, so the caller can walk through it while more
    // requests arrive.
    std::lock_guard lock{state_->mutex};
    return state_->requests;
}

std::vector<Request> LoopbackServer::requests(const std::string& path) const
{
    std::lock_guard lock{state_->mutex};
    std::vector<Request> found;
    std::ranges::copy_if(state_->requests, std::back_inserter(found),
        [&path](const Request& request) { return request.path == path; });
    return found;
}

// ---- RawServer: one connection at a time on a plain socket ----

struct RawServer::State {
    int listener = -1;
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, std::string> replies;
    std::vector<Request> requests;

    void serve(int connection);
};

namespace {

// Reads one request head (and its body, when it announces one); nullopt when the peer went away.
std::optional<Request> readRequest(int connection)
{
    std::string received;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    // TCP may deliver the head in parts of any size, so the search for the blank line is repeated
    // over everything received so far.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        // Zero means the peer closed and a negative count an error or the receive timeout; with an
        // incomplete head there is no request to record.
        if (count <= 0)
            return std::nullopt;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    Request request = parseRequestHead(received.substr(0, headEnd));
    // The last read may already hold the beginning of the body, so what follows the 4 bytes of the
    // blank line is kept.
    request.body = received.substr(headEnd + 4);
    // A missing header gives "", which converts to 0, and no body is waited for.
    const std::size_t length = std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
    while (request.body.size() < length) {
        // A peer that stops in the middle of its body still yields a request, with the part that
        // arrived.
        const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        request.body.append(buffer, static_cast<std::size_t>(count));
    }
    return request;
}

} // namespace

void RawServer::State::serve(int connection)
{
    // Each receive waits at most 5 seconds. As a single thread serves all connections, a silent
    // client would otherwise block the others and the destructor's join.
    const timeval timeout{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto request = readRequest(connection);
    if (!request)
        return;
    std::string bytes = rawResponse(404, "Not Found");
    {
        std::lock_guard lock{mutex};
        if (const auto found = replies.find(request->path); found != replies.end())
            bytes = found->second;
        // Recorded before the answer is sent, so a test that has read the answer finds its
        // request. The move must follow the lookup, which still needs the path.
        requests.push_back(std::move(*request));
    }
    // send may accept only part of the bytes, so it goes on from where the last call stopped.
    // Empty bytes skip the loop, and the client sees the connection close without an answer.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return;
        sent += static_cast<std::size_t>(count);
    }
    // Finish our side, then wait for the client to close, so it never sees a reset.
    shutdown(connection, SHUT_WR);
    char drain[1024];
    // What arrives is thrown away. The loop ends when the client closes, on an error, or when a
    // receive reaches the timeout.
    while (recv(connection, drain, sizeof drain, 0) > 0) {}
}

RawServer::RawServer() : state_{std::make_unique<State>()}
{
    ignoreBrokenPipes();
    state_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which asks the kernel for a free one; getsockname then writes the chosen
    // port into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (state_->listener < 0
        || bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(state_->listener, 16) != 0
        || getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot start the raw loopback server");
    state_->port = ntohs(address.sin_port);

    State* state = state_.get();
    state_->thread = std::thread{[state] {
        while (true) {
            const int connection = accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return; // the listener was shut down
            // serve leaves the descriptor open on each of its return paths; closing it is this
            // loop's job.
            state->serve(connection);
            close(connection);
        }
    }};
}

RawServer::~RawServer()
{
    // The listener is closed only after the join, so its descriptor number cannot be reused while
    // the thread may still call accept on it. A connection being served is finished first.
    shutdown(state_->listener, SHUT_RDWR); // wakes the blocked accept
    state_->thread.join();
    close(state_->listener);
}

std::string RawServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(state_->port) + std::string{path};
}

void RawServer::reply(const std::string& path, std::string bytes)
{
    // The bytes are replaced under the lock, and serve copies them out under the same lock, so an
    // answer is wholly the old one or wholly the new one.
    std::lock_guard lock{state_->mutex};
    state_->replies.insert_or_assign(path, std::move(bytes));
}

std::vector<Request> RawServer::requests() const
{
    std::lock_guard lock{state_->mutex};
    return state_->requests;
}

// The kernel completes the filler's handshake by itself, so connecting here works although nothing
// calls accept. Both sockets stay open for the object's lifetime, because closing the filler or
// the listener would end the silence.
SilentPort::SilentPort()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener_, 0) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot open a silent port");
    port_ = ntohs(address.sin_port);
    // Never accepted: with a backlog of 0 this one connection fills the queue, and the kernel
    // drops the opening packet of every later one.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot fill the silent port's queue");
}

SilentPort::~SilentPort()
{
    ::close(filler_);
    ::close(listener_);
}

std::string SilentPort::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

Request parseRequestHead(const std::string& head)
{
    Request request;
    std::istringstream lines{head};
    std::string line;
    std::getline(lines, line);
    // Splits at whitespace: "GET /a?b=1 HTTP/1.1" gives the method GET and the path "/a?b=1",
    // query included, and the version is dropped. RawServer looks up its replies by that full
    // text.
    std::istringstream{line} >> request.method >> request.path;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        // A line without a colon is skipped, not treated as an error, so odd input still gives a
        // request.
        if (colon == std::string::npos)
            continue;
        const auto valueStart = line.find_first_not_of(' ', colon + 1);
        // Spaces before the value are dropped, those after it are kept, and a header with nothing
        // after the colon gets "". Repeated names are all stored.
        request.headers.emplace(
            line.substr(0, colon), valueStart == std::string::npos ? "" : line.substr(valueStart));
    }
    return request;
}

std::string rawResponse(int status, std::string_view reason, std::string_view body)
{
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason} + "\r\n";
    // The length is that of `body`, so a client knows where the answer ends; "Connection: close"
    // matches RawServer, which reads a single request per connection.
    response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    response += body;
    return response;
}

} // namespace testsupport
