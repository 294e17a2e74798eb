#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Short texts for the tool's reports.
namespace publish::support {

// "a, b, c, d, e and 3 more".
std::string shortList(const std::vector<std::string>& names);

// "1 file", "3 files".
std::string counted(std::size_t count, const std::string& noun);

} // namespace publish::support

// Reading the plain-text files the tool writes and checks, the way an editor shows them.
namespace publish::support {

inline constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// A space or a tab.
bool isBlank(char c);

// Whether the text holds an LF without a CR before it, or a CR without an LF after it.
bool hasLoneLf(std::string_view body);
bool hasLoneCr(std::string_view body);

// Splits at CR LF, LF or CR; one empty last piece is dropped.
std::vector<std::string> editorLines(std::string_view body);

} // namespace publish::support
