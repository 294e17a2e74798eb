/*
 * Builds the message-box text for a failed fetch, choosing wording and detail by the failure's
 * kind.
 */
#include "net/fetch_failure.h"

#include "texts/box_texts.h"

namespace http {

std::string fetchFailureMessage(const std::string& file, const Failure& failure)
{
    switch (failure.kind) {
    case FailureKind::Status:
        // A bare "HTTP/1.1 404" leaves the reason empty, so the text ends in the number 404
        // instead.
        if (failure.reason.empty())
            return "Server could not fulfill the request.\n\n" + std::to_string(failure.status);
        return boxTexts::fetchFailed(file) + "\n\n" + failure.reason;
    case FailureKind::BrokenBody:
        return "The remote server's " + file + " information file could not be received completely.\n\n"
            + failure.description;
    default:
        return boxTexts::fetchFailed(file) + "\n\n" + failure.description;
    }
}

} // namespace http
