#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace decimal {

// The whole of `text` as an unsigned decimal number (digits only, leading zeros allowed), or
// nothing: empty, a sign, any other character, or too large for 64 bits.
std::optional<std::uint64_t> parse(std::string_view text);

} // namespace decimal
