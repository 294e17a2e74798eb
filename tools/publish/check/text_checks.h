#pragma once

#include "check/report.h"
#include "check/source.h"
#include "config/settings.h"

#include <optional>
#include <string>

// Checks of the release folder's text files and of the settings, as the updater reads them.
namespace publish::check {

// Settings that break every build made from them: a required one empty, urlPath ending in "/".
void checkSettings(const config::Settings& settings, check::Report& report);

// The published version, or nothing when the version file cannot be used.
std::optional<double> checkPublishedVersion(
    const check::Text& text, const std::string& file, check::Report& report);

// A developer message or channel message: present and valid UTF-8. `setting` names the
// setting to empty when the message is not wanted.
void checkMessage(
    const check::Text& text, const std::string& file, const std::string& setting, check::Report& report);

// The access list: present, UTF-8, CR LF lines, no byte-order mark, no blanks at the ends of
// a line, no empty line; a note when it holds "reset" or no password. `copy` names the
// developers' copy of the list in the fixes.
void checkAccessList(
    const check::Text& text, const std::string& file, const std::string& copy, check::Report& report);

// A few bytes of a text in one printable line, for a finding: "19,5", "<!doctype html>...".
std::string excerpt(std::string_view text);

} // namespace publish::check
