#include "privateBuildChannel/channel_message.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/text.h"
#include "gui/window.h"
#include "update/plan.h"
#include "updater/server_text.h"

namespace privateBuildChannel {

void messages()
{
    const config::Settings& settings = config::get();
    if (settings.privateMessageFile.empty())
        return;
    if (!plan::channelOpen(settings.authMethod, files::exists(settings.tokenFile)))
        return;
    const auto message = updater::fetchServerText(settings.privateMessageFile, gui::mainWindow());
    if (message && !message->isEmpty())
        gui::showBox(gui::BoxKind::Information,
            gui::fromUtf8(settings.privateBuildChannelName) + QStringLiteral(" Build Channel Message"),
            *message, gui::mainWindow());
}

} // namespace privateBuildChannel
