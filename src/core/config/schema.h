#pragma once

#include "config/settings.h"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The rules of a deployment's settings, in one place: the build, kestrin-publish, the program
// and the tests all read them from here.
namespace config {

// When a setting must hold a value, by the channel mode (authMethod).
enum class Required {
    Always,
    WithChannel,  // authMethod is not empty
    WithPassword, // authMethod is "password"
    Never,
};

// One setting: its key in the settings file, its place in the record, the value a file
// without that key gives it, and when it must not be empty.
struct Setting {
    std::string_view name;
    std::string Settings::*field;
    std::string_view fallback;
    Required required;
};

// The twenty settings, in the record's order.
std::span<const Setting> schema();

// The record of a settings file without keys, or of a build without a settings file.
Settings defaults();

// Whether `setting` must hold a value under the channel mode `authMethod`.
bool isRequired(const Setting& setting, std::string_view authMethod);

// Reads a settings file strictly: one JSON object (no comments, no trailing commas, no key
// twice), only the twenty setting names as keys, string values without NUL characters,
// absent keys taking their defaults, a usable encKey for a password channel, and a releaseKey
// that is empty or holds one or two public keys. Each error names the file, the line and column
// where they can be told, and the key; an unknown key also names the setting it most likely
// meant, and a trailing comma is called one, at the comma.
std::expected<Settings, std::string> readSettingsFile(const std::filesystem::path& file);

// The same for text already read; `fileName` only names the file in errors.
std::expected<Settings, std::string> parseSettingsFile(std::string_view text, const std::string& fileName);

// Something that builds but cannot work.
struct SettingsWarning {
    std::string code;    // "settings-empty", "settings-auth-method", "settings-url-scheme",
                         // "settings-url-slash", "settings-same-name"
    std::string setting; // the setting at fault
    std::string text;    // what is wrong and what the program will do, in one line
    // The setup works, and the warning is about its safety: "settings-unsigned", releases that
    // are not signed. The build tells it; kestrin-publish, which cares for signing itself, not.
    bool advisory = false;
};

// One warning per setting at fault: a required setting left empty, an authMethod other than
// "", "none" and "password", a urlPath that is not http(s) or ends with "/", and a version file
// or archive name in use that an earlier one of them already gives (the channel's archives count
// while authMethod is not empty).
std::vector<SettingsWarning> settingsWarnings(const Settings& settings);

} // namespace config
