#include "net/transfer.h"

#include "encoding/decimal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>
#include <string_view>
#include <utility>

namespace http::detail {

namespace {

// The most a streamed body gathers before the sink takes it, whatever the reads bring.
constexpr std::size_t gatherLimit = 1 << 20;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::uint64_t> parseWholeNumber(std::string_view text)
{
    return decimal::parse(trimmed(text));
}

// Reads "HTTP/1.1 404 Not Found" (also "HTTP/2 404 " and "HTTP/1.1 404", without a phrase).
void readStatusLine(std::string_view line, Transfer& transfer)
{
    transfer.status = 0;
    transfer.reason.clear();
    transfer.response = {};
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

size_t takeBody(Transfer& transfer, char* data, size_t size, size_t count)
{
    const size_t length = size * count;
    transfer.lastActivity = Clock::now();
    if (!transfer.begun) {
        if (transfer.errorStatusFails && isErrorStatus(transfer.status)) {
            transfer.stop = Stop::ErrorStatus; // an error page never reaches the sink
            return 0;
        }
        if (!transfer.begin())
            return 0;
    }
    if (transfer.cancelRequested()) {
        transfer.stop = Stop::Cancelled;
        return 0;
    }
    if (!transfer.sink || !transfer.sink->data)
        return length;
    if (transfer.gathers) {
        // Handed over at the next progress call, which follows each read of the socket, or
        // before the gathered bytes would pass the limit.
        if (transfer.gathered.size() + length > gatherLimit && !transfer.handOver())
            return 0;
        transfer.gathered.append(data, length);
        return length;
    }
    if (auto error = transfer.sink->data(std::span<const char>{data, length})) {
        transfer.stop = Stop::SinkError;
        transfer.sinkError = std::move(*error);
        return 0;
    }
    return length;
}

} // namespace

bool Transfer::begin()
{
    begun = true;
    if (!sink || !sink->begin)
        return true;
    response.status = status;
    if (auto error = sink->begin(response)) {
        stop = Stop::SinkError;
        sinkError = std::move(*error);
        return false;
    }
    return true;
}

bool Transfer::handOver()
{
    if (stop == Stop::SinkError)
        return false; // nothing reaches a sink once it refused
    if (gathered.empty())
        return true;
    auto error = sink->data(std::span<const char>{gathered.data(), gathered.size()});
    gathered.clear();
    if (error) {
        stop = Stop::SinkError;
        sinkError = std::move(*error);
        return false;
    }
    return true;
}

Ending Transfer::ending(CURLcode code, const char* curlText) const
{
    Ending result;
    result.code = code;
    result.curlText = curlText;
    result.stop = stop;
    result.sinkError = sinkError;
    result.errorStatusFails = errorStatusFails;
    result.headersComplete = headersComplete;
    result.status = status;
    result.reason = reason;
    result.connecting = connecting;
    result.stall = limits.stall;
    result.begun = begun && stop != Stop::SinkError;
    return result;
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
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "content-length"))
            transfer.response.length = parseWholeNumber(value);
        else if (equalsIgnoringCase(name, "etag"))
            transfer.response.etag = value;
        else if (equalsIgnoringCase(name, "last-modified"))
            transfer.response.lastModified = value;
        else if (equalsIgnoringCase(name, "content-range"))
            transfer.response.contentRange = value;
    }
    return line.size();
}

// libcurl hands over only the final response's body: bodies of followed redirects are skipped.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return takeBody(transfer, data, size, count);
    } catch (...) {
        transfer.thrown = std::current_exception();
        transfer.stop = Stop::Cancelled;
        return 0;
    }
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
    try {
        if (!transfer.handOver())
            return 1;
    } catch (...) {
        transfer.thrown = std::current_exception();
        transfer.stop = Stop::Cancelled;
        return 1;
    }
    const auto now = Clock::now();
    if (transfer.cancelRequested()) {
        transfer.stop = Stop::Cancelled;
        return 1;
    }
    if (downloaded != transfer.lastDownloaded || uploaded != transfer.lastUploaded) {
        transfer.lastDownloaded = downloaded;
        transfer.lastUploaded = uploaded;
        transfer.lastActivity = now;
    }
    if (transfer.connected && !transfer.connecting && transfer.limits.stall.count() > 0
        && now - transfer.lastActivity > transfer.limits.stall) {
        transfer.stop = Stop::Stalled;
        return 1;
    }
    return 0;
}

} // namespace http::detail
