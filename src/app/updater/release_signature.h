#pragma once

#include "net/http.h"
#include "signature/statement.h"

#include <cstdint>
#include <optional>
#include <string>

// Signed releases in the updater: when the build has a releaseKey, an archive is installed only
// as its signature file ARCHIVE.sig describes it.
namespace updater {

// What the signature of `archive` must state, from the archive's role.
struct SignedRole {
    signature::Kind kind = signature::Kind::Core;
    std::string label; // the version the labels show, or the channel's name
};

// Before the archive's own request: fetches ARCHIVE.sig with `limits` (reading at most
// signature::signatureFileLimit bytes) and checks its signature with the release keys and its
// statement against the archive's name and role. Nothing when the build's releases are not
// signed. A failed request shows the download's box; anything else shows the corrupted box.
std::optional<signature::Statement> fetchSignature(
    const std::string& archive, const SignedRole& role, const http::Limits& limits);

// At start, with a releaseKey: fetches {versionFile}.sig with the version file's own request
// rules and holds the version file's `body` to it (name, bytes, version, expiry by the system
// clock). A failed request shows the fetch-failure box naming the signature file; anything else
// shows the unverified-version box with its reason; both end the program. Nothing is asked
// for when the build's releases are not signed.
void verifyPublishedVersion(const std::string& body);

// The corrupted box for `archive`, with `reason` on standard error under the signature's name.
[[noreturn]] void failSignature(const std::string& archive, std::string reason);

} // namespace updater
