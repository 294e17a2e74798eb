#include "privateBuildChannel/notification.h"

#include "config/settings.h"
#include "notify/discord.h"

namespace privateBuildChannel {

void discordNotification(const std::string& userName, const std::string& outcome)
{
    const config::Settings& settings = config::get();
    if (settings.discordWebhookURL.empty())
        return;
    discord::post(settings.discordWebhookURL,
        discord::message(
            settings.gameTitle, settings.privateBuildChannelName, settings.tokenFile, userName, outcome));
}

} // namespace privateBuildChannel
