#include "privateBuildChannel/status.h"

#include "channel/access_list.h"
#include "channel/build_record.h"
#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/text.h"
#include "gui/window.h"
#include "privateBuildChannel/access.h"
#include "privateBuildChannel/channel_message.h"
#include "privateBuildChannel/notification.h"
#include "token/token_file.h"
#include "update/plan.h"

#include <tuple>

namespace privateBuildChannel {

namespace {

// The entries by the channel folder, for a channel open to this user.
void showEntriesByChannelFolder()
{
    gui::showChannelEntries(plan::byChannelFolder(channelInstalled()));
}

void deleteToken()
{
    // A token that cannot be deleted stays; the channel then opens again at the next start.
    std::ignore = files::removeFile(config::get().tokenFile);
}

// Reads the token file; a token that does not open counts as one of another login (no lines).
std::vector<std::string> tokenLines()
{
    const config::Settings& settings = config::get();
    const auto lines = tokenFile::read(settings.tokenFile, settings.encKey);
    if (lines)
        return *lines;
    switch (lines.error().kind) {
    case tokenFile::ReadError::Missing:
        gui::fail("Local " + settings.tokenFile + " file cannot be found." + gui::contactLine());
    case tokenFile::ReadError::Unreadable:
        gui::fail("Local " + settings.tokenFile + " file cannot be read: " + lines.error().detail + "."
            + gui::contactLine());
    case tokenFile::ReadError::BadKey:
        failConfiguration(gui::mainWindow());
    case tokenFile::ReadError::DoesNotOpen:
        break;
    }
    return {};
}

void checkPassword()
{
    const config::Settings& settings = config::get();
    bool tokenPresent = files::exists(settings.tokenFile);
    if (tokenPresent && accessList::holdsReset(fetchAccessList(gui::mainWindow()))) {
        messages();
        deleteToken();
        showResetWarning();
        tokenPresent = files::exists(settings.tokenFile); // a token that could not be deleted stays
    }
    if (!tokenPresent) {
        gui::setEntryEnabled(gui::Entry::Authorization, true);
        return;
    }

    const std::vector<std::string> lines = tokenLines();
    const std::string login = currentLogin(gui::mainWindow());
    // Decided by the test itself: a token of another login that could not be deleted opens nothing.
    if (tokenFile::loginMatches(lines, login)) {
        gui::setEntryEnabled(gui::Entry::Authorization, false);
        showEntriesByChannelFolder();
    } else {
        deleteToken();
        discordMismatchNotification(lines.empty() ? std::string() : lines.front(), login);
        const std::string& game = settings.gameTitle;
        const std::string& channel = settings.privateBuildChannelName;
        gui::showBox(gui::BoxKind::Warning, authorizationTitle(),
            "The local " + settings.tokenFile + " for the " + game + " " + channel
                + " build channel is not correct.\n\nYou will need to reauthorize this computer.",
            gui::mainWindow());
    }
}

} // namespace

void checkStatus()
{
    const std::string& mode = config::get().authMethod;
    if (mode == "none")
        showEntriesByChannelFolder();
    else if (mode == "password")
        checkPassword();
}

plan::ChannelEntries idleEntries()
{
    const config::Settings& settings = config::get();
    if (!plan::channelOpen(settings.authMethod, files::exists(settings.tokenFile)))
        return {};
    return plan::byChannelFolder(channelInstalled());
}

bool channelInstalled()
{
    return buildRecord::read(config::get().privateBuildChannelName).state == buildRecord::State::Installed;
}

} // namespace privateBuildChannel
