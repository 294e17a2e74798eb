#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Short texts for the tool's reports.
namespace wording {

// "a, b, c, d, e and 3 more".
std::string shortList(const std::vector<std::string>& names);

// "1 file", "3 files".
std::string counted(std::size_t count, const std::string& noun);

} // namespace wording
