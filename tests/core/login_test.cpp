#include "platform/login.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string accountName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

TEST(LoginName, ComesFromTheAccountDatabase)
{
    const auto login = platform::loginName();
    ASSERT_TRUE(login.has_value()) << login.error();
    EXPECT_FALSE(login->empty());
    EXPECT_EQ(*login, accountName());
}

TEST(LoginName, IgnoresUserAndLognameVariables)
{
    const std::string expected = accountName();
    ASSERT_FALSE(expected.empty());
    for (const char* variable : {"USER", "LOGNAME", "USERNAME"}) {
        ASSERT_EQ(::setenv(variable, "someone-else", 1), 0);
    }
    const auto changed = platform::loginName();
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(*changed, expected);

    for (const char* variable : {"USER", "LOGNAME", "USERNAME"}) {
        ASSERT_EQ(::unsetenv(variable), 0);
    }
    const auto unset = platform::loginName();
    ASSERT_TRUE(unset.has_value());
    EXPECT_EQ(*unset, expected);
}

} // namespace
