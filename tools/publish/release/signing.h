#pragma once

#include "release/release.h"
#include "signature/keys.h"
#include "signature/statement.h"
#include "support/console.h"
#include "support/problem.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

// Signed releases: the studio's private key signs a statement of each archive (its kind, name,
// version or channel, size and SHA-256) into ARCHIVE.sig beside it. When the settings have a
// releaseKey, a release without a key among its keys is refused before anything is written.
namespace publish::release {

// What one archive is signed as: the label is the version its labels show (the whole version
// for a core, the decimal one for a patch) or the channel's name for the private archives.
struct Signed {
    signature::Kind kind = signature::Kind::Core;
    std::string label;
};

// The studio's key, read from its file, with the public half that verifies what it signs.
struct Signer {
    signature::PrivateKey key;
    std::filesystem::path file; // named in reports; its content never is
    signature::PublicKey publicKey;
};

// A refusal, and the exit status it ends the command with.
using Refusal = std::pair<support::Problem, int>;

// The request's signing key, read and held to releaseKey before anything is written: nothing
// when no key is given and releaseKey is empty (the archive is published unsigned, as before);
// refused (status 2) when releaseKey is set and no key, or one not among its keys, is given, or
// when the key cannot sign this archive's name or label; refused (status 1) when ARCHIVE.sig's
// place in the output folder holds something other than a file.
std::expected<std::optional<Signer>, Refusal> signerFor(
    const Request& request, const std::string& archiveName, const Signed& as);

// The signature file for the archive written at `file`, to stand on the server as `archiveName`.
std::expected<std::string, std::string> signArchive(const Signer& signer, const std::filesystem::path& file,
    const std::string& archiveName, const Signed& as);

// Puts the signature file beside the archive at `archivePath`, written whole; when that fails,
// the archive is taken away again. Unsigned (no text), a signature left there by an earlier
// release is removed, since it signs another archive: true when there was one.
std::expected<bool, std::string> placeSignature(
    const std::filesystem::path& archivePath, const std::optional<std::string>& text);

// The version file's signature: `text`, published as `versionFile`, signed now for the version
// `label` (as the labels show it), expiring `validForDays` days later when that is given.
std::expected<std::string, std::string> signVersionText(const Signer& signer, const std::string& versionFile,
    std::string_view text, const std::string& label, std::optional<int> validForDays);

// Puts the version file's signature beside it at `versionPath`, written whole; without a text,
// a signature left there by an earlier release is removed: true when there was one.
std::expected<bool, std::string> placeVersionSignature(
    const std::filesystem::path& versionPath, const std::optional<std::string>& text);

// The report line of the version file's signature: what it signs, the key, and its expiry.
void reportVersionSigned(support::Console& console, const std::filesystem::path& versionPath,
    const std::string& text, const Signer& signer);

// The report line of a signature written: the file, what it signs, and the key's public half.
void reportSigned(support::Console& console, const std::filesystem::path& archivePath, const Signed& as,
    const Signer& signer, bool checked);

} // namespace publish::release
