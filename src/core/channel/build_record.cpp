/*
 * Keeps the record of what is installed in the channel folder as a small line-based text, and
 * judges whether a new archive is older than what it names. The lines have a fixed order: header,
 * state, core with an optional time, then an optional patch with its own. Parsing accepts nothing
 * beyond that order, and a folder whose record does not parse is reported as Unknown, not as
 * Absent. Writing replaces the file through files::replaceDurably.
 */
#include "channel/build_record.h"

#include <vector>

namespace buildRecord {

namespace {

constexpr std::string_view firstLine = "kestrin-channel-record 1";
constexpr std::size_t recordLimit = 64 * 1024;

constexpr std::string_view complete = "complete";
constexpr std::string_view inProgress = "in progress";

// The lines of `text`, each ended by LF; nothing when the last one is not.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text)
{
    // The views point into the caller's text, which must outlive them; parse copies what it keeps
    // into strings.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A last line without LF marks a text that was cut short, so the whole of it is refused.
        if (end == std::string_view::npos)
            return std::nullopt;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The value of `line` when it is "name: value".
std::optional<std::string_view> valueOf(std::string_view line, std::string_view name)
{
    // With name "core", "core: a.zip" gives "a.zip", while "core-signed: ..." fails because "-s"
    // follows the name. That keeps the two kinds of line apart.
    if (!line.starts_with(name) || line.substr(name.size(), 2) != ": ")
        return std::nullopt;
    return line.substr(name.size() + 2);
}

// Reads "NAME: archive" and an optional "NAME-signed: time" at `at`, moving past them.
std::optional<Installed> installedAt(
    const std::vector<std::string_view>& lines, std::size_t& at, std::string_view name)
{
    if (at >= lines.size())
        return std::nullopt;
    const auto archive = valueOf(lines[at], name);
    if (!archive || archive->empty())
        return std::nullopt;
    Installed installed{std::string(*archive), std::nullopt};
    ++at;
    if (at < lines.size()) {
        if (const auto time = valueOf(lines[at], std::string(name) + "-signed")) {
            // An unreadable time refuses the record; dropping it would make the archive look
            // unsigned and weaken the comparison in rollBack.
            installed.signedAt = signature::parseTime(*time);
            if (!installed.signedAt)
                return std::nullopt;
            ++at;
        }
    }
    return installed;
}

std::string installedText(const Installed& installed, const std::string& name)
{
    std::string text = name + ": " + installed.archive + "\n";
    if (installed.signedAt)
        text += name + "-signed: " + signature::timeText(*installed.signedAt) + "\n";
    return text;
}

// Whether a statement signed at `signedAt` is older than one signed at `than`.
bool older(const std::optional<signature::Time>& signedAt, const std::optional<signature::Time>& than)
{
    // No time on the installed side means nothing is older. A missing new time counts as older
    // than any installed one, and equal times do not, so the same archive can be installed again.
    return than && (!signedAt || *signedAt < *than);
}

std::string signedText(const std::optional<signature::Time>& time)
{
    return time ? "signed at " + signature::timeText(*time) : std::string("signed without a time");
}

} // namespace

std::string format(const Record& record)
{
    std::string text = std::string(firstLine) + "\n";
    text += "state: " + std::string(record.complete ? complete : inProgress) + "\n";
    text += installedText(record.core, "core");
    if (record.patch)
        text += installedText(*record.patch, "patch");
    return text;
}

std::optional<Record> parse(std::string_view text)
{
    const auto lines = linesOf(text);
    // Three lines are the least a record can have: header, state and core.
    if (!lines || lines->size() < 3 || (*lines)[0] != firstLine)
        return std::nullopt;
    const auto state = valueOf((*lines)[1], "state");
    if (!state || (*state != complete && *state != inProgress))
        return std::nullopt;
    std::size_t at = 2;
    const auto core = installedAt(*lines, at, "core");
    if (!core)
        return std::nullopt;
    Record record{*state == complete, *core, std::nullopt};
    if (at < lines->size()) {
        record.patch = installedAt(*lines, at, "patch");
        if (!record.patch)
            return std::nullopt;
    }
    // Leftover lines refuse the record, such as a second patch or a line with an unknown name.
    if (at != lines->size())
        return std::nullopt;
    return record;
}

Channel read(const std::filesystem::path& channelFolder)
{
    if (!files::exists(channelFolder))
        return {State::Absent, std::nullopt};
    std::error_code error;
    if (!std::filesystem::is_directory(channelFolder, error))
        return {State::Unknown, std::nullopt};
    const auto text = files::readAll(channelFolder / fileName, recordLimit);
    std::optional<Record> record = text ? parse(*text) : std::nullopt;
    // An unfinished record still goes back to the caller, but with State::Unknown; with an
    // unreadable or oversized file the record is empty.
    const bool installed = record && record->complete;
    return {installed ? State::Installed : State::Unknown, std::move(record)};
}

std::expected<void, files::ReplaceFailure> write(const std::filesystem::path& folder, const Record& record)
{
    return files::replaceDurably(folder / fileName, format(record));
}

std::optional<std::string> rollBack(
    const Record& installed, bool patch, const std::optional<signature::Time>& signedAt)
{
    const std::string what = patch ? "the patch" : "the core";
    // A patch is held to the core's time as well: with a core signed at 10:00, a patch signed at
    // 09:00 is refused even when no patch is installed.
    if (older(signedAt, installed.core.signedAt))
        return what + ", " + signedText(signedAt) + ", is older than the installed core "
            + installed.core.archive + ", " + signedText(installed.core.signedAt);
    // Reached only when the core check passed. A new core is not compared with the installed
    // patch.
    if (patch && installed.patch && older(signedAt, installed.patch->signedAt))
        return what + ", " + signedText(signedAt) + ", is older than the installed patch "
            + installed.patch->archive + ", " + signedText(installed.patch->signedAt);
    return std::nullopt;
}

} // namespace buildRecord
