/*
 * Reads files of a release folder from disk or over HTTP and reports both with the same three
 * outcomes, so that callers need not care which kind of folder they check. The kind is decided
 * once, in openSource, and the other functions branch on the stored flag. readText returns a
 * file's content in memory, while fetchFile returns a path on disk.
 */
#include "check/source.h"

#include "clib/c_handle.h"
#include "fs/files.h"
#include "net/http.h"
#include "support/progress.h"

#include <cstdio>

namespace publish::check {

namespace fs = std::filesystem;

namespace {

// Other statuses, such as 500, and failures that brought no status at all are not "missing":
// callers turn them into Outcome::Failed, which leads to a different finding and fix.
bool isMissing(const http::Failure& failure)
{
    return failure.kind == http::FailureKind::Status && (failure.status == 404 || failure.status == 410);
}

// Never returns an empty text, since findings quote it in parentheses as the reason.
std::string describe(const http::Failure& failure)
{
    return failure.description.empty() ? "the request failed" : failure.description;
}

} // namespace

Source openSource(const std::string& location)
{
    // Anything without one of these exact prefixes is taken as a local path.
    const bool remote = location.starts_with("http://") || location.starts_with("https://");
    return Source{location, remote};
}

std::string where(const Source& source, const std::string& name)
{
    if (source.remote)
        return source.location + "/" + name;
    return (fs::path(source.location) / name).string();
}

Text readText(const Source& source, const std::string& name)
{
    if (source.remote) {
        auto body = http::get(where(source, name));
        if (body)
            return {Outcome::Found, std::move(*body), {}};
        return {isMissing(body.error()) ? Outcome::Missing : Outcome::Failed, {}, describe(body.error())};
    }
    // The same limit as a text fetched from the server.
    auto body = files::readAll(where(source, name), http::maxTextBytes);
    if (body)
        return {Outcome::Found, std::move(*body), {}};
    const bool missing = body.error().kind == files::ReadError::Missing;
    return {missing ? Outcome::Missing : Outcome::Failed, {}, body.error().detail};
}

File fetchFile(
    const Source& source, const std::string& name, const fs::path& scratch, support::Console& console)
{
    if (!source.remote) {
        const fs::path path = where(source, name);
        // With an error_code the test answers false instead of throwing, and the steps below sort
        // out why.
        std::error_code error;
        if (fs::is_regular_file(path, error))
            return {Outcome::Found, path, {}};
        // Something that exists but is no regular file, such as a directory, is a failure and not
        // a missing file.
        if (!files::exists(path))
            return {Outcome::Missing, {}, {}};
        return {Outcome::Failed, {}, path.string() + " is not a file"};
    }

    // Only the last part of the name is kept, so "a/b" is written as "b" directly in `scratch`,
    // without needing a subfolder there.
    const fs::path path = scratch / fs::path(name).filename();
    const clib::File file{std::fopen(path.c_str(), "wb")};
    if (!file)
        return {Outcome::Failed, {}, "cannot write " + path.string()};
    support::Progress shown;
    http::Sink sink;
    sink.begin = [&](const http::Response& response) -> std::optional<std::string> {
        shown = support::startProgress(console, "downloading " + name, response.length);
        return std::nullopt;
    };
    sink.data = [&](std::span<const char> data) -> std::optional<std::string> {
        if (std::fwrite(data.data(), 1, data.size(), file.get()) != data.size())
            return "cannot write " + path.string();
        support::advanceProgress(shown, data.size());
        return std::nullopt;
    };
    const auto streamed = http::stream(where(source, name), http::downloadLimits(), sink);
    support::finishProgress(shown);
    if (!streamed)
        return {
            isMissing(streamed.error()) ? Outcome::Missing : Outcome::Failed, {}, describe(streamed.error())};
    // Writes are buffered, so a full disk may show only at the flush; it has to happen before the
    // file is reported as found.
    if (std::fflush(file.get()) != 0)
        return {Outcome::Failed, {}, "cannot write " + path.string()};
    return {Outcome::Found, path, {}};
}

} // namespace publish::check
