/*
 * Edits the access list file by reading it whole, changing its lines in memory and writing it back
 * whole. run first vets the options and has refusal judge each password to add, then takes the
 * lines from readExisting, which repairs what it finds. Additions, removals and the reset line all
 * work on that one vector of lines, so the file changes in a single step at the end.
 */
#include "passwords/passwords.h"

#include "channel/access_list.h"
#include "fs/files.h"
#include "net/http.h"
#include "support/output_file.h"
#include "support/problem.h"
#include "support/text.h"

#include <algorithm>

namespace publish::passwords {

std::optional<std::string> refusal(std::string_view password)
{
    // This test must stay ahead of the last one, which calls front() and back() and needs at least
    // one character.
    if (password.empty())
        return "an empty password would let in anyone who leaves the field empty";
    if (password.find_first_of("\r\n") != std::string_view::npos)
        return "a password cannot hold a line break: the list has one password a line";
    if (password == accessList::resetLine)
        return "\"reset\" is the keyword that closes the channel, not a password (use --reset for it)";
    if (!files::isUtf8(password))
        return "the password is not UTF-8 text, so nobody could type it";
    // Blanks inside are fine: "two words" passes, " word" does not.
    if (support::isBlank(password.front()) || support::isBlank(password.back()))
        return "a password with a space or tab at either end is almost always a typing mistake, and the updater compares it exactly";
    return std::nullopt;
}

std::vector<std::string> readExisting(std::string_view body, std::vector<std::string>& mended)
{
    // The mark goes before the text is split, or it would stay glued to the first line.
    if (body.starts_with(support::byteOrderMark)) {
        body.remove_prefix(support::byteOrderMark.size());
        mended.push_back("removed the byte-order mark, which made the first password unmatchable");
    }
    // The updater splits lines at CR LF only; any other line end runs two lines together.
    if (support::hasLoneLf(body) || support::hasLoneCr(body))
        mended.push_back("turned lone LF and CR line ends into CR LF, without which no password matches");
    std::vector<std::string> lines = support::editorLines(body);
    // remove moves the kept lines forward and returns the leftover tail: {a, "", b} becomes a, b
    // and a tail of one, which erase cuts off.
    const auto empty = std::ranges::remove(lines, std::string{});
    if (empty.begin() != empty.end())
        mended.push_back("dropped empty lines, which let in anyone who leaves the password empty");
    lines.erase(empty.begin(), empty.end());
    return lines;
}

int run(const Request& request, support::Console& console)
{
    namespace exitStatus = support::exitStatus;
    if (request.reset && request.unreset) {
        support::printProblem(console, {"--reset and --unreset contradict each other", "give one of them"});
        return exitStatus::usage;
    }
    // Every password is judged before the file is read, so one refused password leaves the list
    // untouched. Passwords to remove are not judged, so an entry that refusal would turn down can
    // still be taken off.
    for (const std::string& password : request.add) {
        if (const auto why = refusal(password)) {
            support::printProblem(console, {"cannot add that password: " + *why, ""});
            return exitStatus::usage;
        }
    }

    std::vector<std::string> lines;
    std::vector<std::string> mended;
    // The updater takes no access list longer than a server text may be.
    if (const auto body = files::readAll(request.file, http::maxTextBytes)) {
        lines = readExisting(*body, mended);
    } else if (body.error().kind != files::ReadError::Missing) {
        // Only a missing file counts as an empty list; going on after another read error would
        // replace a list that could not be read.
        support::printProblem(console, {body.error().detail, ""});
        return exitStatus::findings;
    }

    // Additions run before removals, so a password given to both options ends up off the list.
    for (const std::string& password : request.add) {
        if (accessList::accepts(lines, password))
            support::report(console) << "note: a password given to --add is on the list already\n";
        else
            lines.push_back(password);
    }
    for (const std::string& password : request.remove) {
        if (!accessList::accepts(lines, password)) {
            support::report(console) << "note: a password given to --remove is not on the list\n";
            continue;
        }
        std::erase(lines, password);
        support::report(console)
            << "note: computers already authorized with a removed password stay authorized; only --reset closes the channel to them\n";
    }
    if (request.reset && !accessList::holdsReset(lines))
        lines.emplace_back(accessList::resetLine);
    if (request.unreset)
        std::erase(lines, accessList::resetLine);

    // Written even when no option changes the list, so a bare run still mends it.
    if (const auto written = support::replaceFile(request.file, accessList::format(lines)); !written) {
        support::printProblem(console, {written.error(), ""});
        return exitStatus::findings;
    }
    for (const std::string& mend : mended)
        support::report(console) << "mended: " << mend << "\n";
    const bool reset = accessList::holdsReset(lines);
    support::report(console) << request.file.string() << ": " << lines.size() - (reset ? 1 : 0)
                             << " passwords" << (reset ? ", and \"reset\"" : "") << "\n";
    if (reset)
        support::report(console)
            << "While \"reset\" stands, no authorization succeeds and every token file is deleted at the updater's next start. Take it out with --unreset once players should authorize again.\n";
    return exitStatus::sound;
}

} // namespace publish::passwords
