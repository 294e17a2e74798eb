/*
 * Words short lists and counts for reports, and examines the line ends of plain text. The two
 * checks for lone characters look at the neighbour of each LF or CR, while editorLines accepts all
 * three kinds of line end, even mixed in one text.
 */
#include "support/text.h"

#include <algorithm>

namespace publish::support {

namespace {

// Lists at most this many names in a note.
constexpr std::size_t namesShown = 5;

} // namespace

std::string shortList(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < namesShown; ++i)
        text += (i ? ", " : "") + names[i];
    if (names.size() > namesShown)
        text += " and " + std::to_string(names.size() - namesShown) + " more";
    return text;
}

std::string counted(std::size_t count, const std::string& noun)
{
    // Only an "s" is added, so the noun must form its plural that way; 0 gives "0 files".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace publish::support

namespace publish::support {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool hasLoneLf(std::string_view body)
{
    for (std::size_t at = body.find('\n'); at != std::string_view::npos; at = body.find('\n', at + 1))
        if (at == 0 || body[at - 1] != '\r')
            return true;
    return false;
}

bool hasLoneCr(std::string_view body)
{
    for (std::size_t at = body.find('\r'); at != std::string_view::npos; at = body.find('\r', at + 1))
        if (at + 1 == body.size() || body[at + 1] != '\n')
            return true;
    return false;
}

std::vector<std::string> editorLines(std::string_view body)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        // Without a further line end the search gives npos, which min turns into the end of the
        // text.
        const std::size_t end = std::min(body.find_first_of("\r\n", start), body.size());
        lines.emplace_back(body.substr(start, end - start));
        // CR LF is tried first so that it counts as one break: "a\r\n\nb" gives "a", "" and "b".
        // compare stops at the end of the text, so a final lone CR or LF is stepped over singly.
        start = body.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    }
    return lines;
}

} // namespace publish::support
