/*
 * Decides whether a partly downloaded file can be continued. recordOf notes what the server and
 * the signed statement say of the file, and format and parse carry that record to text and back.
 * Later, resumeRequest compares the record found with the one wanted and gives the offset and
 * validator to ask with, and judge tells from the answer whether to append, take the whole body or
 * start over. The functions work only on the values passed in.
 */
#include "update/resume.h"

#include "encoding/decimal.h"

#include <algorithm>
#include <filesystem>

namespace resume {

namespace {

constexpr std::string_view header = "kestrin-download 1";

// A value the record can hold on one line.
bool oneLine(std::string_view value)
{
    return std::ranges::none_of(value, [](char c) { return c == '\n' || c == '\r'; });
}

} // namespace

std::string recordName(std::string_view archive)
{
    // The record stays in the archive's own folder: "core.zip" gives ".core.zip.kestrin-download".
    const std::filesystem::path path(archive);
    return (path.parent_path() / ("." + path.filename().string() + ".kestrin-download")).string();
}

std::string format(const Record& record)
{
    std::string text = std::string(header) + "\n";
    text += "url: " + record.url + "\n";
    // Unset fields are left out altogether, because parse refuses an empty value for them.
    if (record.length)
        text += "length: " + std::to_string(*record.length) + "\n";
    if (!record.etag.empty())
        text += "etag: " + record.etag + "\n";
    if (!record.lastModified.empty())
        text += "last-modified: " + record.lastModified + "\n";
    if (record.signedSize)
        text += "signed-size: " + std::to_string(*record.signedSize) + "\n";
    if (!record.signedSha256.empty())
        text += "signed-sha256: " + record.signedSha256 + "\n";
    return text;
}

std::optional<Record> parse(std::string_view text)
{
    // The line feed at the end is required so that each search in the loop finds one; it also
    // turns away a record cut off in the middle of a line.
    if (!text.starts_with(std::string(header) + "\n") || !text.ends_with('\n'))
        return std::nullopt;
    Record record;
    bool url = false;
    for (std::size_t at = header.size() + 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Split at the first colon and blank, so a value may hold more of them.
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        // Each branch asks that its field is not set yet, so a repeated field falls through to the
        // refusal, like an unknown name or a length that is no number. The URL has its own flag
        // because its value may be empty.
        if (name == "url" && !url) {
            record.url = value;
            url = true;
        } else if (name == "length" && !record.length && decimal::parse(value)) {
            record.length = decimal::parse(value);
        } else if (name == "etag" && record.etag.empty() && !value.empty()) {
            record.etag = value;
        } else if (name == "last-modified" && record.lastModified.empty() && !value.empty()) {
            record.lastModified = value;
        } else if (name == "signed-size" && !record.signedSize && decimal::parse(value)) {
            record.signedSize = decimal::parse(value);
        } else if (name == "signed-sha256" && record.signedSha256.empty() && !value.empty()) {
            record.signedSha256 = value;
        } else {
            return std::nullopt;
        }
    }
    if (!url)
        return std::nullopt;
    return record;
}

bool strongEtag(std::string_view etag)
{
    // A weak tag starts with W/ and fails at the first character. The size test keeps a single
    // quote mark from counting as both ends.
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' && oneLine(etag);
}

Record recordOf(const std::string& url, const http::Response& response, const Record& signedFor)
{
    Record record;
    record.url = url;
    record.length = response.length;
    // A strong tag is preferred, and the date is kept only without one. A value with a line break
    // is dropped, as it would spoil the record's lines.
    if (strongEtag(response.etag))
        record.etag = response.etag;
    else if (oneLine(response.lastModified))
        record.lastModified = response.lastModified;
    record.signedSize = signedFor.signedSize;
    record.signedSha256 = signedFor.signedSha256;
    return record;
}

std::optional<std::uint64_t> expectedLength(const Record& record)
{
    // The signed size goes before the length the server announced.
    return record.signedSize ? record.signedSize : record.length;
}

std::optional<http::Resume> resumeRequest(const Record& found, const Record& wanted, std::uint64_t onDisk)
{
    // Another address or another signed file means the bytes on disk belong to something else.
    if (found.url != wanted.url || found.signedSize != wanted.signedSize
        || found.signedSha256 != wanted.signedSha256)
        return std::nullopt;
    const auto length = expectedLength(found);
    // Refused as well: no known length, a signed size and an announced length that differ, nothing
    // on disk yet, or more on disk than the file should have.
    if (!length || (found.length && found.length != length) || onDisk == 0 || onDisk > *length)
        return std::nullopt;
    const std::string& validator = !found.etag.empty() ? found.etag : found.lastModified;
    if (validator.empty() || !oneLine(validator))
        return std::nullopt;
    // A file already complete at 1000 bytes asks from 999, since a range starting at 1000 would
    // hold no byte. The length is at least 1 here, so the subtraction cannot wrap.
    return http::Resume{std::min(onDisk, *length - 1), validator};
}

bool rangeMatches(std::string_view contentRange, std::uint64_t from, std::uint64_t total)
{
    // From 400 of 1000, only "bytes 400-999/1000" matches. The first test also keeps total - 1
    // from wrapping at 0.
    return total > from
        && contentRange
        == "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
}

Answer judge(const http::Response& response, std::uint64_t from, const Record& record)
{
    // Status 200 brings the file from its first byte, whatever range was asked for.
    if (response.status == 200)
        return Answer::Whole;
    const auto total = expectedLength(record);
    // A validator missing from the answer is accepted; one that is there must equal the record's.
    const bool sameFile = record.etag.empty()
        ? response.lastModified.empty() || response.lastModified == record.lastModified
        : response.etag.empty() || response.etag == record.etag;
    // The length of a partial answer is that of the part: 600 when continuing from 400 of 1000.
    if (response.status == 206 && total && sameFile && rangeMatches(response.contentRange, from, *total)
        && (!response.length || *response.length == *total - from))
        return Answer::Append;
    return Answer::StartOver;
}

std::vector<std::chrono::milliseconds> retryWaits()
{
    using std::chrono::seconds;
    // Four waits, each double the one before, 15 seconds in all.
    return {seconds{1}, seconds{2}, seconds{4}, seconds{8}};
}

} // namespace resume
