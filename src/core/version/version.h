#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace version {

// Reads the text form of a version: one decimal number (optional sign, digits with an
// optional point, optional exponent) between ASCII white space. Returns nothing for any
// other content, including a number too large for a double.
std::optional<double> parse(std::string_view text);

// Shortest plain decimal text that reads back as the same double, always with a point:
// 19 -> "19.0", 19.25 -> "19.25", 1e20 -> "100000000000000000000.0". Past 2^53 that text is
// the double's exact value, so 1e23 shows as "99999999999999991611392.0"; the fewest
// significant digits written out ("100000000000000000000000.0") would read better but is not
// the number the program compares, and two versions that differ could then look the same.
std::string display(double value);

// The whole part, truncated toward zero, in decimal digits: 19.5 -> "19".
std::string whole(double value);

} // namespace version
