#include "platform/login.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

std::expected<std::string, std::string> loginName()
{
    const uid_t uid = ::geteuid();
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) {
            return std::unexpected("The account of user id " + std::to_string(uid)
                + " cannot be looked up: " + std::strerror(error));
        }
        if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
            return std::unexpected("User id " + std::to_string(uid) + " has no login name");
        }
        return std::string(found->pw_name);
    }
}

} // namespace platform
