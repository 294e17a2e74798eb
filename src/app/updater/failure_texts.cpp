/*
 * Turns a failed download or extraction into the finished text of its box, from the arguments
 * alone: nothing is shown or ended here, which is left to the callers.
 */
#include "updater/failure_texts.h"

#include "texts/box_texts.h"

namespace updater {

std::string downloadFailureText(const std::string& archive, const http::Failure& failure,
    const std::optional<std::string>& saveError, const std::string& contact)
{
    using http::FailureKind;
    // Tested before the kind, because a failed write also stops the transfer and so arrives with a
    // failure of its own, which would hide the real reason.
    if (saveError)
        return "The " + archive + " archive could not be saved: " + *saveError + "." + contact;
    switch (failure.kind) {
    case FailureKind::Status:
        return "HTTP error: #" + failure.description + "." + contact;
    case FailureKind::Connection:
        return "Connection error. " + contact;
    case FailureKind::TooManyRedirects:
        return "Server connection exceeded maximum number of redirects." + contact;
    case FailureKind::Timeout:
        return "Server connection timed out, try again later.";
    // A body that ends cleanly but short lands here too: with 500 of 2000 bytes written, the
    // description reads "the body ended after 500 of 2000 bytes".
    case FailureKind::BrokenBody:
        return "The download of the " + archive + " archive was interrupted: " + failure.description + "."
            + contact;
    case FailureKind::Cancelled:
    case FailureKind::TooLarge: // downloads have no limit
    case FailureKind::Other:
        break;
    }
    return "Error: " + failure.description + "." + contact;
}

std::string extractFailureText(
    const std::string& archive, const zip::Error& error, const std::string& contact)
{
    const std::string local = "Local archive " + archive;
    switch (error.kind) {
    case zip::ErrorKind::Missing:
        return local + " cannot be found." + contact;
    // The detail is left out here; install() hands it to gui::failWithReason separately.
    case zip::ErrorKind::Corrupted:
        return boxTexts::corruptedArchive(archive) + contact;
    case zip::ErrorKind::PermissionDenied:
        return local
            + " contains files currently being used by other programs or that the program cannot overwrite (including hidden files)."
            + contact;
    case zip::ErrorKind::NotOnDisk:
        return local + " was extracted, but its files could not be put on the disk: " + error.detail + "."
            + contact;
    // install() also builds an Other error itself, for a member that would land on the channel's
    // record.
    case zip::ErrorKind::Other:
    case zip::ErrorKind::Refused:
        break;
    }
    return local + " could not be extracted: " + error.detail + "." + contact;
}

} // namespace updater
