#pragma once

#include "net/http.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Resuming an archive download: the record kept beside a partial archive, and the decisions of
// whether to ask for the rest and whether the server's answer is the rest of the same file.
// Only a strong validator (an ETag that is not weak, else a Last-Modified date) and a known
// length make a partial file worth continuing; anything in doubt starts from zero.
namespace resume {

// What is being downloaded, written beside the partial archive before its body starts.
struct Record {
    std::string url{};
    std::optional<std::uint64_t> length{}; // the whole file's length the server announced
    std::string etag{};                    // the server's ETag when strong, else empty
    std::string lastModified{};            // its Last-Modified when there is no strong ETag
    // A signed release: its statement's size and SHA-256 (64 hexadecimal digits).
    std::optional<std::uint64_t> signedSize{};
    std::string signedSha256{};

    bool operator==(const Record&) const = default;
};

// The record's file beside an archive: ".NAME.kestrin-download" in the archive's folder.
std::string recordName(std::string_view archive);

// The record as its file holds it, and read back; nothing for a file that is not one.
std::string format(const Record& record);
std::optional<Record> parse(std::string_view text);

// Whether an ETag is strong: quoted, without "W/".
bool strongEtag(std::string_view etag);

// The record of a whole file answered with `response` (status 200) from `url`, with the signed
// statement's size and digest of `signedFor` (nothing for an unsigned release).
Record recordOf(const std::string& url, const http::Response& response, const Record& signedFor);

// The request for the rest of the file when the record `found` beside `onDisk` bytes already
// written is for what is wanted now (`wanted`: the same address and signed statement), its
// length is known and not below `onDisk`, and it holds a validator; nothing otherwise. A file
// already whole asks for its last byte again, which tells that the server still offers it.
std::optional<http::Resume> resumeRequest(const Record& found, const Record& wanted, std::uint64_t onDisk);

// The whole length the rest of the file is checked against: the signed size, else the record's.
std::optional<std::uint64_t> expectedLength(const Record& record);

// Whether a 206's Content-Range is exactly "bytes FROM-(TOTAL-1)/TOTAL".
bool rangeMatches(std::string_view contentRange, std::uint64_t from, std::uint64_t total);

// How a resumed request's answer is taken.
enum class Answer {
    Append,    // 206 with the range asked for, of the same file: the bytes follow those on disk
    Whole,     // 200: the file changed (or ranges are not served); start again with this body
    StartOver, // anything else: ask again from zero
};
// A 206 carrying another validator than the record's is another file's part.
Answer judge(const http::Response& response, std::uint64_t from, const Record& record);

// The waits before each retry of a broken download: 1, 2, 4 and 8 seconds.
std::vector<std::chrono::milliseconds> retryWaits();

} // namespace resume
