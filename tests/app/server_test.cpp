// The box texts of a server text file that cannot be fetched.
#include "server/server_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::Failure;
using http::FailureKind;

TEST(ServerText, FetchFailureTextTellsWhatWentWrong)
{
    struct Case {
        Failure failure;
        std::string text;
    };
    // The two Status failures differ in their third field. 404 carries "Not Found", so the text
    // names messages.txt and ends with that phrase; 599 has it empty, so the text switches to the
    // sentence about the server and ends with the number from the last field.
    const std::vector<Case> cases = {
        {{FailureKind::Status, 404, "Not Found", "404 Not Found"},
            "Failed to reach the remote server's messages.txt information file.\n\nNot Found"},
        {{FailureKind::Status, 599, "", "599"}, "Server could not fulfill the request.\n\n599"},
        {{FailureKind::BrokenBody, 200, "", "Transferred a partial file"},
            "The remote server's messages.txt information file could not be received completely.\n\n"
            "Transferred a partial file"},
        {{FailureKind::Connection, 0, "", "Connection error."},
            "Failed to reach the remote server's messages.txt information file.\n\nConnection error."},
        {{FailureKind::Timeout, 0, "", "Timeout was reached"},
            "Failed to reach the remote server's messages.txt information file.\n\nTimeout was reached"},
    };
    for (const Case& sample : cases) {
        // Each description differs from the others in the table, so the trace is enough to tell
        // which row failed.
        SCOPED_TRACE(sample.failure.description);
        EXPECT_EQ(server::fetchFailureText("messages.txt", sample.failure), sample.text);
    }
}

} // namespace
