#include "net/http.h"

#include "clib/c_handle.h"
#include "net/transfer.h"
#include "version/program.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <mutex>
#include <utility>

namespace http {

namespace {

// Sent with every request, so that a studio's logs and CDN see which updaters are in the field.
constexpr const char* userAgent = program::userAgent;
// libcurl's receive buffer; larger pieces mean fewer calls into the sink on big archives.
constexpr long receiveBufferSize = 512 * 1024;
// Longest sleep between checks of the stall limit and of cancellation while no data moves.
constexpr int checkIntervalMs = 50;

std::mutex extraCaMutex;
std::string extraCaFile;

using EasyHandle = clib::Handle<CURL, curl_easy_cleanup>;
using MultiHandle = clib::Handle<CURLM, curl_multi_cleanup>;
using HeaderList = clib::Handle<curl_slist, curl_slist_free_all>;

using detail::isErrorStatus;
using detail::Stop;
using detail::Transfer;

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "16 MiB", or the exact count of bytes when it is no whole number of MiB.
std::string formatSize(std::uint64_t bytes)
{
    if (bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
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
        return std::unexpected(Failure{FailureKind::Other, 0, {}, "Cannot start an HTTP request"});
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
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    if (transfer.limits.total.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.limits.total.count()));
    if (transfer.limits.lowSpeedBytes > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, transfer.limits.lowSpeedBytes);
        curl_easy_setopt(
            curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transfer.limits.lowSpeedTime.count()));
    }
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()); // the CA folder stays trusted

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, detail::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, detail::onConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, detail::onSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, detail::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // HTTP/2 has no reason phrase, which the failure texts show: the game's server is spoken
    // to in HTTP/1.1, which costs single GETs of whole files nothing.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

    prepare(curl);

    const CURLcode code = run(curl);
    if (transfer.thrown)
        std::rethrow_exception(transfer.thrown);
    // The last bytes that came, however the transfer ended: a download continues after them.
    transfer.handOver();
    if (code != CURLE_OK || transfer.stop != Stop::None
        || (transfer.errorStatusFails && isErrorStatus(transfer.status)))
        return std::unexpected(detail::classify(transfer.ending(code, errorBuffer)));
    return {};
}

} // namespace

Limits textLimits()
{
    return {.connect = std::chrono::seconds{10},
        .stall = std::chrono::seconds{30},
        .maxRedirects = 10,
        .maxBody = maxTextBytes,
        .total = std::chrono::seconds{60}};
}

Limits downloadLimits()
{
    return {.connect = std::chrono::seconds{30},
        .stall = std::chrono::seconds{30},
        .maxRedirects = 10,
        .lowSpeedBytes = 1024,
        .lowSpeedTime = std::chrono::seconds{60}};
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
    collect.begin = [&](const Response& response) -> std::optional<std::string> {
        if (limits.maxBody > 0 && response.length && *response.length > limits.maxBody)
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

std::expected<void, Failure> stream(
    const std::string& url, const Limits& limits, Sink& sink, const std::optional<Resume>& resume)
{
    Transfer transfer;
    transfer.limits = limits;
    transfer.sink = &sink;
    transfer.gathers = true;
    HeaderList headers;
    std::string range;
    const auto prepare = [&](CURL* curl) {
        if (!resume)
            return;
        // A part of a compressed answer would be a part of other bytes than the file's.
        headers.reset(curl_slist_append(nullptr, "Accept-Encoding: identity"));
        if (!resume->ifRange.empty() && headers)
            std::ignore = curl_slist_append(headers.get(), ("If-Range: " + resume->ifRange).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        range = std::to_string(resume->from) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    };
    if (auto done = perform(url, transfer, prepare); !done)
        return done;
    // An empty body never reached the body callback: begin now that the transfer is whole.
    if (!transfer.begun && !transfer.begin())
        return std::unexpected(detail::classify(transfer.ending(CURLE_OK, "")));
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
