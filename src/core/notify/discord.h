#pragma once

#include <string>
#include <string_view>

// Developer notifications posted to a Discord webhook.
namespace discord {

// The webhook message for a notification: one embed; the form is chosen by `outcome` alone
// ("Success"/"Failure" for an authorization attempt, anything else is a login name of a
// token mismatch). Values Discord would refuse (blank, over 1,024 characters) are made sendable.
std::string message(std::string_view gameTitle, std::string_view channelName, std::string_view tokenFile,
    std::string_view userName, std::string_view outcome);

// Posts the message to the webhook; the outcome is ignored and never stops the caller.
void post(const std::string& webhookUrl, const std::string& message);

} // namespace discord
