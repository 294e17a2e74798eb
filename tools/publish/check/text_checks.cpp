/*
 * Checks the settings and the text files of a release, and words each problem as players would
 * meet it, with a way to fix it. The texts arrive already read, as check::Text, so a check first
 * deals with an outcome other than Found and only then looks at the body. checkPublishedVersion
 * also returns the version, or nothing when no usable one is published, so that its caller can
 * build on it. The checks of the access list do not exclude one another, and one file can give
 * several findings.
 */
#include "check/text_checks.h"

#include "channel/access_list.h"
#include "config/schema.h"
#include "fs/files.h"
#include "support/text.h"
#include "texts/box_texts.h"
#include "version/version.h"

#include <cmath>

namespace publish::check {

using check::Finding;
using check::Outcome;

namespace {

// "lines 2, 5 and 7" (1-based).
std::string lineList(const std::vector<std::size_t>& numbers)
{
    // Callers test for an empty list first, since one would give just "lines ".
    std::string text = numbers.size() == 1 ? "line " : "lines ";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0)
            text += i + 1 == numbers.size() ? " and " : ", ";
        text += std::to_string(numbers[i]);
    }
    return text;
}

// A fetch that did not give the file, told the way players would meet it.
void unavailable(const check::Text& text, const std::string& file, const std::string& consequence,
    const std::string& fix, const std::string& code, check::Report& report)
{
    // `code` is a prefix: "version" becomes "version-missing" or "version-unreachable". Only a
    // missing file gets the caller's fix, because publishing again does not help when the file
    // cannot be read.
    if (text.outcome == Outcome::Missing)
        check::addFinding(report, {code + "-missing", file, "is missing: " + consequence, fix});
    else
        check::addFinding(report,
            {code + "-unreachable", file, "cannot be read (" + text.error + "): " + consequence,
                "check that the address is right and that the web server or folder lets it be read"});
}

} // namespace

// Makes arbitrary bytes printable on one line. It goes byte by byte, so a byte-order mark before
// 19 shows as "\xEF\xBB\xBF19", which makes an invisible mistake visible. The limit of 40 counts
// bytes of the input, not characters shown, and longer input ends in "...".
std::string excerpt(std::string_view text)
{
    std::string shown = "\"";
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        // Converted first because plain char may be signed: bytes from 0x80 up would then be
        // negative and give a wrong index into the hex digits.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            static constexpr char hex[] = "0123456789ABCDEF";
            // The high and low four bits each pick a digit: 0x1F gives 1 and 15, shown as \x1F.
            shown += std::string("\\x") + hex[c >> 4] + hex[c & 15];
        } else
            shown += static_cast<char>(c);
    }
    return shown + (text.size() > 40 ? "...\"" : "\"");
}

void checkSettings(const config::Settings& s, check::Report& report)
{
    // The warnings of the build, each with what players would see.
    const std::string incomplete = boxTexts::incompleteConfiguration(s.gameTitle);
    for (const config::SettingsWarning& warning : config::settingsWarnings(s)) {
        // Unsigned releases break nothing players see; the signatures are checked on their own.
        if (warning.advisory)
            continue;
        std::string what = warning.text;
        // Only the first line of the box text is quoted, to keep the problem on one line. If it
        // has no line break, find returns npos and substr keeps the whole text.
        if (warning.code == "settings-empty")
            what += " The updater shows \"" + incomplete.substr(0, incomplete.find('\n')) + "\" and ends.";
        std::string fix = "change " + warning.setting + " in the settings file";
        if (warning.code == "settings-empty" && warning.setting == "encKey")
            fix = "make encKey with 'kestrin-publish keygen'";
        check::addFinding(report, {warning.code, "settings", what, fix});
    }
}

std::optional<double> checkPublishedVersion(
    const check::Text& text, const std::string& file, check::Report& report)
{
    if (text.outcome != Outcome::Found) {
        unavailable(text, file,
            "the updater shows \"" + boxTexts::fetchFailed(file) + "\" at every start and ends",
            "publish a core with 'kestrin-publish core', which writes the version file", "version", report);
        return std::nullopt;
    }
    const auto value = version::parse(text.body);
    if (!value) {
        check::addFinding(report,
            {"version-invalid", file,
                "holds " + excerpt(text.body) + ", which is not one decimal number: the updater shows \""
                    + boxTexts::invalidRemoteVersion(file) + "\" and ends",
                "write only the version, such as 19 or 19.5 (no comma, no other text, no byte-order mark)"});
        return std::nullopt;
    }
    // The second test is needed for infinity and NaN: NaN <= 0 is false, so the first test alone
    // would let it through.
    if (*value <= 0 || !std::isfinite(*value)) {
        check::addFinding(report,
            {"version-zero", file,
                "publishes " + version::display(*value)
                    + ": 0 means that nothing is installed, so the updater never offers an install",
                "publish a core of version 1 or more"});
        return std::nullopt;
    }
    return value;
}

// `file` is what the findings name, while `setting` is used only in the fix, as the entry to empty
// when no message is wanted.
void checkMessage(
    const check::Text& text, const std::string& file, const std::string& setting, check::Report& report)
{
    if (text.outcome != Outcome::Found) {
        unavailable(text, file,
            "the updater shows \"" + boxTexts::fetchFailed(file) + "\" whenever it would show the message",
            "publish the file (a short text will do), or set " + setting + " to \"\" in the settings",
            "message", report);
        return;
    }
    if (!files::isUtf8(text.body))
        check::addFinding(report,
            {"message-utf8", file, "is not valid UTF-8 text: the updater refuses to show it",
                "save it as UTF-8"});
}

// `file` names the list in the findings; `copy` is the argument placed in the suggested commands.
void checkAccessList(
    const check::Text& text, const std::string& file, const std::string& copy, check::Report& report)
{
    const std::string rewrite = "rewrite it with 'kestrin-publish passwords " + copy + "'";
    if (text.outcome != Outcome::Found) {
        unavailable(text, file, "every authorization attempt shows a fetch failure and ends the updater",
            "create it with 'kestrin-publish passwords " + copy + " --add PASSWORD'", "passwords", report);
        return;
    }
    const std::string_view body = text.body;
    // There is no return after this or the findings below: the later checks work on bytes and need
    // no valid UTF-8, so one run shows all the problems together.
    if (!files::isUtf8(body))
        check::addFinding(report,
            {"passwords-utf8", file, "is not valid UTF-8 text: every authorization attempt shows an error",
                rewrite});
    if (body.starts_with(support::byteOrderMark))
        check::addFinding(report,
            {"passwords-bom", file,
                "starts with a byte-order mark, which becomes part of the first password, so that password never matches",
                rewrite + ", which leaves the mark out"});
    // For example, "one\ntwo\r\n" is a single line to the updater, so neither "one" nor "two"
    // matches.
    if (support::hasLoneLf(body))
        check::addFinding(report,
            {"passwords-lf", file,
                "has lines ending in a lone LF: the updater splits lines at CR LF only, so those lines run together and every password on them fails",
                rewrite + ", which ends every line with CR LF"});
    if (support::hasLoneCr(body))
        check::addFinding(report,
            {"passwords-cr", file,
                "has a lone CR: the updater splits lines at CR LF only, so the CR becomes part of a password that then never matches",
                rewrite + ", which ends every line with CR LF"});

    // Lines as an editor shows them, so that the line numbers match.
    const auto lines = support::editorLines(body);
    // Kept apart because the effects are opposite: a blank at the edge of a line shuts a password
    // out, while an empty line lets people in without one.
    std::vector<std::size_t> blanks;
    std::vector<std::size_t> empties;
    bool anyPassword = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Emptiness has to be tested first, since front() and back() are undefined on an empty
        // string.
        if (line.empty())
            empties.push_back(i + 1);
        else if (support::isBlank(line.front()) || support::isBlank(line.back()))
            blanks.push_back(i + 1);
        // The reset line is not a password. A line with blanks at its edges still counts as one,
        // although it is reported below.
        if (!line.empty() && line != accessList::resetLine)
            anyPassword = true;
    }
    if (!blanks.empty())
        check::addFinding(report,
            {"passwords-spaces", file,
                "has a space or tab at the start or end of " + lineList(blanks)
                    + ": the updater compares passwords exactly, so the password as typed fails",
                "take the blanks out: 'kestrin-publish passwords " + copy + " --remove \"OLD \" --add OLD'"});
    if (!empties.empty())
        check::addFinding(report,
            {"passwords-empty-line", file,
                "has an empty line (" + lineList(empties)
                    + "): anyone who leaves the password field empty is authorized",
                rewrite + ", which drops empty lines"});
    // The reset is looked up in the list as accessList::read gives it, not in the editor lines
    // above. It takes precedence: while it is there, a list without passwords is not noted
    // separately.
    if (accessList::holdsReset(accessList::read(body)))
        check::addNote(report,
            {"passwords-reset", file,
                "holds \"reset\": no authorization succeeds, and every player's token file is deleted at the updater's next start",
                "once players should authorize again: 'kestrin-publish passwords " + copy + " --unreset'"});
    else if (!anyPassword)
        check::addNote(report,
            {"passwords-none", file, "holds no password: nobody can authorize",
                "'kestrin-publish passwords " + copy + " --add PASSWORD'"});
}

} // namespace publish::check
