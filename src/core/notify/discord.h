#pragma once

#include <string>
#include <string_view>

// Developer notifications posted to a Discord webhook.
namespace discord {

// How an authorization attempt ended, sent as "Success" or "Failure".
enum class AttemptResult { Success, Failure };

// The webhook messages: one embed each. Values Discord would refuse (blank, over 1,024
// characters) are made sendable.
// An authorization attempt.
std::string attemptMessage(std::string_view gameTitle, std::string_view channelName,
    std::string_view userName, AttemptResult result);
// A token file that belongs to another computer, whose login is `computerLogin`.
std::string mismatchMessage(std::string_view gameTitle, std::string_view channelName,
    std::string_view tokenFile, std::string_view userName, std::string_view computerLogin);

// Posts the message to the webhook; the outcome is ignored and never stops the caller.
void post(const std::string& webhookUrl, const std::string& message);

} // namespace discord
