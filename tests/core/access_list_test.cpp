#include "channel/access_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(AccessList, SplitsAtCrLfOnly)
{
    // CR LF ends a line instead of separating two, so "a\r\n\r\n" gives "a" and "" but no third
    // line, while an unterminated last line is kept.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"\r\n", {""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"a\r\n\r\n", {"a", ""}},
        {"a\nb\n", {"a\nb\n"}},
        {"a\rb", {"a\rb"}},
        {"\xEF\xBB\xBFpw\r\n", {"\xEF\xBB\xBFpw"}},
        {" pw \r\n", {" pw "}},
    };
    for (const auto& [body, lines] : cases)
        EXPECT_EQ(accessList::read(body), lines) << body;
}

TEST(AccessList, WrittenListReadsBackAsTheSameLines)
{
    const std::vector<std::pair<Lines, std::string>> cases = {
        {{}, ""},
        {{""}, "\r\n"},
        {{"hunter2"}, "hunter2\r\n"},
        {{"hunter2", "sesame"}, "hunter2\r\nsesame\r\n"},
        {{"hunter2", "reset"}, "hunter2\r\nreset\r\n"},
        {{"a", "", "b"}, "a\r\n\r\nb\r\n"},
        {{"a", ""}, "a\r\n\r\n"},
        {{" pw ", "caf\xC3\xA9"}, " pw \r\ncaf\xC3\xA9\r\n"},
        {{"a\r", "\nb"}, "a\r\r\n\nb\r\n"},
    };
    for (const auto& [lines, body] : cases) {
        EXPECT_EQ(accessList::format(lines), body) << body;
        EXPECT_EQ(accessList::read(accessList::format(lines)), lines) << body;
        EXPECT_EQ(accessList::format(accessList::read(body)), body) << body;
    }
}

TEST(AccessList, ResetIsAWholeExactLine)
{
    EXPECT_TRUE(accessList::holdsReset(accessList::read("pw\r\nreset\r\n")));
    EXPECT_TRUE(accessList::holdsReset(accessList::read("reset")));
    for (const char* body : {" reset\r\n", "Reset\r\n", "reset \r\n", "a\nreset\n", "resets\r\n", ""})
        EXPECT_FALSE(accessList::holdsReset(accessList::read(body))) << body;
}

TEST(AccessList, PasswordEqualsAWholeLine)
{
    // The literal is in two pieces because the hex escape would otherwise take in the "f" of
    // "first".
    const Lines lines = accessList::read("\xEF\xBB\xBF"
                                         "first\r\nsecret\r\n with space \r\n\r\nlast");
    EXPECT_TRUE(accessList::accepts(lines, "secret"));
    EXPECT_TRUE(accessList::accepts(lines, " with space "));
    EXPECT_TRUE(accessList::accepts(lines, "last"));
    EXPECT_TRUE(accessList::accepts(lines, "")); // the inner empty line
    // The byte order mark stays part of the first line, so the bare word does not equal it.
    EXPECT_FALSE(accessList::accepts(lines, "first"));
    EXPECT_FALSE(accessList::accepts(lines, "Secret"));
    EXPECT_FALSE(accessList::accepts(lines, "with space"));
    // An empty body has no lines at all, so there is nothing for an empty password to equal.
    EXPECT_FALSE(accessList::accepts(accessList::read(""), ""));
    EXPECT_FALSE(accessList::accepts(accessList::read("a\nb\n"), "a"));
}

} // namespace
