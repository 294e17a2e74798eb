#pragma once

#include "signature/keys.h"
#include "signature/sha256.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Signed releases: a short statement of what an archive is (kind, name, version or channel,
// size, SHA-256), signed with Ed25519 in the file ARCHIVE.sig beside it. Binding the name and
// version keeps an old signed archive from passing for a new one, and a core for a patch.
namespace signature {

// The archives that are signed; a statement for one kind never verifies as another.
enum class Kind { Core, Patch, PrivateCore, PrivatePatch };

struct Statement {
    Kind kind = Kind::Core;
    std::string archive; // the archive's name on the server, as the settings give it
    // The version the labels show (the whole version for a core, the decimal one for a patch),
    // or the channel's name for the private archives.
    std::string label;
    std::uint64_t size = 0;
    Digest sha256{};
};

// ARCHIVE.sig: a signature file is read up to this size, and a larger one is refused.
inline constexpr std::size_t signatureFileLimit = 4096;

// The name of an archive's signature file on the server: ARCHIVE.sig.
std::string signatureName(std::string_view archive);

// A statement for an archive file on disk: its size and SHA-256 read from it.
std::expected<Statement, std::string> describeArchive(
    const std::filesystem::path& file, Kind kind, std::string archive, std::string label);

// The whole signature file for a statement. Refused: a name or label that is empty, has a
// control character or a blank at an end, or that makes the file larger than the limit.
std::expected<std::string, std::string> sign(const Statement& statement, const PrivateKey& key);

// Reads a signature file strictly and checks its signature with each key in turn; the statement
// when one of them made it. Errors: too large, damaged, an unknown or misplaced field, or "not
// signed by the release key".
std::expected<Statement, std::string> readSigned(std::string_view file, std::span<const PublicKey> keys);

// Compares a signed statement with the archive the updater is about to fetch, before the
// archive's own request: the kind, the name and the version (or channel).
std::expected<void, std::string> checkArchive(
    const Statement& signedFor, Kind kind, std::string_view archive, std::string_view label);

// Compares it with the archive as downloaded, before it is opened: the size and the digest.
std::expected<void, std::string> checkContent(
    const Statement& signedFor, std::uint64_t size, const Digest& sha256);

// All of the above: the file, its signature, then every field against `expected`.
std::expected<void, std::string> verify(
    std::string_view file, const Statement& expected, std::span<const PublicKey> keys);

} // namespace signature
