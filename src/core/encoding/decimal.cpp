/*
 * Converts text with std::from_chars, which ignores the locale and skips no white space.
 */
#include "encoding/decimal.h"

#include <charconv>
#include <system_error>

namespace decimal {

std::optional<std::uint64_t> parse(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12a" yields 12 without an error; only the end check refuses it.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace decimal
