/*
 * Shows the configured messages in a fixed order: the welcome text when nothing is installed,
 * otherwise the developers' message and then the private channel's. The welcome text comes
 * straight from the settings, while the other two are fetched from the server.
 */
#include "updater/messages.h"

#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/text.h"
#include "gui/window.h"
#include "privateBuildChannel/channel_message.h"
#include "server/server_text.h"
#include "updater/state.h"

namespace updater {

void displayMessages()
{
    const config::Settings& settings = config::get();
    const std::string& title = settings.gameTitle;
    // Local version 0 stands for no installation.
    const bool installed = localVersion() != 0;

    if (!installed && !settings.installMessage.empty())
        gui::showBox(gui::BoxKind::Information, "Welcome to " + title + "!", settings.installMessage,
            gui::mainWindow());

    if (installed && !settings.messageFile.empty()) {
        const auto message = server::fetchText(settings.messageFile, gui::mainWindow());
        if (message && !message->empty())
            gui::showBox(gui::BoxKind::Information, "A Message from the " + title + " Developers", *message,
                gui::mainWindow());
    }

    if (installed && !settings.privateMessageFile.empty())
        privateBuildChannel::messages();

    // Depends on the settings alone, not on what was shown: with only messageFile set and nothing
    // installed, no box appears but the entry is still enabled.
    if (!settings.installMessage.empty() || !settings.messageFile.empty()
        || !settings.privateMessageFile.empty())
        gui::setEntryEnabled(gui::Entry::DisplayMessages, true);
}

} // namespace updater
