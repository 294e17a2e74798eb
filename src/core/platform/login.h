#pragma once

#include <expected>
#include <string>

namespace platform {

// The login name of the effective user, from the system's account database (never from
// environment variables such as USER or LOGNAME, which anyone can set).
std::expected<std::string, std::string> loginName();

} // namespace platform
