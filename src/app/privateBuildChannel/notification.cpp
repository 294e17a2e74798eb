#include "privateBuildChannel/notification.h"

#include "config/settings.h"
#include "notify/discord.h"

namespace privateBuildChannel {

void discordNotification(const std::string& userName, const std::string& outcome)
{
    const config::Settings& settings = config::get();
    if (settings.discordWebhookURL.empty())
        return;
    // A login that reads "Success" or "Failure" is reported in the attempt's form, as always.
    discord::post(settings.discordWebhookURL,
        discord::isAttemptResult(outcome)
            ? discord::attemptMessage(settings.gameTitle, settings.privateBuildChannelName, userName, outcome)
            : discord::mismatchMessage(
                settings.gameTitle, settings.privateBuildChannelName, settings.tokenFile, userName, outcome));
}

} // namespace privateBuildChannel
