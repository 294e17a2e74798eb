/*
 * Pins down how version texts are parsed to a double, shown again and cut to a whole number, and
 * what the program says about its own version. One parameterised test runs the tables of valid and
 * invalid texts; the remaining tests cover round trips, truncation and comparison.
 */
#include "version/program.h"
#include "version/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct TextCase {
    std::string text;
    std::optional<std::string> shown; // the display form, or nothing for invalid contents
};

class VersionText : public ::testing::TestWithParam<TextCase> {};

TEST_P(VersionText, ReadsAndShows)
{
    const TextCase& c = GetParam();
    const auto value = version::parse(c.text);
    // Both sides must agree on validity before either optional is dereferenced below.
    ASSERT_EQ(value.has_value(), c.shown.has_value()) << '"' << c.text << '"';
    if (value) {
        EXPECT_EQ(version::display(*value), *c.shown) << '"' << c.text << '"';
    }
}

// Display writes plain digits, never an exponent: 1e23 appears as the exact value of its nearest
// double. A number too small for a double, 1e-400, becomes zero and stays valid, while 1e400 in
// the next table is refused.
INSTANTIATE_TEST_SUITE_P(Valid, VersionText,
    ::testing::Values(TextCase{"19", "19.0"}, TextCase{"19\n", "19.0"}, TextCase{"19.50", "19.5"},
        TextCase{"0", "0.0"}, TextCase{"19.25", "19.25"}, TextCase{" +19 ", "19.0"}, TextCase{"1e1", "10.0"},
        TextCase{".5", "0.5"}, TextCase{"5.", "5.0"}, TextCase{"\t\r\n\v\f 19.5 \f\v\n\r\t", "19.5"},
        TextCase{"1E+2", "100.0"}, TextCase{"2e-1", "0.2"}, TextCase{"-3", "-3.0"}, TextCase{"19.10", "19.1"},
        TextCase{"1e20", "100000000000000000000.0"}, TextCase{"1e23", "99999999999999991611392.0"},
        TextCase{"1e-400", "0.0"}, TextCase{"0.1", "0.1"}, TextCase{"1e-7", "0.0000001"},
        TextCase{"123456789.123", "123456789.123"}, TextCase{"00019", "19.0"}));

// The byte order mark is split from "19" because a hex escape would swallow the digits after it.
// The explicit length 3 keeps the NUL byte in the string.
INSTANTIATE_TEST_SUITE_P(Invalid, VersionText,
    ::testing::Values(TextCase{"", {}}, TextCase{"   \n", {}}, TextCase{"19,5", {}}, TextCase{"1,000", {}},
        TextCase{"0x13", {}}, TextCase{"inf", {}}, TextCase{"nan", {}}, TextCase{"infinity", {}},
        TextCase{"\xEF\xBB\xBF"
                 "19",
            {}},
        TextCase{"v19", {}}, TextCase{"19 20", {}}, TextCase{"19a", {}}, TextCase{".", {}}, TextCase{"+", {}},
        TextCase{"1e", {}}, TextCase{"1e+", {}}, TextCase{"e5", {}}, TextCase{"1e400", {}},
        TextCase{"-1e400", {}}, TextCase{"++1", {}}, TextCase{"1..2", {}}, TextCase{"<html>19</html>", {}},
        TextCase{std::string("19\0", 3), {}}, TextCase{"19\xC2\xA0", {}}, TextCase{"１９", {}}));

TEST(VersionDisplay, ShortestTextThatReadsBack)
{
    // The last two values are the smallest and largest positive doubles, the extremes for a text
    // without an exponent.
    for (const double value : {19.0, 19.5, 0.1, 1.0 / 3.0, 1e20, 5e-324, 1.7976931348623157e308}) {
        const std::string shown = version::display(value);
        EXPECT_EQ(shown.find('e'), std::string::npos) << shown;
        EXPECT_NE(shown.find('.'), std::string::npos) << shown;
        EXPECT_EQ(version::parse(shown), value) << shown;
    }
}

TEST(VersionWhole, TruncatesTowardZero)
{
    EXPECT_EQ(version::whole(19.5), "19");
    EXPECT_EQ(version::whole(19.0), "19");
    EXPECT_EQ(version::whole(0.5), "0");
    // 1e20 does not fit in 64 bits, so whole cannot go through such an integer.
    EXPECT_EQ(version::whole(1e20), "100000000000000000000");
}

TEST(ProgramVersion, TextsNameTheBuildsMajorVersion)
{
    EXPECT_EQ(program::version, KESTRIN_VERSION);
    // The major number is written out here and in the next check, so both change with a new major
    // version.
    EXPECT_EQ(program::poweredBy, "Powered by Kestrin v3");
    EXPECT_STREQ(program::userAgent, "Kestrin/3");
}

TEST(VersionCompare, NumbersNotTexts)
{
    EXPECT_EQ(version::parse("19.10"), version::parse("19.1"));
    // As numbers 19.10 is 19.1 and lies below 19.9; read as dotted parts, 10 would come after 9.
    EXPECT_LT(*version::parse("19.10"), *version::parse("19.9"));
}

} // namespace
