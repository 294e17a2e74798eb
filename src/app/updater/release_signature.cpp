/*
 * Fetches the signature files of signed releases and holds the version file and the archives to
 * them. Both checks take the same path: the cached release keys, a request bounded in size, the
 * signature over the fetched bytes, and only then what the statement says. An empty releaseKey
 * skips all of it. Each failure ends in a gui call that does not return, so the code after a check
 * may dereference its result.
 */
#include "updater/release_signature.h"

#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "server/server_text.h"
#include "texts/box_texts.h"
#include "updater/failure_texts.h"

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace updater {

namespace {

using Keys = std::expected<std::vector<signature::PublicKey>, std::string>;

// The release keys, read once from the setting's text (read again only if that text changes,
// as it does between tests). The build checked the setting, so an error here is not expected;
// it fails closed all the same.
Keys releaseKeys()
{
    // The lock covers the comparison, the parse and the copy made by the return, so a caller's
    // Keys stay valid when another thread replaces the cached pair. A parse error is cached like a
    // success.
    static std::mutex mutex;
    static std::optional<std::pair<std::string, Keys>> read;
    const std::string& text = config::get().releaseKey;
    const std::scoped_lock lock(mutex);
    if (!read || read->first != text)
        read.emplace(text, signature::parseReleaseKeys(text));
    return read->second;
}

} // namespace

void failSignature(const std::string& archive, std::string reason)
{
    gui::failWithReason(boxTexts::corruptedArchive(archive) + gui::contactLine(),
        signature::signatureName(archive), std::move(reason));
}

void verifyPublishedVersion(const std::string& body)
{
    const config::Settings& settings = config::get();
    if (settings.releaseKey.empty())
        return;
    const std::string name = signature::signatureName(settings.versionFile);
    // Must not return: keys, file and statement are dereferenced right after the checks that call
    // it.
    const auto refuse = [&](std::string reason) {
        gui::failWithReason(
            boxTexts::unverifiedVersion(settings.gameTitle) + gui::contactLine(), name, std::move(reason));
    };
    const Keys keys = releaseKeys();
    if (!keys)
        refuse("setting 'releaseKey' cannot be read: " + keys.error());

    http::Limits limits = http::textLimits();
    limits.maxBody = signature::signatureFileLimit;
    const auto file = http::get(config::serverAddress(settings, name), limits, gui::ending);
    // A cancelled request means the program is ending, so it closes without a box.
    if (!file && file.error().kind == http::FailureKind::Cancelled)
        gui::close();
    if (!file && file.error().kind == http::FailureKind::TooLarge)
        refuse(
            "the signature file is larger than " + std::to_string(signature::signatureFileLimit) + " bytes");
    if (!file)
        gui::fail(server::fetchFailureText(name, file.error()));

    const auto statement = signature::readSigned(*file, *keys);
    if (!statement)
        refuse(statement.error());
    // Whole seconds, rounded down: 12:00:00.9 counts as 12:00:00.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (const auto matches = signature::checkVersionFile(*statement, settings.versionFile, body, now);
        !matches)
        refuse(matches.error());
}

std::optional<signature::Statement> fetchSignature(
    const std::string& archive, const SignedRole& role, const http::Limits& limits)
{
    // Nothing here means only that releases are unsigned; a failed fetch or check does not come
    // back to the caller.
    if (config::get().releaseKey.empty())
        return std::nullopt;
    const Keys keys = releaseKeys();
    if (!keys)
        failSignature(archive, "setting 'releaseKey' cannot be read: " + keys.error());

    const std::string name = signature::signatureName(archive);
    // A signature file is a text of the server's: bounded in size and in time, never trickled.
    http::Limits bounded = limits;
    // The caller's other limits stay; the size and total time are replaced because they were
    // chosen for an archive, not a short text.
    bounded.maxBody = signature::signatureFileLimit;
    bounded.total = http::textLimits().total;
    bounded.lowSpeedBytes = 0;
    const auto file
        = http::get(config::serverAddress(config::get(), name), bounded, [] { return gui::ending(); });
    if (!file && file.error().kind == http::FailureKind::Cancelled)
        gui::close();
    if (!file && file.error().kind == http::FailureKind::TooLarge)
        failSignature(archive,
            "the signature file is larger than " + std::to_string(signature::signatureFileLimit) + " bytes");
    if (!file)
        gui::fail(downloadFailureText(name, file.error(), std::nullopt, gui::contactLine()));

    auto statement = signature::readSigned(*file, *keys);
    if (!statement)
        failSignature(archive, statement.error());
    // A valid signature alone is not enough: one made for another archive, kind or label must fail
    // here.
    if (const auto matches = signature::checkArchive(*statement, role.kind, archive, role.label); !matches)
        failSignature(archive, matches.error());
    return std::move(*statement);
}

} // namespace updater
