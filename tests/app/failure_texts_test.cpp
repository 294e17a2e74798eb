// The box texts of an archive that cannot be downloaded or extracted.
#include "updater/failure_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using http::Failure;
using http::FailureKind;

// The leading blank line sets the contact sentence apart as its own paragraph. Both tests pass
// this string in and append it to the expected texts, so a row also pins whether the contact is
// shown at all.
const std::string contact = "\n\nContact the Tarrowind developers.";

// Comparison is exact, so a changed space or full stop in a box text fails here.
TEST(FailureTexts, DownloadFailureTextByCause)
{
    // An empty saveError means that writing the file was not the problem, and the text then
    // follows from the failure's kind.
    struct Case {
        Failure failure;
        std::optional<std::string> saveError;
        std::string text;
    };
    // Only the timeout row goes without the contact, as it asks the player to try again. The
    // connection row keeps a space after its full stop. BrokenBody and Other quote the description
    // and close it with a full stop, while the 200 of the broken body is not shown.
    const std::vector<Case> cases = {
        {{FailureKind::Status, 404, "Not Found", "404 Not Found"}, std::nullopt,
            "HTTP error: #404 Not Found." + contact},
        {{FailureKind::Connection, 0, "", "Couldn't connect to server"}, std::nullopt,
            "Connection error. " + contact},
        {{FailureKind::TooManyRedirects, 0, "", "Number of redirects hit maximum amount"}, std::nullopt,
            "Server connection exceeded maximum number of redirects." + contact},
        {{FailureKind::Timeout, 0, "", "Timeout was reached"}, std::nullopt,
            "Server connection timed out, try again later."},
        {{FailureKind::BrokenBody, 200, "", "Transferred a partial file"}, std::nullopt,
            "The download of the core.zip archive was interrupted: Transferred a partial file." + contact},
        {{FailureKind::Other, 0, "", "URL using bad/illegal format or missing URL"}, std::nullopt,
            "Error: URL using bad/illegal format or missing URL." + contact},
        // The file that could not be written is the cause, whatever curl made of the stop.
        {{FailureKind::Other, 0, "", "Failed writing received data to disk/application"},
            "cannot write the file: No space left on device",
            "The core.zip archive could not be saved: cannot write the file: No space left on device."
                + contact},
    };
    // The trace names the failing row by its description, and EXPECT_EQ lets the remaining rows
    // run.
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.failure.description);
        EXPECT_EQ(
            updater::downloadFailureText("core.zip", sample.failure, sample.saveError, contact), sample.text);
    }
}

TEST(FailureTexts, ExtractFailureTextByKind)
{
    struct Case {
        zip::ErrorKind kind;
        const char* detail;
        std::string text;
    };
    // Missing, Corrupted and PermissionDenied leave the detail out: "member #3: bad CRC" gives
    // just "is corrupted." Other and NotOnDisk quote it after a colon.
    const std::vector<Case> cases = {
        {zip::ErrorKind::Missing, "core.zip: no such file",
            "Local archive core.zip cannot be found." + contact},
        {zip::ErrorKind::Corrupted, "member #3: bad CRC", "Local archive core.zip is corrupted." + contact},
        {zip::ErrorKind::PermissionDenied, "cannot write member \"bin/game\": Permission denied",
            "Local archive core.zip contains files currently being used by other programs or that the program cannot overwrite (including hidden files)."
                + contact},
        {zip::ErrorKind::Other, "member \"x\" is encrypted",
            "Local archive core.zip could not be extracted: member \"x\" is encrypted." + contact},
        // A flush or the last rename on a disk that turned read-only is no file in use.
        {zip::ErrorKind::NotOnDisk, "cannot flush the extracted files to the disk: Read-only file system",
            "Local archive core.zip was extracted, but its files could not be put on the disk: cannot flush "
            "the extracted files to the disk: Read-only file system."
                + contact},
    };
    // The archive name is passed apart from the error, so the text does not depend on the detail
    // naming it.
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.detail);
        EXPECT_EQ(updater::extractFailureText("core.zip", zip::Error{sample.kind, sample.detail}, contact),
            sample.text);
    }
}

} // namespace
