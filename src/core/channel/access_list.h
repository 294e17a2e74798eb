#pragma once

#include <string>
#include <string_view>
#include <vector>

// The access list of the private build channel: UTF-8 text in CR LF lines.
namespace accessList {

// What ends every line of the list.
inline constexpr std::string_view lineEnd = "\r\n";

// The line that closes the channel: no authorization succeeds, and every token file goes.
inline constexpr std::string_view resetLine = "reset";

// Splits at every CR LF; one empty last piece is dropped. Nothing is trimmed; a byte-order
// mark stays part of the first line; a lone CR or LF is an ordinary character.
std::vector<std::string> read(std::string_view body);

// The list's bytes: every line followed by CR LF. `read` gives the lines back as long as none
// of them holds CR LF.
std::string format(const std::vector<std::string>& lines);

// Whether a whole line is exactly "reset".
bool holdsReset(const std::vector<std::string>& lines);

// Whether the password equals one whole line exactly.
bool accepts(const std::vector<std::string>& lines, std::string_view password);

} // namespace accessList
