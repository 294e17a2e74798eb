#pragma once

#include <string_view>

// The updater's own version, as the build gives it (the CMake project's version), and the texts
// that name it.
namespace program {

// The version of the updater: "3.0".
inline constexpr std::string_view version = KESTRIN_VERSION;

// The credit line of the window and of the webhook's notifications: "Powered by Kestrin v3".
inline constexpr std::string_view poweredBy = "Powered by Kestrin v" KESTRIN_VERSION_MAJOR;

// The User-Agent the program names itself with: "Kestrin/3".
inline constexpr const char* userAgent = "Kestrin/" KESTRIN_VERSION_MAJOR;

} // namespace program
