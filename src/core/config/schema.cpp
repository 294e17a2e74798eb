#include "config/schema.h"

#include "fs/files.h"
#include "signature/keys.h"
#include "token/fernet.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <vector>

namespace config {

namespace {

using S = Settings;

constexpr std::array<Setting, 20> settings{{
    {"gameTitle", &S::gameTitle, "Tarrowind", Required::Always},
    {"urlPath", &S::urlPath, "", Required::Always},
    {"versionFile", &S::versionFile, "version", Required::Always},
    {"coreArchive", &S::coreArchive, "core-lnx.zip", Required::Always},
    {"patchArchive", &S::patchArchive, "patch.zip", Required::Always},
    {"gameURL", &S::gameURL, "", Required::Never},
    {"changelogURL", &S::changelogURL, "", Required::Never},
    {"iconPath", &S::iconPath, "tarrowindiconstack.ico", Required::Never},
    {"installMessage", &S::installMessage, "", Required::Never},
    {"messageFile", &S::messageFile, "message", Required::Never},
    {"authMethod", &S::authMethod, "password", Required::Never},
    {"privateBuildChannelName", &S::privateBuildChannelName, "Private", Required::WithChannel},
    {"privateCoreArchive", &S::privateCoreArchive, "private-core-lnx.zip", Required::WithChannel},
    {"privatePatchArchive", &S::privatePatchArchive, "private-patch.zip", Required::WithChannel},
    {"privateMessageFile", &S::privateMessageFile, "privateMessage", Required::Never},
    {"passwordFile", &S::passwordFile, "passwords", Required::WithPassword},
    {"tokenFile", &S::tokenFile, "authtoken", Required::WithPassword},
    {"encKey", &S::encKey, "", Required::WithPassword},
    {"discordWebhookURL", &S::discordWebhookURL, "", Required::Never},
    {"releaseKey", &S::releaseKey, "", Required::Never},
}};

// The JSON type names the messages use.
std::string typeName(const nlohmann::json& value)
{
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

// "line L, column C" of a byte offset (0-based) in the text; columns count bytes from 1.
std::string position(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Where the `nth` (from 1) occurrence of a key written without escapes stands, as ", line L,
// column C"; empty when it cannot be found that way.
std::string whereKey(std::string_view text, const std::string& key, int nth = 1)
{
    const std::string quoted = "\"" + key + "\"";
    std::size_t at = std::string_view::npos;
    for (std::size_t from = 0; nth > 0; --nth, from = at + 1) {
        at = text.find(quoted, from);
        if (at == std::string_view::npos)
            return {};
    }
    return ", " + position(text, at);
}

const Setting* find(std::string_view name)
{
    const auto found = std::ranges::find(settings, name, &Setting::name);
    return found == settings.end() ? nullptr : &*found;
}

// Edits (a letter inserted, removed, replaced, or two neighbours swapped) that turn `a` into `b`,
// letters compared without their case.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    const auto same = [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); };
    // Three rows of the table: two rows back (for a swap), the last one, and this one.
    std::vector<std::size_t> older(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            row[j]
                = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                row[j] = std::min(row[j], older[j - 2] + 1);
        }
        std::swap(older, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

// The setting name an unknown key most likely meant: the nearest one, when at most two edits
// away (three for keys of twelve letters or more); the earlier in the schema on a tie.
const Setting* nearest(std::string_view key)
{
    const std::size_t allowed = key.size() >= 12 ? 3 : 2;
    const Setting* best = nullptr;
    std::size_t bestDistance = allowed + 1;
    for (const Setting& setting : settings) {
        if (const std::size_t distance = editDistance(key, setting.name); distance < bestDistance) {
            best = &setting;
            bestDistance = distance;
        }
    }
    return best;
}

// The text of an unknown key's error: the key, and the setting name it most likely meant.
std::string unknownKey(const std::string& key)
{
    const Setting* meant = nearest(key);
    return "unknown key '" + key + "'"
        + (meant ? "; did you mean '" + std::string(meant->name) + "'?" : std::string("."));
}

// The offset of the comma before the '}' or ']' at `offset`, when only white space stands between
// them: a trailing comma, which strict JSON refuses.
std::optional<std::size_t> trailingComma(std::string_view text, std::size_t offset)
{
    if (offset >= text.size() || (text[offset] != '}' && text[offset] != ']'))
        return std::nullopt;
    const std::size_t before = text.substr(0, offset).find_last_not_of(" \t\r\n");
    if (before == std::string_view::npos || text[before] != ',')
        return std::nullopt;
    return before;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::ranges::equal(text.substr(0, prefix.size()), prefix,
            [](unsigned char a, unsigned char b) { return std::tolower(a) == b; });
}

std::string requirement(const Setting& setting)
{
    switch (setting.required) {
    case Required::WithChannel:
        return "which an authMethod that is not empty requires";
    case Required::WithPassword:
        return "which authMethod \"password\" requires";
    case Required::Always:
    case Required::Never:
        break;
    }
    return "which every build requires";
}

// What goes wrong when `later` names the same file as `earlier` (both among the version file
// and the four archives, in the record's order): the role table takes the first setting a name
// equals.
std::string sameNameConsequence(std::string_view earlier, std::string_view later)
{
    if (earlier == "versionFile")
        return "the archive is downloaded over the game folder's version file.";
    if (later == "patchArchive")
        return "the patch archive is taken for the core archive.";
    if (earlier == "privateCoreArchive")
        return "the private patch installs the private core again.";
    return "the private archive is taken for the " + std::string(earlier == "coreArchive" ? "core" : "patch")
        + " archive and unpacked into the game folder, not the channel folder.";
}

} // namespace

std::span<const Setting> schema()
{
    return settings;
}

Settings defaults()
{
    Settings record;
    for (const Setting& setting : settings)
        record.*setting.field = std::string(setting.fallback);
    return record;
}

bool isRequired(const Setting& setting, std::string_view authMethod)
{
    switch (setting.required) {
    case Required::Always:
        return true;
    case Required::WithChannel:
        return !authMethod.empty();
    case Required::WithPassword:
        return authMethod == "password";
    case Required::Never:
        break;
    }
    return false;
}

std::expected<Settings, std::string> parseSettingsFile(std::string_view text, const std::string& fileName)
{
    const std::string where = "Kestrin settings file '" + fileName + "'";
    // Keys of the top-level object seen so far, and the first one written twice.
    std::set<std::string> seen;
    std::string twice;
    const nlohmann::json::parser_callback_t noteKeys
        = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
              if (event == nlohmann::json::parse_event_t::key && depth == 1 && twice.empty()
                  && !seen.insert(parsed.get<std::string>()).second)
                  twice = parsed.get<std::string>();
              return true;
          };
    nlohmann::json document;
    try {
        // Strict: no comments (nor, in this version of the library, trailing commas).
        document = nlohmann::json::parse(text, noteKeys, true, false);
    } catch (const nlohmann::json::parse_error& error) {
        std::string detail = error.what();
        // The library's own "parse error at line L, column C: " is replaced by ours.
        if (const auto colon = detail.find(": "); colon != std::string::npos)
            detail = detail.substr(colon + 2);
        const std::size_t offset = error.byte > 0 ? error.byte - 1 : 0;
        if (const auto comma = trailingComma(text, offset))
            return std::unexpected(where + ", " + position(text, *comma)
                + ": not valid JSON: a trailing comma before '" + text[offset] + "'; remove the comma.");
        return std::unexpected(where + ", " + position(text, offset) + ": not valid JSON: " + detail);
    }
    if (!document.is_object())
        return std::unexpected(where + " must hold one JSON object, not " + typeName(document) + ".");
    if (!twice.empty())
        return std::unexpected(
            where + whereKey(text, twice, 2) + ": key '" + twice + "' appears twice; keep one of them.");

    Settings record = defaults();
    for (const auto& [key, value] : document.items()) {
        const Setting* setting = find(key);
        if (!setting)
            return std::unexpected(where + whereKey(text, key) + ": " + unknownKey(key));
        if (!value.is_string())
            return std::unexpected(where + whereKey(text, key) + ": the value of key '" + key
                + "' must be a string, not " + typeName(value) + ".");
        std::string content = value.get<std::string>();
        if (content.find('\0') != std::string::npos)
            return std::unexpected(where + whereKey(text, key) + ": the value of key '" + key
                + "' holds a NUL character (\\u0000), which no setting can carry.");
        record.*setting->field = std::move(content);
    }

    if (record.authMethod == "password" && !record.encKey.empty() && !fernet::parseKey(record.encKey))
        return std::unexpected(where + whereKey(text, "encKey")
            + ": key 'encKey' is not the URL-safe Base64 form of exactly 32 bytes (44 characters ending in '='). Generate one with 'kestrin-publish keygen'.");
    // Checked whatever the channel mode: a key that cannot be read would refuse every release.
    if (const auto keys = signature::parseReleaseKeys(record.releaseKey); !keys)
        return std::unexpected(where + whereKey(text, "releaseKey")
            + ": key 'releaseKey' is not one public key, or two separated by a space: " + keys.error()
            + ". 'kestrin-publish keygen --release FILE' makes a signing key and prints its public key.");
    return record;
}

std::expected<Settings, std::string> readSettingsFile(const std::filesystem::path& file)
{
    const auto text = files::readAll(file);
    if (!text)
        return std::unexpected(
            "Kestrin settings file '" + file.string() + "' does not exist or is not a file.");
    return parseSettingsFile(*text, file.string());
}

std::vector<SettingsWarning> settingsWarnings(const Settings& record)
{
    std::vector<SettingsWarning> warnings;
    for (const Setting& setting : settings) {
        if (isRequired(setting, record.authMethod) && (record.*setting.field).empty())
            warnings.push_back({"settings-empty", std::string(setting.name),
                "setting '" + std::string(setting.name) + "' is empty, " + requirement(setting)
                    + ": the program will only report that its configuration is incomplete."});
    }
    const std::string& method = record.authMethod;
    if (!method.empty() && method != "none" && method != "password")
        warnings.push_back({"settings-auth-method", "authMethod",
            "setting 'authMethod' is \"" + method
                + "\", neither \"\", \"none\" nor \"password\": the channel menu will never enable an entry."});
    const std::string& url = record.urlPath;
    if (!url.empty() && !startsWithIgnoringCase(url, "http://") && !startsWithIgnoringCase(url, "https://"))
        warnings.push_back({"settings-url-scheme", "urlPath",
            "setting 'urlPath' is \"" + url
                + "\", not an http:// or https:// address: the program fetches nothing from it."});
    if (url.ends_with('/'))
        warnings.push_back({"settings-url-slash", "urlPath",
            "setting 'urlPath' ends with \"/\": every file is fetched from \"" + url
                + "/name\", with two slashes."});

    // The files the program downloads into the game folder, and the version file there: each
    // name in use may stand for one of them only.
    std::vector<const Setting*> named;
    for (const std::string_view name :
        {"versionFile", "coreArchive", "patchArchive", "privateCoreArchive", "privatePatchArchive"}) {
        const Setting* setting = find(name);
        const std::string& value = record.*setting->field;
        if (value.empty() || !isRequired(*setting, method))
            continue;
        const auto same = std::ranges::find_if(
            named, [&](const Setting* earlier) { return record.*earlier->field == value; });
        if (same != named.end())
            warnings.push_back({"settings-same-name", std::string(name),
                "setting '" + std::string(name) + "' names the same file as '" + std::string((*same)->name)
                    + "' (\"" + value + "\"): " + sameNameConsequence((*same)->name, name)});
        else
            named.push_back(setting);
    }

    // A build that works but installs whatever the server offers.
    if (record.releaseKey.empty())
        warnings.push_back({"settings-unsigned", "releaseKey",
            "setting 'releaseKey' is empty: releases are not signed, and the program installs any archive the server offers. 'kestrin-publish keygen --release FILE' makes a signing key and prints the key to put here.",
            true});
    return warnings;
}

} // namespace config
