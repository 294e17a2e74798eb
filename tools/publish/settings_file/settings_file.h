#pragma once

#include "config/settings.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The deployment settings JSON, read at run time by the rules the build applies to it
// (cmake/KestrinSettings.cmake): one object, only the nineteen setting names as keys, string
// values, absent keys taking their defaults, and a usable encKey for a password channel.
namespace settingsFile {

// The values of a build made without a settings file.
config::Settings defaults();

// Reads and checks a settings file; the error names the file and, where there is one, the key.
std::expected<config::Settings, std::string> read(const std::filesystem::path& file);

// The same for text already read; `fileName` only names the file in errors.
std::expected<config::Settings, std::string> parse(std::string_view text, const std::string& fileName);

} // namespace settingsFile
