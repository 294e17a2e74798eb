/*
 * Checks the signature file beside an archive in stages: the keys from the settings, the signature
 * file, its signature by one of those keys, and last the signed statement against the archive on
 * disk. Each stage needs the one before, so the first that fails adds its finding and ends the
 * check. Results go only into the report.
 */
#include "check/signature_checks.h"

#include "signature/keys.h"
#include "texts/box_texts.h"

namespace publish::check {

namespace {

// Extends the publish command with the signing option: 'kestrin-publish core --version 19' becomes
// 'kestrin-publish core --version 19 --signing-key FILE'.
std::string resign(const std::string& name, const SignedAs& as)
{
    return "publish " + name + " again with '" + as.publish + " --signing-key FILE'";
}

} // namespace

void checkSignature(const check::Source& source, const std::string& name,
    const std::filesystem::path& archive, const config::Settings& settings, const SignedAs& as,
    check::Report& report)
{
    const std::string file = signature::signatureName(name);
    const auto keys = signature::parseReleaseKeys(settings.releaseKey);
    if (!keys) {
        check::addFinding(report,
            {"settings-release-key", "settings",
                "setting 'releaseKey' is not one public key, or two separated by a space: " + keys.error(),
                "put the key 'kestrin-publish keygen --release FILE' printed in releaseKey"});
        return;
    }
    const check::Text text = check::readText(source, file);
    // An empty list is a valid result, unlike the parse failure above. A missing or unreachable
    // signature is then passed over without a word.
    if (keys->empty()) {
        if (text.outcome == check::Outcome::Found)
            check::addNote(report,
                {"signature-unchecked", file,
                    "signs " + name
                        + ", but releaseKey is empty: updaters built with these settings install it unchecked",
                    "put the signing key's public key in releaseKey for updaters to check signatures"});
        return;
    }
    if (text.outcome == check::Outcome::Missing) {
        check::addFinding(report,
            {"signature-missing", file,
                "is missing: the updater shows \"HTTP error: #404 ...\" and ends when it would install "
                    + name,
                resign(name, as)});
        return;
    }
    if (text.outcome == check::Outcome::Failed) {
        check::addFinding(report,
            {"signature-unreachable", file, "cannot be fetched (" + text.error + ")",
                "check that the address is right and that the web server or folder lets it be read"});
        return;
    }

    // Shared ending of the findings for a wrong key, a damaged file and a mismatch, since players
    // meet the same message in all three.
    const std::string refused
        = ": the updater reports \"" + boxTexts::corruptedArchive(name) + "\" and installs nothing of it";
    const auto signedFor = signature::readSigned(text.body, *keys);
    // The two cases are told apart by the start of the error text, so that wording in readSigned
    // and the prefix here must change together.
    if (!signedFor) {
        // readSigned names a signature by another key "not signed by ..."; anything else is the file.
        if (signedFor.error().starts_with("not signed by"))
            check::addFinding(report,
                {"signature-key", file, "is " + signedFor.error() + refused,
                    "sign with the key whose public key releaseKey holds: " + resign(name, as)});
        else
            check::addFinding(report,
                {"signature-damaged", file, "cannot be read (" + signedFor.error() + ")" + refused,
                    resign(name, as) + ", which writes " + file + " whole, and upload it as it is (binary)"});
        return;
    }
    // Without an expected label the signed one is filled in, so that the label cannot cause a
    // mismatch below while kind, name, size and hash still count.
    const auto content
        = signature::describeArchive(archive, as.kind, name, as.label.value_or(signedFor->label));
    if (!content) {
        check::addFinding(report,
            {"archive-unreachable", name, "cannot be read (" + content.error() + ")",
                "check that the folder lets it be read"});
        return;
    }
    // What the statement says it signs is compared first, and size and hash only when that agrees,
    // so matches.error() tells the first difference.
    auto matches = signature::checkArchive(*signedFor, content->kind, content->archive, content->label);
    if (matches)
        matches = signature::checkContent(*signedFor, content->size, content->sha256);
    if (!matches)
        check::addFinding(report,
            {"signature-mismatch", file, "does not match " + name + ": " + matches.error() + refused,
                resign(name, as) + ", which writes the archive and its signature together, and upload both"});
}

} // namespace publish::check
