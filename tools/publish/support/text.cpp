#include "support/text.h"

namespace wording {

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
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace wording
