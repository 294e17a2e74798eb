/*
 * Reads the installed version from the version file in the working directory and the published one
 * from the same file name on the server. Both pass through version::parse, so the two numbers
 * compare alike. The remote body is checked against its signature between download and parsing.
 */
#include "updater/versions.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "net/http.h"
#include "server/server_text.h"
#include "texts/box_texts.h"
#include "updater/release_signature.h"
#include "version/version.h"

namespace updater {

double getLocalVersion()
{
    const config::Settings& settings = config::get();
    const auto content = files::readAll(settings.versionFile);
    if (!content) {
        // A missing file gets its own advice about the folder; other read errors fall through to
        // the box with the system's detail.
        if (content.error().kind == files::ReadError::Missing)
            gui::fail("Local " + settings.versionFile
                + " information file cannot be found. Please make sure you are running the program in the same directory as the "
                + settings.versionFile
                + " file (most often, your game directory).\n\nIf you are running the program in the correct location and the error persists, please contact the "
                + settings.gameTitle + " developers.");
        gui::fail("Local " + settings.versionFile + " information file cannot be read.\n\n"
            + content.error().detail + "." + gui::contactLine());
    }
    const auto value = version::parse(*content);
    if (!value)
        gui::fail("Local " + settings.versionFile + " information file contains invalid contents."
            + gui::contactLine());
    return *value;
}

double getRemoteVersion()
{
    const config::Settings& settings = config::get();
    const auto body
        = http::get(config::serverAddress(settings, settings.versionFile), http::textLimits(), gui::ending);
    // Tested before the general failure, which would otherwise show an error box while the program
    // is ending.
    if (!body && body.error().kind == http::FailureKind::Cancelled)
        gui::close();
    if (!body)
        gui::fail(server::fetchFailureText(settings.versionFile, body.error()));
    // A signed release's version is taken only as the studio's key signed it, read or not.
    verifyPublishedVersion(*body);
    // Parsed after the check, so an unsigned body is refused as unverified even when it holds no
    // number.
    const auto value = version::parse(*body);
    if (!value)
        gui::fail(boxTexts::invalidRemoteVersion(settings.versionFile) + gui::contactLine());
    return *value;
}

} // namespace updater
