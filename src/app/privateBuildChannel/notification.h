#pragma once

#include "notify/discord.h"

#include <string>

// The developers' webhook notifications. Nothing is sent when no webhook is configured;
// delivery is never reported.
namespace privateBuildChannel {

// An authorization attempt by `userName`, and how it ended.
void discordNotification(const std::string& userName, discord::AttemptResult result);

// A token file of `userName` that belongs to another login than this computer's `computerLogin`.
void discordMismatchNotification(const std::string& userName, const std::string& computerLogin);

} // namespace privateBuildChannel
