/*
 * Shows the private channel's message to a user for whom the channel is open. The two local tests
 * come before the fetch, so an unconfigured message or a closed channel costs no request and shows
 * no box.
 */
#include "privateBuildChannel/channel_message.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/text.h"
#include "gui/window.h"
#include "server/server_text.h"
#include "update/plan.h"

namespace privateBuildChannel {

void messages()
{
    const config::Settings& settings = config::get();
    if (settings.privateMessageFile.empty())
        return;
    if (!plan::channelOpen(settings.authMethod, files::exists(settings.tokenFile)))
        return;
    // A failed fetch has already shown its box, so it simply ends here, as an empty message does.
    const auto message = server::fetchText(settings.privateMessageFile, gui::mainWindow());
    if (message && !message->empty())
        gui::showBox(gui::BoxKind::Information, settings.privateBuildChannelName + " Build Channel Message",
            *message, gui::mainWindow());
}

} // namespace privateBuildChannel
