/*
 * Compares the signature files of a release folder with what they sign, and turns a failure into a
 * report entry with its consequence and its fix. Both entry points take the same path:
 * signatureText parses the keys and fetches the signature, readSigned verifies it with those keys,
 * and the signed statement is then held against the version text or the archive on disk. The first
 * step that fails adds its entry and ends the check, because the later steps need its result. The
 * Report passed in is the only output.
 */
#include "check/signature_checks.h"

#include "signature/keys.h"
#include "texts/box_texts.h"

#include <chrono>
#include <utility>
#include <vector>

namespace publish::check {

namespace {

// The command in as.publish is complete in itself, so the key option is just appended:
// "kestrin-publish core --version 19" becomes "publish NAME again with 'kestrin-publish core
// --version 19 --signing-key FILE'".
std::string resign(const std::string& name, const SignedAs& as)
{
    return "publish " + name + " again with '" + as.publish + " --signing-key FILE'";
}

// A signature file's text, or the finding that it cannot be had; nothing when there is nothing
// to check (releaseKey empty, or unreadable, which the settings' finding reports).
std::optional<std::pair<std::string, std::vector<signature::PublicKey>>> signatureText(
    const check::Source& source, const std::string& file, const std::string& name,
    const config::Settings& settings, const std::string& missing, const std::string& fix,
    check::Report& report)
{
    const auto keys = signature::parseReleaseKeys(settings.releaseKey);
    // Reached with unreadable keys only from checkVersionSignature, since checkSignature parses
    // the same setting first and returns on failure.
    if (!keys)
        return std::nullopt;
    // Fetched before the test for empty keys, because the note in that branch depends on whether a
    // signature file exists.
    const check::Text text = check::readText(source, file);
    if (keys->empty()) {
        if (text.outcome == check::Outcome::Found)
            check::addNote(report,
                {"signature-unchecked", file,
                    "signs " + name
                        + ", but releaseKey is empty: updaters built with these settings install it unchecked",
                    "put the signing key's public key in releaseKey for updaters to check signatures"});
        // Without keys, a missing or unreachable signature file leaves no entry in the report.
        return std::nullopt;
    }
    if (text.outcome == check::Outcome::Missing) {
        check::addFinding(report, {"signature-missing", file, "is missing: " + missing, fix});
        return std::nullopt;
    }
    if (text.outcome == check::Outcome::Failed) {
        check::addFinding(report,
            {"signature-unreachable", file, "cannot be fetched (" + text.error + ")",
                "check that the address is right and that the web server or folder lets it be read"});
        return std::nullopt;
    }
    // The keys travel with the text so that the caller verifies with the list parsed here, which
    // holds at least one key at this point.
    return std::pair{text.body, *keys};
}

// A signature that the keys did not make, or that cannot be read at all.
void unreadableFinding(const std::string& file, const std::string& error, const std::string& refused,
    const std::string& fix, check::Report& report)
{
    // readSigned names a signature by another key "not signed by ..."; anything else is the file.
    if (error.starts_with("not signed by"))
        check::addFinding(report,
            {"signature-key", file, "is " + error + refused,
                "sign with the key whose public key releaseKey holds: " + fix});
    else
        check::addFinding(report,
            {"signature-damaged", file, "cannot be read (" + error + ")" + refused,
                fix + ", which writes " + file + " whole, and upload it as it is (binary)"});
}

} // namespace

// The steps run in the order fetch, signature, content, expiry, and a failure ends the check. A
// statement that carries no signing time has its content checked as of `now` instead.
void checkVersionSignature(const check::Source& source, const config::Settings& settings,
    const std::string& versionText, signature::Time now, check::Report& report)
{
    const std::string& name = settings.versionFile;
    const std::string file = signature::signatureName(name);
    const std::string command = "kestrin-publish sign-version --signing-key FILE";
    const std::string fix = "sign the version file again with '" + command + "'";
    const std::string refresh = "sign the version file again with '" + command + " --valid-for DAYS'";
    const auto found = signatureText(source, file, name, settings,
        "the updater shows \"" + boxTexts::fetchFailed(file) + "\" at every start and ends", fix, report);
    if (!found)
        return;
    const std::string refused = ": the updater shows \"" + boxTexts::unverifiedVersion(settings.gameTitle)
        + "\" at every start and ends";
    const auto signedFor = signature::readSigned(found->first, found->second);
    if (!signedFor) {
        unreadableFinding(file, signedFor.error(), refused, fix, report);
        return;
    }
    // Its content first, as of its signing; then its expiry, to the second: the day a player's
    // wrong clock is forgiven is no margin for the studio.
    const auto holds
        = signature::checkVersionFile(*signedFor, name, versionText, signedFor->signedAt.value_or(now));
    if (!holds) {
        check::addFinding(report,
            {"signature-mismatch", file, "does not match " + name + ": " + holds.error() + refused,
                "publish the version again with 'kestrin-publish core' or 'patch', or " + fix
                    + ", and upload both files"});
        return;
    }
    // The comparison is strict: at the very second of expiry the signature is not yet reported as
    // expired and gets the note below instead.
    if (signedFor->expires && now > *signedFor->expires) {
        check::addFinding(report,
            {"signature-expired", file,
                "expired at " + signature::timeText(*signedFor->expires) + refused
                    + " (a day later, for players whose clock is behind)",
                refresh + ", and upload it"});
        return;
    }
    // Expired signatures have returned by now, so this covers an expiry from this second up to
    // exactly seven days ahead. With `now` at noon on the 1st, an expiry at noon on the 8th is
    // noted and one a second later is not. A statement without an expiry gets neither entry.
    if (signedFor->expires && *signedFor->expires <= now + std::chrono::days{7})
        check::addNote(report,
            {"signature-expiring", file,
                "expires at " + signature::timeText(*signedFor->expires)
                    + ": from a day after that, the updater shows \""
                    + boxTexts::unverifiedVersion(settings.gameTitle) + "\" at every start and ends",
                refresh + ", and upload it"});
}

void checkSignature(const check::Source& source, const std::string& name,
    const std::filesystem::path& archive, const config::Settings& settings, const SignedAs& as,
    check::Report& report)
{
    const std::string file = signature::signatureName(name);
    // Parsed here as well as in signatureText, because this is where an unreadable setting becomes
    // a finding; the helper stays silent about it.
    const auto keys = signature::parseReleaseKeys(settings.releaseKey);
    if (!keys) {
        check::addFinding(report,
            {"settings-release-key", "settings",
                "setting 'releaseKey' is not one public key, or two separated by a space: " + keys.error(),
                "put the key 'kestrin-publish keygen --release FILE' printed in releaseKey"});
        return;
    }
    const auto found = signatureText(source, file, name, settings,
        "the updater shows \"HTTP error: #404 ...\" and ends when it would install " + name, resign(name, as),
        report);
    if (!found)
        return;

    const std::string refused
        = ": the updater reports \"" + boxTexts::corruptedArchive(name) + "\" and installs nothing of it";
    const auto signedFor = signature::readSigned(found->first, found->second);
    if (!signedFor) {
        unreadableFinding(file, signedFor.error(), refused, resign(name, as), report);
        return;
    }
    // The archive is described under the kind and name it should have. When no label is expected,
    // the signed label is passed in, so that the comparison below has nothing to disagree with.
    const auto content
        = signature::describeArchive(archive, as.kind, name, as.label.value_or(signedFor->label));
    // This failure concerns the archive and not its signature, so the finding names the archive as
    // its file.
    if (!content) {
        check::addFinding(report,
            {"archive-unreachable", name, "cannot be read (" + content.error() + ")",
                "check that the folder lets it be read"});
        return;
    }
    // Identity comes first (kind, name, label), then size and SHA-256 only if that matched.
    // `matches` therefore keeps the error of the first difference, which the finding quotes.
    auto matches = signature::checkArchive(*signedFor, content->kind, content->archive, content->label);
    if (matches)
        matches = signature::checkContent(*signedFor, content->size, content->sha256);
    if (!matches)
        check::addFinding(report,
            {"signature-mismatch", file, "does not match " + name + ": " + matches.error() + refused,
                resign(name, as) + ", which writes the archive and its signature together, and upload both"});
}

} // namespace publish::check
