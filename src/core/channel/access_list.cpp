/*
 * Cuts the list into lines once; both tests then compare whole lines, case included, so a line
 * "Reset" is no "reset".
 */
#include "channel/access_list.h"

#include <algorithm>

namespace accessList {

std::vector<std::string> read(std::string_view body)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = body.find("\r\n"); at != std::string_view::npos; at = body.find("\r\n", start)) {
        lines.emplace_back(body.substr(start, at - start));
        start = at + 2;
    }
    // After a closing CR LF, start equals body.size(): "a\r\n" gives one line, an empty body none.
    if (start < body.size())
        lines.emplace_back(body.substr(start));
    return lines;
}

bool holdsReset(const std::vector<std::string>& lines)
{
    return std::ranges::find(lines, "reset") != lines.end();
}

bool accepts(const std::vector<std::string>& lines, std::string_view password)
{
    return std::ranges::find(lines, password) != lines.end();
}

} // namespace accessList
