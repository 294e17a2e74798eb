// The version text form: parse never crashes, accepts only a plain ASCII decimal between white
// space, and what it reads shows in a display form that reads back as the same double.
#include "version/version.h"
#include "check.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool sameDouble(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool isNumberCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto value = version::parse(text);

    // White space around the text never changes the result.
    const auto padded = version::parse(" \t\n" + text + "\r\v\f");
    check(value.has_value() == padded.has_value() && (!value || sameDouble(*value, *padded)),
        "surrounding white space changes the value");
    if (!value)
        return 0;

    check(std::isfinite(*value), "parse gave infinity or not-a-number");
    const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
    const std::size_t last = text.find_last_not_of(" \t\n\r\v\f");
    check(first != std::string::npos, "only white space was accepted");
    for (std::size_t i = first; i <= last; ++i)
        check(isNumberCharacter(text[i]), "a character outside the decimal form was accepted");

    const std::string shown = version::display(*value);
    check(
        shown.find('.') != std::string::npos && shown.find('.') + 1 < shown.size(), "display lacks a point");
    check(shown.find_first_of("eE") == std::string::npos, "display uses an exponent");
    const auto again = version::parse(shown);
    check(again && sameDouble(*again, *value), "the display form does not read back as the same double");

    const std::string whole = version::whole(*value);
    check(whole.find_first_of(".eE") == std::string::npos, "the whole part is not in digits");
    const auto wholeValue = version::parse(whole);
    check(wholeValue && *wholeValue == std::trunc(*value), "the whole part is not the truncated value");
    return 0;
}
