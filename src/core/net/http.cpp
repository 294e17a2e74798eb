#include "net/http.h"

#include "version/program.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace http {

namespace {

// Sent with the webhook post only: the server-folder GETs carry no header of the program's own.
constexpr const char* userAgent = program::userAgent;
// libcurl's receive buffer; larger pieces mean fewer calls into the sink on big archives.
constexpr long receiveBufferSize = 512 * 1024;
// Longest sleep between checks of the stall limit and of cancellation while no data moves.
constexpr int checkIntervalMs = 50;

std::mutex extraCaMutex;
std::string extraCaFile;

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isErrorStatus(long status)
{
    return status >= 400 && status <= 599;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// A description must fit on one line of a message box.
std::string oneLine(std::string_view text)
{
    std::string line{trimmed(text)};
    std::ranges::replace(line, '\r', ' ');
    std::ranges::replace(line, '\n', ' ');
    return line;
}

std::optional<std::uint64_t> parseWholeNumber(std::string_view text)
{
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string formatDuration(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " seconds";
    return std::to_string(duration.count()) + " milliseconds";
}

// "16 MiB", or the exact count of bytes when it is no whole number of MiB.
std::string formatSize(std::uint64_t bytes)
{
    if (bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// What one transfer learns from libcurl's callbacks. Each new status line (a redirect,
// an interim response) starts the record of the response afresh, so the last one wins.
struct Transfer {
    Limits limits;
    Sink* sink = nullptr;         // receives the final body; null discards it
    bool errorStatusFails = true; // false for the post, whose status is its result

    long status = 0;
    std::string reason;
    std::optional<std::uint64_t> contentLength;
    bool headersComplete = false;
    bool begun = false;

    bool connected = false; // a connection stood once
    bool connecting = true; // a connection is being made (name, socket, handshake): the
                            // connect limit runs, waits for data are not timed
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;

    enum class Stop { None, ErrorStatus, Stalled, Cancelled, SinkError };
    Stop stop = Stop::None;
    std::string sinkError;
    // An exception from the sink (the program ending while a box is up) never crosses
    // libcurl's C frames: it stops the transfer and is thrown again once libcurl has returned.
    std::exception_ptr thrown;

    bool cancelRequested() const { return sink && sink->cancelled && sink->cancelled(); }

    // Calls the sink's begin once; false when it refused.
    bool begin()
    {
        begun = true;
        if (!sink || !sink->begin)
            return true;
        if (auto error = sink->begin(contentLength)) {
            stop = Stop::SinkError;
            sinkError = std::move(*error);
            return false;
        }
        return true;
    }
};

// Reads "HTTP/1.1 404 Not Found" (also "HTTP/2 404 " and "HTTP/1.1 404", without a phrase).
void readStatusLine(std::string_view line, Transfer& transfer)
{
    transfer.status = 0;
    transfer.reason.clear();
    transfer.contentLength.reset();
    transfer.headersComplete = false;

    const auto codeStart = line.find(' ');
    if (codeStart == std::string_view::npos)
        return;
    line.remove_prefix(codeStart + 1);
    const auto [codeEnd, error] = std::from_chars(line.data(), line.data() + line.size(), transfer.status);
    if (error != std::errc{})
        transfer.status = 0;
    transfer.reason = std::string{trimmed(line.substr(static_cast<std::size_t>(codeEnd - line.data())))};
}

size_t onHeader(char* buffer, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line{buffer, size * count};
    transfer.lastActivity = Clock::now();
    if (transfer.begun)
        return line.size(); // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
        readStatusLine(line, transfer);
    } else if (trimmed(line).empty()) {
        transfer.headersComplete = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        if (equalsIgnoringCase(trimmed(line.substr(0, colon)), "content-length"))
            transfer.contentLength = parseWholeNumber(line.substr(colon + 1));
    }
    return line.size();
}

size_t takeBody(Transfer& transfer, char* data, size_t size, size_t count);

// libcurl hands over only the final response's body: bodies of followed redirects are skipped.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return takeBody(transfer, data, size, count);
    } catch (...) {
        transfer.thrown = std::current_exception();
        transfer.stop = Transfer::Stop::Cancelled;
        return 0;
    }
}

size_t takeBody(Transfer& transfer, char* data, size_t size, size_t count)
{
    const size_t length = size * count;
    transfer.lastActivity = Clock::now();
    if (!transfer.begun) {
        if (transfer.errorStatusFails && isErrorStatus(transfer.status)) {
            transfer.stop = Transfer::Stop::ErrorStatus; // an error page never reaches the sink
            return 0;
        }
        if (!transfer.begin())
            return 0;
    }
    if (transfer.cancelRequested()) {
        transfer.stop = Transfer::Stop::Cancelled;
        return 0;
    }
    if (transfer.sink && transfer.sink->data) {
        if (auto error = transfer.sink->data(std::span<const char>{data, length})) {
            transfer.stop = Transfer::Stop::SinkError;
            transfer.sinkError = std::move(*error);
            return 0;
        }
    }
    return length;
}

// Called before each request is sent, once its connection stands: the wait for data starts here.
int onConnected(void* user, char*, char*, int, int)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.connected = true;
    transfer.connecting = false;
    transfer.headersComplete = false;
    transfer.lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Called for each new socket, before it connects: a followed redirect may need one.
int onSocket(void* user, curl_socket_t, curlsocktype)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.connecting = true;
    return CURL_SOCKOPT_OK;
}

// Enforces the stall limit: the time since the last byte moved, never the whole transfer.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (transfer.cancelRequested()) {
        transfer.stop = Transfer::Stop::Cancelled;
        return 1;
    }
    if (downloaded != transfer.lastDownloaded || uploaded != transfer.lastUploaded) {
        transfer.lastDownloaded = downloaded;
        transfer.lastUploaded = uploaded;
        transfer.lastActivity = now;
    }
    if (transfer.connected && !transfer.connecting && transfer.limits.stall.count() > 0
        && now - transfer.lastActivity > transfer.limits.stall) {
        transfer.stop = Transfer::Stop::Stalled;
        return 1;
    }
    return 0;
}

Failure failure(FailureKind kind, std::string_view description, const Transfer& transfer)
{
    Failure result;
    result.kind = kind;
    if (transfer.headersComplete) {
        result.status = transfer.status;
        result.reason = transfer.reason;
    }
    result.description = oneLine(description);
    return result;
}

// Sorts a failed transfer into the kinds of the download failure table, in its order:
// an error status first, then connection, redirects, time limit, and the rest.
Failure classify(CURLcode code, const Transfer& transfer, const char* errorBuffer)
{
    if (transfer.errorStatusFails && transfer.headersComplete && isErrorStatus(transfer.status)) {
        std::string description = std::to_string(transfer.status);
        if (!transfer.reason.empty())
            description += " " + transfer.reason;
        return failure(FailureKind::Status, description, transfer);
    }
    switch (transfer.stop) {
    case Transfer::Stop::Cancelled:
        return failure(FailureKind::Cancelled, "Cancelled", transfer);
    case Transfer::Stop::SinkError:
        return failure(FailureKind::Other,
            transfer.sinkError.empty() ? "Stopped by the receiver" : transfer.sinkError, transfer);
    case Transfer::Stop::Stalled:
        return failure(
            FailureKind::Timeout, "No data received for " + formatDuration(transfer.limits.stall), transfer);
    case Transfer::Stop::ErrorStatus:
    case Transfer::Stop::None:
        break;
    }

    const std::string curlText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    // A certificate that cannot be verified is a connection that fails, like a refused one.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return failure(FailureKind::Connection, curlText, transfer);
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        // Broken before the answer's headers ended: the connection failed; after: the body broke.
        return failure(
            transfer.headersComplete ? FailureKind::BrokenBody : FailureKind::Connection, curlText, transfer);
    case CURLE_PARTIAL_FILE:
        return failure(FailureKind::BrokenBody, curlText, transfer);
    case CURLE_TOO_MANY_REDIRECTS:
        return failure(FailureKind::TooManyRedirects, curlText, transfer);
    case CURLE_OPERATION_TIMEDOUT:
        // A host that never answers the connection attempt cannot be reached: that comes
        // before the time limit in the failure table.
        return failure(
            transfer.connecting ? FailureKind::Connection : FailureKind::Timeout, curlText, transfer);
    default:
        // Among these: a malformed address, and a redirect to a scheme other than http(s),
        // which libcurl refuses as an unsupported protocol without following it.
        return failure(FailureKind::Other, curlText, transfer);
    }
}

// Drives the transfer itself instead of curl_easy_perform, which lets an idle transfer sleep
// up to a second between progress calls: waking every few milliseconds keeps the stall limit
// and cancellation prompt, even for sub-second limits.
CURLcode run(CURL* curl)
{
    MultiHandle multi{curl_multi_init()};
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        if (running > 0)
            curl_multi_poll(multi.get(), nullptr, 0, checkIntervalMs, nullptr);
    }
    CURLcode result = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), curl);
    return result;
}

// Runs one request on a fresh handle. `prepare` adds what the request needs beyond the
// common options; the result is the transfer's record or its classified failure.
template <typename Prepare>
std::expected<void, Failure> perform(const std::string& url, Transfer& transfer, Prepare&& prepare)
{
    initCurlOnce();
    EasyHandle handle{curl_easy_init()};
    if (!handle)
        return std::unexpected(failure(FailureKind::Other, "Cannot start an HTTP request", transfer));
    CURL* curl = handle.get();

    char errorBuffer[CURL_ERROR_SIZE] = {};
    static const std::string systemCaFile
        = systemCaBundle([](const std::string& path) { return ::access(path.c_str(), R_OK) == 0; });
    std::string caFile = systemCaFile;
    {
        std::lock_guard lock{extraCaMutex};
        if (!extraCaFile.empty())
            caFile = extraCaFile;
    }

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, transfer.limits.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBufferSize);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()); // the CA folder stays trusted

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // HTTP/2 has no reason phrase, which the failure texts show: the game's server is spoken
    // to in HTTP/1.1, which costs single GETs of whole files nothing.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

    prepare(curl);

    const CURLcode code = run(curl);
    if (transfer.thrown)
        std::rethrow_exception(transfer.thrown);
    if (code != CURLE_OK || transfer.stop != Transfer::Stop::None
        || (transfer.errorStatusFails && isErrorStatus(transfer.status)))
        return std::unexpected(classify(code, transfer, errorBuffer));
    return {};
}

} // namespace

Limits textLimits()
{
    return {std::chrono::seconds{10}, std::chrono::seconds{30}, 10, maxTextBytes};
}

Limits downloadLimits()
{
    return {std::chrono::seconds{30}, std::chrono::seconds{30}, 10};
}

Limits notifyLimits()
{
    return {std::chrono::seconds{5}, std::chrono::seconds{5}, 10};
}

std::expected<std::string, Failure> get(
    const std::string& url, const Limits& limits, const std::function<bool()>& cancelled)
{
    std::string body;
    bool tooLarge = false;
    const auto refuse = [&]() -> std::optional<std::string> {
        tooLarge = true;
        return "The file is larger than " + formatSize(limits.maxBody) + ", the most that is read of it";
    };
    Sink collect;
    collect.begin = [&](std::optional<std::uint64_t> length) -> std::optional<std::string> {
        if (limits.maxBody > 0 && length && *length > limits.maxBody)
            return refuse();
        return std::nullopt;
    };
    collect.data = [&](std::span<const char> piece) -> std::optional<std::string> {
        if (limits.maxBody > 0 && piece.size() > limits.maxBody - body.size())
            return refuse();
        body.append(piece.data(), piece.size());
        return std::nullopt;
    };
    collect.cancelled = cancelled;
    Transfer transfer;
    transfer.limits = limits;
    transfer.sink = &collect;
    if (auto done = perform(url, transfer, [](CURL*) {}); !done) {
        if (tooLarge && done.error().kind == FailureKind::Other)
            done.error().kind = FailureKind::TooLarge;
        return std::unexpected(std::move(done.error()));
    }
    return body;
}

std::expected<void, Failure> stream(const std::string& url, const Limits& limits, Sink& sink)
{
    Transfer transfer;
    transfer.limits = limits;
    transfer.sink = &sink;
    if (auto done = perform(url, transfer, [](CURL*) {}); !done)
        return done;
    // An empty body never reached the body callback: begin now that the transfer is whole.
    if (!transfer.begun && !transfer.begin())
        return std::unexpected(classify(CURLE_OK, transfer, ""));
    return {};
}

std::expected<long, Failure> postJson(const std::string& url, const std::string& body, const Limits& limits)
{
    Transfer transfer;
    transfer.limits = limits;
    transfer.errorStatusFails = false;

    HeaderList headers{curl_slist_append(nullptr, "Content-Type: application/json")};
    // The webhook URL holds its secret: it goes to libcurl only and is never written anywhere.
    auto prepare = [&](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
        // The webhook's status is all that is read: HTTP/2 where the receiver offers it.
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // A receiver that trickles its answer is cut off too: the whole post gets connect + stall.
        curl_easy_setopt(
            curl, CURLOPT_TIMEOUT_MS, static_cast<long>((limits.connect + limits.stall).count()));
    };
    if (auto done = perform(url, transfer, prepare); !done)
        return std::unexpected(std::move(done.error()));
    return transfer.status;
}

std::string systemCaBundle(const std::function<bool(const std::string& path)>& exists)
{
    static constexpr std::array candidates = {
        "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Arch, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // Fedora, RHEL, without the link
        "/etc/ssl/ca-bundle.pem",                            // openSUSE
        "/var/lib/ca-certificates/ca-bundle.pem",            // openSUSE, without the link
        "/etc/ssl/cert.pem",                                 // Alpine, Arch, macOS-like layouts
    };
    for (const char* path : candidates) {
        if (exists(path))
            return path;
    }
    return {};
}

void setExtraCaFile(std::string path)
{
    std::lock_guard lock{extraCaMutex};
    extraCaFile = std::move(path);
}

} // namespace http
