// Whole decimal numbers as the download record and the HTTP headers hold them.
#include "encoding/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(Decimal, ReadsTheWholeTextOrNothing)
{
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"1048576", 1048576},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt}, // one more than 64 bits hold
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decimal::parse(c.text), c.value) << "'" << c.text << "'";
}

} // namespace
