#pragma once

#include <string>
#include <string_view>

// Developer notifications posted to a Discord webhook.
namespace discord {

// The webhook messages: one embed each. Values Discord would refuse (blank, over 1,024
// characters) are made sendable.
// An authorization attempt; `result` is "Success" or "Failure".
std::string attemptMessage(std::string_view gameTitle, std::string_view channelName,
    std::string_view userName, std::string_view result);
// A token file that belongs to another computer, whose login is `computerLogin`.
std::string mismatchMessage(std::string_view gameTitle, std::string_view channelName,
    std::string_view tokenFile, std::string_view userName, std::string_view computerLogin);

// Whether a notification's second text is an attempt's result ("Success" or "Failure"); any
// other is the login of a token mismatch.
bool isAttemptResult(std::string_view text);

// Posts the message to the webhook; the outcome is ignored and never stops the caller.
void post(const std::string& webhookUrl, const std::string& message);

} // namespace discord
