#include "privateBuildChannel/notification.h"

#include "config/settings.h"

namespace privateBuildChannel {

void discordNotification(const std::string& userName, discord::AttemptResult result)
{
    const config::Settings& settings = config::get();
    if (settings.discordWebhookURL.empty())
        return;
    discord::post(settings.discordWebhookURL,
        discord::attemptMessage(settings.gameTitle, settings.privateBuildChannelName, userName, result));
}

void discordMismatchNotification(const std::string& userName, const std::string& computerLogin)
{
    const config::Settings& settings = config::get();
    if (settings.discordWebhookURL.empty())
        return;
    discord::post(settings.discordWebhookURL,
        discord::mismatchMessage(settings.gameTitle, settings.privateBuildChannelName, settings.tokenFile,
            userName, computerLogin));
}

} // namespace privateBuildChannel
