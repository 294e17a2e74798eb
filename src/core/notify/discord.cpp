#include "notify/discord.h"

#include "net/http.h"
#include "version/program.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <tuple>

namespace discord {
namespace {

using Json = nlohmann::ordered_json;

// Discord's limits, in characters (code points).
constexpr std::size_t maxFieldValue = 1024;
constexpr std::size_t maxDescription = 4096;
constexpr std::size_t maxEmbed = 6000;

constexpr std::string_view ellipsis = "\u2026";
constexpr std::string_view blankPlaceholder = "(empty)";

// White space that Discord trims from a field value (the Unicode white space characters).
constexpr std::array<std::string_view, 29> whiteSpace = {
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\x1c",
    "\x1d",
    "\x1e",
    "\x1f",
    " ",
    "\u0085",
    "\u00a0",
    "\u1680",
    "\u2000",
    "\u2001",
    "\u2002",
    "\u2003",
    "\u2004",
    "\u2005",
    "\u2006",
    "\u2007",
    "\u2008",
    "\u2009",
    "\u200a",
    "\u2028",
    "\u2029",
    "\u202f",
    "\u205f",
    "\u3000",
};

// Any text as valid UTF-8: ill-formed sequences become U+FFFD.
std::string wellFormed(std::string_view text)
{
    const std::string literal
        = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(literal).get<std::string>();
}

bool isContinuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::size_t codePoints(std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !isContinuation(c); }));
}

// The first `count` code points of well-formed text.
std::string_view firstCodePoints(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        if (!isContinuation(text[end]) && seen++ == count) {
            break;
        }
    }
    return text.substr(0, end);
}

bool isBlank(std::string_view text)
{
    while (!text.empty()) {
        const auto space
            = std::ranges::find_if(whiteSpace, [text](std::string_view s) { return text.starts_with(s); });
        if (space == whiteSpace.end()) {
            return false;
        }
        text.remove_prefix(space->size());
    }
    return true;
}

// Cuts well-formed text to at most `limit` code points, marking the cut with an ellipsis.
std::string shortened(std::string text, std::size_t limit)
{
    if (codePoints(text) <= limit) {
        return text;
    }
    return std::string(firstCodePoints(text, limit > 0 ? limit - 1 : 0)).append(ellipsis);
}

// A field value Discord accepts: never blank, at most 1,024 characters.
std::string sendable(std::string_view value)
{
    std::string text = wellFormed(value);
    if (isBlank(text)) {
        return std::string(blankPlaceholder);
    }
    return shortened(std::move(text), maxFieldValue);
}

struct Field {
    std::string name;
    std::string value;
    bool notInline;
};

// The one embed of every notification: its description, and the fields in this order: game,
// channel, user, and the last (the attempt's result or the computer's login).
std::string embedMessage(std::string description, std::string_view gameTitle, std::string_view channelName,
    std::string_view userName, std::string_view lastName, std::string_view lastValue)
{
    const std::string title = "Updater Notification";
    const std::string footer(program::poweredBy);
    description = shortened(std::move(description), maxDescription);

    std::array<Field, 4> fields = {{
        {"Game Title:", sendable(gameTitle), false},
        {"Channel:", sendable(channelName), false},
        {"User:", sendable(userName), true},
        {std::string(lastName), sendable(lastValue), true},
    }};

    // The whole embed must stay within Discord's total; the user name gives way first.
    std::size_t total = codePoints(title) + codePoints(description) + codePoints(footer);
    for (const Field& field : fields) {
        total += codePoints(field.name) + codePoints(field.value);
    }
    for (const std::size_t index : {2, 3, 1, 0}) {
        if (total <= maxEmbed) {
            break;
        }
        std::string& value = fields[index].value;
        const std::size_t length = codePoints(value);
        const std::size_t excess = total - maxEmbed;
        value = shortened(std::move(value), length > excess ? std::max<std::size_t>(length - excess, 1) : 1);
        total = total - length + codePoints(value);
    }

    Json embedFields = Json::array();
    for (const Field& field : fields) {
        Json entry = {{"name", field.name}, {"value", field.value}};
        if (field.notInline) {
            entry["inline"] = false;
        }
        embedFields.push_back(std::move(entry));
    }
    const Json embed = {
        {"title", title},
        {"description", description},
        {"fields", std::move(embedFields)},
        {"footer", {{"text", footer}}},
    };
    const Json body = {{"embeds", Json::array({embed})}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string attemptMessage(
    std::string_view gameTitle, std::string_view channelName, std::string_view userName, AttemptResult result)
{
    return embedMessage("User has attempted to authorize their computer for:", gameTitle, channelName,
        userName, "Result:", result == AttemptResult::Success ? "Success" : "Failure");
}

std::string mismatchMessage(std::string_view gameTitle, std::string_view channelName,
    std::string_view tokenFile, std::string_view userName, std::string_view computerLogin)
{
    return embedMessage(
        "User has attempted to use a " + wellFormed(tokenFile) + " that does not match their computer.",
        gameTitle, channelName, userName, "Computer Login:", computerLogin);
}

void post(const std::string& webhookUrl, const std::string& message)
{
    // The delivery's outcome is never reported: the caller goes on either way.
    std::ignore = http::postJson(webhookUrl, message, http::notifyLimits());
}

} // namespace discord
