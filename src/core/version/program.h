#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// The program's own version, as the build gives it (the CMake project's version), and the texts
// that name it.
namespace program {

// The version of the updater: "3.0".
inline constexpr std::string_view version = KESTRIN_VERSION;

// The major version of a version text: the part before the first dot, "3" of "3.0".
constexpr std::string_view majorOf(std::string_view text)
{
    return text.substr(0, text.find('.'));
}

inline constexpr std::string_view majorVersion = majorOf(version);
static_assert(!majorVersion.empty() && majorVersion.find_first_not_of("0123456789") == std::string_view::npos,
    "the project's version must start with its major version's digits");

namespace detail {

// The pieces written one after the other into one NUL-terminated array, at compile time.
template <const std::string_view&... pieces> struct Joined {
    static constexpr std::array<char, (pieces.size() + ... + 1)> chars = [] {
        std::array<char, (pieces.size() + ... + 1)> out{};
        auto at = out.begin();
        ((at = std::ranges::copy(pieces, at).out), ...);
        return out;
    }();
    static constexpr std::string_view text{chars.data(), chars.size() - 1};
};

inline constexpr std::string_view poweredByPrefix = "Powered by Kestrin v";
inline constexpr std::string_view userAgentPrefix = "Kestrin/";

} // namespace detail

// The credit line of the window and of the webhook's notifications: "Powered by Kestrin v3".
inline constexpr std::string_view poweredBy = detail::Joined<detail::poweredByPrefix, majorVersion>::text;

// The User-Agent the program names itself with: "Kestrin/3", NUL-terminated for libcurl.
inline constexpr const char* userAgent = detail::Joined<detail::userAgentPrefix, majorVersion>::chars.data();

} // namespace program
