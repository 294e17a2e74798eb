#pragma once

#include "signature/keys.h"
#include "signature/sha256.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Signed releases: a short statement of what a published file is (kind, name, version or
// channel, size, SHA-256, when it was signed), signed with Ed25519 in the file NAME.sig beside
// it. Binding the name and version keeps an old signed archive from passing for a new one, and
// a core for a patch; the version file's own statement keeps an old version from being
// published again in its place, and its expiry keeps a folder from being frozen for good.
namespace signature {

// What is signed; a statement for one kind never verifies as another.
enum class Kind { Core, Patch, PrivateCore, PrivatePatch, Version };

// Times in a statement, to the second, in UTC.
using Time = std::chrono::sys_seconds;

struct Statement {
    Kind kind = Kind::Core;
    // The file's name on the server, as the settings give it: the archive's, or for the kind
    // Version the version file's.
    std::string archive{};
    // The version the labels show (the whole version for a core, the decimal one for a patch,
    // the version labels' form for the version file), or the channel's name for the private
    // archives.
    std::string label{};
    std::uint64_t size = 0;
    Digest sha256{};
    // When it was signed. Nothing only for a statement of the first revision, which has no time.
    std::optional<Time> signedAt{};
    // The version file's statement only: the time after which it no longer holds. Nothing: it
    // holds until a newer one replaces it.
    std::optional<Time> expires{};
};

// A wrong clock on the player's computer is forgiven this much past an expiry.
inline constexpr std::chrono::hours clockTolerance{24};

// ARCHIVE.sig: a signature file is read up to this size, and a larger one is refused.
inline constexpr std::size_t signatureFileLimit = 4096;

// The name of an archive's signature file on the server: ARCHIVE.sig.
std::string signatureName(std::string_view archive);

// A time as a statement writes it: "2027-01-03T08:50:09Z".
std::string timeText(Time time);
// Only that form, with a real date.
std::optional<Time> parseTime(std::string_view text);

// A statement for a file on disk: its size and SHA-256 read from it; no time is set.
std::expected<Statement, std::string> describeArchive(
    const std::filesystem::path& file, Kind kind, std::string archive, std::string label);

// The whole signature file for a statement, in the current revision. Refused: a name or label
// that is empty, has a control character or a blank at an end, a statement without a signing
// time, an expiry on an archive's statement or before the signing time, or a file larger than
// the limit.
std::expected<std::string, std::string> sign(const Statement& statement, const PrivateKey& key);

// Reads a signature file strictly and checks its signature with each key in turn; the statement
// when one of them made it. Both revisions are read; a version file's statement exists only in
// the second. Errors: too large, damaged, an unknown or misplaced field, or "not signed by the
// release key".
std::expected<Statement, std::string> readSigned(std::string_view file, std::span<const PublicKey> keys);

// Compares a signed statement with the archive the updater is about to fetch, before the
// archive's own request: the kind, the name and the version (or channel).
std::expected<void, std::string> checkArchive(
    const Statement& signedFor, Kind kind, std::string_view archive, std::string_view label);

// Compares it with the archive as downloaded, before it is opened: the size and the digest.
std::expected<void, std::string> checkContent(
    const Statement& signedFor, std::uint64_t size, const Digest& sha256);

// Whether an expiry has passed at `now`, beyond the clock tolerance.
std::expected<void, std::string> checkExpiry(const Statement& signedFor, Time now);

// The version file's statement against the version file fetched: its kind and name, its bytes,
// the version they hold (in the labels' form), and its expiry at `now`. The version read.
std::expected<double, std::string> checkVersionFile(
    const Statement& signedFor, std::string_view versionFile, std::string_view body, Time now);

// All of the above for an archive: the file, its signature, then every field against `expected`.
std::expected<void, std::string> verify(
    std::string_view file, const Statement& expected, std::span<const PublicKey> keys);

} // namespace signature
