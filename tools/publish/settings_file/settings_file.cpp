/*
 * Reads deployment settings from JSON into a config::Settings and checks them. read loads the text
 * and hands it to parse, which starts from defaults() and overwrites one member for each key,
 * found through a table that pairs names with member pointers. The first problem ends the parse,
 * so a caller gets either a complete record or a message, never a half-filled record.
 */
#include "settings_file/settings_file.h"

#include "fs/files.h"
#include "token/fernet.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace settingsFile {

namespace {

using Field = std::pair<std::string_view, std::string config::Settings::*>;

// The nineteen settings in the record's order.
constexpr std::array<Field, 19> fields{{
    {"gameTitle", &config::Settings::gameTitle},
    {"urlPath", &config::Settings::urlPath},
    {"versionFile", &config::Settings::versionFile},
    {"coreArchive", &config::Settings::coreArchive},
    {"patchArchive", &config::Settings::patchArchive},
    {"gameURL", &config::Settings::gameURL},
    {"changelogURL", &config::Settings::changelogURL},
    {"iconPath", &config::Settings::iconPath},
    {"installMessage", &config::Settings::installMessage},
    {"messageFile", &config::Settings::messageFile},
    {"authMethod", &config::Settings::authMethod},
    {"privateBuildChannelName", &config::Settings::privateBuildChannelName},
    {"privateCoreArchive", &config::Settings::privateCoreArchive},
    {"privatePatchArchive", &config::Settings::privatePatchArchive},
    {"privateMessageFile", &config::Settings::privateMessageFile},
    {"passwordFile", &config::Settings::passwordFile},
    {"tokenFile", &config::Settings::tokenFile},
    {"encKey", &config::Settings::encKey},
    {"discordWebhookURL", &config::Settings::discordWebhookURL},
}};

// The JSON type names the build uses in its messages.
std::string typeName(const nlohmann::json& value)
{
    // Signed, unsigned and floating-point numbers are separate types in the library; the default
    // case gives them one name.
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "NULL";
    case nlohmann::json::value_t::object:
        return "OBJECT";
    case nlohmann::json::value_t::array:
        return "ARRAY";
    case nlohmann::json::value_t::string:
        return "STRING";
    case nlohmann::json::value_t::boolean:
        return "BOOLEAN";
    default:
        return "NUMBER";
    }
}

// The build's rule: 44 characters of URL-safe Base64 whose last symbol carries no stray bits,
// decoding to exactly 32 bytes, which is what the updater's strict key parser accepts.
bool isUsableKey(const std::string& key)
{
    // Only whether a key comes out matters here; the decoded key itself is dropped.
    return fernet::parseKey(key).has_value();
}

} // namespace

config::Settings defaults()
{
    // Members not assigned below, such as urlPath and encKey, keep the value that config::Settings
    // itself starts with.
    config::Settings settings;
    settings.gameTitle = "Tarrowind";
    settings.versionFile = "version";
    settings.coreArchive = "core-lnx.zip";
    settings.patchArchive = "patch.zip";
    settings.iconPath = "tarrowindiconstack.ico";
    settings.messageFile = "message";
    settings.authMethod = "password";
    settings.privateBuildChannelName = "Private";
    settings.privateCoreArchive = "private-core-lnx.zip";
    settings.privatePatchArchive = "private-patch.zip";
    settings.privateMessageFile = "privateMessage";
    settings.passwordFile = "passwords";
    settings.tokenFile = "authtoken";
    return settings;
}

std::expected<config::Settings, std::string> parse(std::string_view text, const std::string& fileName)
{
    const std::string where = "Kestrin settings file '" + fileName + "'";
    // Comments are allowed, as the build's JSON reader allows them.
    const auto document = nlohmann::json::parse(text, nullptr, false, true);
    // The `false` passed to the parser turns exceptions off, so a syntax error arrives as a
    // discarded document and has to be tested before anything else is asked of it.
    if (document.is_discarded())
        return std::unexpected(where + " is not valid JSON.");
    if (!document.is_object())
        return std::unexpected(where + " must hold one JSON object, not " + typeName(document) + ".");

    // A key absent from the file keeps its default, but a key present with an empty string
    // replaces the default with that empty string.
    config::Settings settings = defaults();
    // The library keeps object keys sorted, so when several keys are wrong the one reported comes
    // first by name, not by place in the file.
    for (const auto& [key, value] : document.items()) {
        // Names must match exactly, case included. Refusing the rest keeps a misspelt key from
        // silently leaving a default in force.
        const auto field = std::ranges::find(fields, std::string_view(key), &Field::first);
        if (field == fields.end())
            return std::unexpected(where + ": unknown key '" + key + "'.");
        if (!value.is_string())
            return std::unexpected(
                where + ": the value of key '" + key + "' must be a string, not " + typeName(value) + ".");
        // The table holds a pointer to member, so this one assignment serves each setting; a new
        // setting needs a row in `fields` to be accepted.
        settings.*(field->second) = value.get<std::string>();
    }

    // This waits until the loop is done because it depends on two keys, and either may come from
    // the file or from the defaults. An empty encKey passes, and under another authMethod the key
    // is not examined.
    if (settings.authMethod == "password" && !settings.encKey.empty() && !isUsableKey(settings.encKey))
        return std::unexpected(where
            + ": key 'encKey' is not the URL-safe Base64 form of exactly 32 bytes (44 characters ending"
              " in '='). Generate one with 'kestrin-publish keygen'.");
    return settings;
}

std::expected<config::Settings, std::string> read(const std::filesystem::path& file)
{
    const auto text = files::readAll(file);
    if (!text)
        return std::unexpected(
            "Kestrin settings file '" + file.string() + "' does not exist or is not a file.");
    // The path is passed on only to word the errors; parse does not open it.
    return parse(*text, file.string());
}

} // namespace settingsFile
