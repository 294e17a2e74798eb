#include "net/classify.h"

#include <algorithm>

namespace http::detail {

namespace {

// A description must fit on one line of a message box.
std::string oneLine(std::string_view text)
{
    std::string line{trimmed(text)};
    std::ranges::replace(line, '\r', ' ');
    std::ranges::replace(line, '\n', ' ');
    return line;
}

std::string formatDuration(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " seconds";
    return std::to_string(duration.count()) + " milliseconds";
}

Failure failure(FailureKind kind, std::string_view description, const Ending& ending)
{
    Failure result;
    result.kind = kind;
    if (ending.headersComplete) {
        result.status = ending.status;
        result.reason = ending.reason;
    }
    result.description = oneLine(description);
    result.bodyBegun = ending.begun;
    return result;
}

} // namespace

bool isErrorStatus(long status)
{
    return status >= 400 && status <= 599;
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

Failure classify(const Ending& ending)
{
    if (ending.errorStatusFails && ending.headersComplete && isErrorStatus(ending.status)) {
        std::string description = std::to_string(ending.status);
        if (!ending.reason.empty())
            description += " " + ending.reason;
        return failure(FailureKind::Status, description, ending);
    }
    switch (ending.stop) {
    case Stop::Cancelled:
        return failure(FailureKind::Cancelled, "Cancelled", ending);
    case Stop::SinkError:
        return failure(FailureKind::Other,
            ending.sinkError.empty() ? "Stopped by the receiver" : ending.sinkError, ending);
    case Stop::Stalled:
        return failure(FailureKind::Timeout, "No data received for " + formatDuration(ending.stall), ending);
    case Stop::ErrorStatus:
    case Stop::None:
        break;
    }

    const std::string curlText = !ending.curlText.empty() ? ending.curlText : curl_easy_strerror(ending.code);
    switch (ending.code) {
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
        return failure(FailureKind::Connection, curlText, ending);
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        // Broken before the answer's headers ended: the connection failed; after: the body broke.
        return failure(
            ending.headersComplete ? FailureKind::BrokenBody : FailureKind::Connection, curlText, ending);
    case CURLE_PARTIAL_FILE:
        return failure(FailureKind::BrokenBody, curlText, ending);
    case CURLE_TOO_MANY_REDIRECTS:
        return failure(FailureKind::TooManyRedirects, curlText, ending);
    case CURLE_OPERATION_TIMEDOUT:
        // A host that never answers the connection attempt cannot be reached: that comes
        // before the time limit in the order of the kinds.
        return failure(ending.connecting ? FailureKind::Connection : FailureKind::Timeout, curlText, ending);
    default:
        // Among these: a malformed address, and a redirect to a scheme other than http(s),
        // which libcurl refuses as an unsupported protocol without following it.
        return failure(FailureKind::Other, curlText, ending);
    }
}

} // namespace http::detail

namespace http {

bool broke(const Failure& failure)
{
    return failure.kind == FailureKind::BrokenBody || failure.kind == FailureKind::Timeout
        || failure.kind == FailureKind::Connection;
}

bool retryable(const Failure& failure)
{
    return failure.bodyBegun && broke(failure);
}

} // namespace http
