/*
 * Turns the channel's access list into lines and back, and looks for whole lines in it.
 * Comparisons are exact, so case and spaces count.
 */
#include "channel/access_list.h"

#include <algorithm>

namespace accessList {

std::vector<std::string> read(std::string_view body)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty lines in the middle are kept: "a", CR LF, CR LF, "b" gives "a", "" and "b".
    for (std::size_t at = body.find(lineEnd); at != std::string_view::npos; at = body.find(lineEnd, start)) {
        lines.emplace_back(body.substr(start, at - start));
        start = at + lineEnd.size();
    }
    // Keeps a last line without CR LF; an empty body gives no lines.
    if (start < body.size())
        lines.emplace_back(body.substr(start));
    return lines;
}

std::string format(const std::vector<std::string>& lines)
{
    std::string body;
    for (const std::string& line : lines)
        body.append(line).append(lineEnd);
    return body;
}

bool holdsReset(const std::vector<std::string>& lines)
{
    return std::ranges::find(lines, resetLine) != lines.end();
}

bool accepts(const std::vector<std::string>& lines, std::string_view password)
{
    return std::ranges::find(lines, password) != lines.end();
}

} // namespace accessList
