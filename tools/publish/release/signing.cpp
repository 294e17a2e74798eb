/*
 * Settles whether a release is signed and carries the signature from the key file to the folder it
 * is published from. signerFor runs first, while refusing still costs nothing, and yields the
 * Signer that the signing functions take. signArchive and signVersionText turn a file or a text
 * into signature text, and placeSignature and placeVersionSignature put that text beside what it
 * signs, or clear an outdated signature when there is no text. The report functions then tell the
 * user what was signed. Paths come from one helper, so checking, placing and reporting agree on
 * the signature's location.
 */
#include "release/signing.h"

#include "support/output_file.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace publish::release {

namespace fs = std::filesystem;
namespace exitStatus = support::exitStatus;

namespace {

std::unexpected<Refusal> refusal(std::string text, std::string fix, int status)
{
    return std::unexpected(Refusal{{std::move(text), std::move(fix)}, status});
}

// The fraction of a second is dropped by rounding down: 12:00:00.9 becomes 12:00:00.
signature::Time now()
{
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Only the file name goes through signatureName and the folder is kept, so the signature lands in
// the same folder as the file it signs.
fs::path signaturePath(const fs::path& archivePath)
{
    return archivePath.parent_path() / signature::signatureName(archivePath.filename().string());
}

// An unsigned release takes away the signature of the `what` it replaces, which signs another:
// true when there was one.
std::expected<bool, std::string> removeStale(const fs::path& sigPath, const std::string& what)
{
    std::error_code error;
    // fs::remove returns false without setting an error when nothing is there, so a folder that
    // never had a signature is a success with false. If the path is a symbolic link, the link goes
    // and its target stays.
    const bool removed = fs::remove(sigPath, error);
    if (error)
        return std::unexpected("cannot remove " + sigPath.string() + ", the signature of the " + what
            + " this release replaced: " + error.message());
    return removed;
}

} // namespace

std::expected<std::optional<Signer>, Refusal> signerFor(
    const Request& request, const std::string& archiveName, const Signed& as)
{
    const std::string& releaseKey = request.settings.releaseKey;
    const auto keys = signature::parseReleaseKeys(releaseKey);
    if (!keys)
        return refusal(
            "setting 'releaseKey' is not one public key, or two separated by a space: " + keys.error(),
            "put the key 'kestrin-publish keygen --release FILE' printed in releaseKey", exitStatus::usage);

    // A place the signature cannot take is refused before the archive is written.
    const fs::path sigPath = signaturePath(request.out / archiveName);
    std::error_code error;
    // symlink_status looks at the place itself, so a link passes whatever it points to. The type
    // alone is judged: a missing file is fine, while a status that cannot be read has another type
    // and is refused too.
    const auto type = fs::symlink_status(sigPath, error).type();
    if (type != fs::file_type::not_found && type != fs::file_type::regular && type != fs::file_type::symlink)
        return refusal(
            sigPath.string() + " is in the way of the archive's signature file, and it is not a file",
            "move it out of the output folder", exitStatus::findings);

    // Without a signing key there are two outcomes: an empty releaseKey gives an unsigned release,
    // the empty optional, which is a success; a filled one is refused, because the updaters would
    // expect a signature.
    if (!request.signingKey) {
        if (keys->empty())
            return std::nullopt;
        return refusal(
            "the settings have a releaseKey, so every release is signed, and no signing key is given: updaters built with these settings would refuse the archive",
            "give the key file with --signing-key FILE, or name it in the environment variable KESTRIN_SIGNING_KEY",
            exitStatus::usage);
    }

    auto key = signature::readPrivateKeyFile(*request.signingKey);
    if (!key)
        return refusal("cannot sign with " + request.signingKey->string() + ": " + key.error(),
            "give the file that 'kestrin-publish keygen --release FILE' wrote", exitStatus::usage);
    // The public half is derived from the private key just read, so the comparison with releaseKey
    // below tests the key that will really sign.
    const auto publicKey = signature::publicKeyOf(*key);
    if (!publicKey)
        return refusal("cannot sign with " + request.signingKey->string() + ": " + publicKey.error(), "",
            exitStatus::usage);
    // With two keys in releaseKey, matching either one is enough. With none, any readable key is
    // accepted and the archive is still signed; reportSigned can then add that updaters do not
    // check it.
    if (!keys->empty() && std::ranges::find(*keys, *publicKey) == keys->end())
        return refusal("the signing key " + request.signingKey->string()
                + " is not one of releaseKey's: its public key is " + signature::publicKeyText(*publicKey)
                + ", and updaters built with these settings would refuse what it signs",
            "give the key file whose public key releaseKey holds", exitStatus::usage);

    // The archive's name and label as the signature file holds them, tried before any work.
    if (const auto trial = signature::sign(
            {.kind = as.kind, .archive = archiveName, .label = as.label, .signedAt = signature::Time{}},
            *key);
        !trial)
        return refusal("cannot sign " + archiveName + ": " + trial.error(),
            "change the archive's name or privateBuildChannelName in the settings", exitStatus::usage);
    // The trial signature has been discarded; it carried no size or digest of a real archive. The
    // key is moved out here, so nothing after this may use it.
    return Signer{std::move(*key), *request.signingKey, *publicKey};
}

std::expected<std::string, std::string> signArchive(
    const Signer& signer, const fs::path& file, const std::string& archiveName, const Signed& as)
{
    // The statement is made from the bytes at `file` but names `archiveName`, so the archive may
    // be signed while it still lies under another path.
    auto statement = signature::describeArchive(file, as.kind, archiveName, as.label);
    if (!statement)
        return std::unexpected(statement.error());
    statement->signedAt = now();
    auto text = signature::sign(*statement, signer.key);
    if (!text)
        return std::unexpected("cannot sign " + archiveName + ": " + text.error());
    return text;
}

// The archive must already be at its final path, since the signature's place is worked out from
// it. The result is true only when an outdated signature was removed; writing a new one gives
// false.
std::expected<bool, std::string> placeSignature(
    const fs::path& archivePath, const std::optional<std::string>& text)
{
    const fs::path sigPath = signaturePath(archivePath);
    if (!text)
        return removeStale(sigPath, "archive");
    // This receives the outcome of the removals below and is not looked at, so the error returned
    // is the one from the failed write.
    std::error_code error;
    if (auto written = support::replaceFile(sigPath, *text); !written) {
        // No archive stays beside a signature that is not its own.
        fs::remove(archivePath, error);
        // A signature from an earlier release may still be here. It describes the archive that was
        // replaced, so it goes along with the new one.
        fs::remove(sigPath, error);
        return std::unexpected(written.error() + "; " + archivePath.string() + " was taken away again");
    }
    return false;
}

std::expected<std::string, std::string> signVersionText(const Signer& signer, const std::string& versionFile,
    std::string_view text, const std::string& label, std::optional<int> validForDays)
{
    // Digest and size are both taken from the text in memory, so the version file must be
    // published with exactly these bytes, line endings included.
    const auto digest = signature::sha256(text);
    if (!digest)
        return std::unexpected(digest.error());
    signature::Statement statement{.kind = signature::Kind::Version,
        .archive = versionFile,
        .label = label,
        .size = text.size(),
        .sha256 = *digest,
        .signedAt = now()};
    // Expiry counts from the signing time stored in the statement, not from a second look at the
    // clock, so the span is exact: 30 days gives signedAt plus 2,592,000 seconds. Without a number
    // of days, no expiry is set.
    if (validForDays)
        statement.expires = *statement.signedAt + std::chrono::days{*validForDays};
    auto file = signature::sign(statement, signer.key);
    if (!file)
        return std::unexpected("cannot sign " + versionFile + ": " + file.error());
    return file;
}

std::expected<bool, std::string> placeVersionSignature(
    const fs::path& versionPath, const std::optional<std::string>& text)
{
    const fs::path sigPath = signaturePath(versionPath);
    if (!text)
        return removeStale(sigPath, "version");
    // Unlike placeSignature, a failure here leaves the signed file where it is, and the message
    // names the command that supplies the signature later.
    if (auto written = support::replaceFile(sigPath, *text); !written)
        return std::unexpected(written.error() + "; players of updaters with a releaseKey cannot start until "
            + sigPath.string() + " is written: run 'kestrin-publish sign-version' on the folder");
    return false;
}

void reportVersionSigned(
    support::Console& console, const fs::path& versionPath, const std::string& text, const Signer& signer)
{
    // The report reads the finished signature text back with the signer's own public key, so label
    // and expiry are shown as they stand in the file. If that reading fails, the label is printed
    // as "?" and no expiry is mentioned.
    const auto keys = std::vector{signer.publicKey};
    const auto read = signature::readSigned(text, keys);
    support::report(console) << signaturePath(versionPath).string() << ": signed for version "
                             << (read ? read->label : "?") << " by the key "
                             << signature::publicKeyText(signer.publicKey);
    if (read && read->expires)
        support::report(console) << ", valid until " << signature::timeText(*read->expires)
                                 << ": sign it again before then with 'kestrin-publish sign-version'";
    // The line is built from several writes, and this ends it whether or not an expiry was added.
    support::report(console) << "\n";
}

void reportSigned(support::Console& console, const fs::path& archivePath, const Signed& as,
    const Signer& signer, bool checked)
{
    // For the private kinds the label is a channel's name, for the others a version, and the
    // wording follows that.
    const bool channel = as.kind == signature::Kind::PrivateCore || as.kind == signature::Kind::PrivatePatch;
    support::report(console) << signaturePath(archivePath).string() << ": signed for "
                             << (channel ? "the channel " : "version ") << as.label << " by the key "
                             << signature::publicKeyText(signer.publicKey) << "\n";
    if (!checked)
        support::report(console)
            << "  releaseKey is empty: updaters built with these settings do not check signatures\n";
}

} // namespace publish::release
