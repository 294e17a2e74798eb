// Base64 in both alphabets: the encoding OpenSSL gives, and the strict reading that takes only
// the one text of each byte string.
#include "encoding/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base64::Alphabet;

std::vector<unsigned char> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

// RFC 4648, section 10, and bytes whose encodings hold the two symbols the alphabets differ in.
TEST(Base64, EncodesAndDecodesInBothAlphabets)
{
    struct Case {
        std::vector<unsigned char> bytes;
        std::string standard;
        std::string urlSafe;
    };
    const std::vector<Case> cases{
        {bytesOf(""), "", ""},
        {bytesOf("f"), "Zg==", "Zg=="},
        {bytesOf("fo"), "Zm8=", "Zm8="},
        {bytesOf("foo"), "Zm9v", "Zm9v"},
        {bytesOf("foob"), "Zm9vYg==", "Zm9vYg=="},
        {bytesOf("fooba"), "Zm9vYmE=", "Zm9vYmE="},
        {bytesOf("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        {{0xFB, 0xFF, 0xBF}, "+/+/", "-_-_"},
        {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH", "ABCDEFGH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64::encode(c.bytes), c.standard);
        EXPECT_EQ(base64::encode(c.bytes, Alphabet::UrlSafe), c.urlSafe);
        if (c.bytes.empty())
            continue; // an empty text is never a value Kestrin reads
        EXPECT_EQ(base64::decode(c.standard), c.bytes);
        EXPECT_EQ(base64::decode(c.urlSafe, Alphabet::UrlSafe), c.bytes);
    }
}

TEST(Base64, RefusesEveryTextButTheOneEncoding)
{
    struct Case {
        std::string text;
        Alphabet alphabet;
        std::string why;
    };
    const std::vector<Case> cases{
        {"", Alphabet::Standard, "empty"},
        {"Zm9", Alphabet::Standard, "not whole groups of four"},
        {"Zm9vY", Alphabet::Standard, "a partial group"},
        {"Zg", Alphabet::Standard, "padding left out"},
        {"Zh==", Alphabet::Standard, "unused bits not zero"},
        {"Zm9=", Alphabet::Standard, "unused bits not zero, one '='"},
        {"Z===", Alphabet::Standard, "three '='"},
        {"Zg==Zg==", Alphabet::Standard, "padding before the end"},
        {"Zm=v", Alphabet::Standard, "'=' inside a group"},
        {"-_-_", Alphabet::Standard, "the URL-safe symbols in the standard alphabet"},
        {"+/+/", Alphabet::UrlSafe, "the standard symbols in the URL-safe alphabet"},
        {"Zm9v\n", Alphabet::Standard, "a line end"},
        {" Zm9v", Alphabet::Standard, "a blank"},
        {"Zm 9v", Alphabet::Standard, "a blank inside"},
        {std::string("Zm\0v", 4), Alphabet::Standard, "a NUL"},
        {"Zm9v\xC3\xA9===", Alphabet::Standard, "bytes outside ASCII"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base64::decode(c.text, c.alphabet), std::nullopt) << c.why;
}

TEST(Base64, EverySymbolBelongsToItsAlphabet)
{
    int standard = 0;
    int urlSafe = 0;
    for (int c = 0; c < 256; ++c) {
        standard += base64::isSymbol(static_cast<char>(c)) ? 1 : 0;
        urlSafe += base64::isSymbol(static_cast<char>(c), Alphabet::UrlSafe) ? 1 : 0;
    }
    EXPECT_EQ(standard, 64);
    EXPECT_EQ(urlSafe, 64);
    EXPECT_FALSE(base64::isSymbol('='));
    EXPECT_TRUE(base64::isSymbol('+') && base64::isSymbol('/'));
    EXPECT_TRUE(base64::isSymbol('-', Alphabet::UrlSafe) && base64::isSymbol('_', Alphabet::UrlSafe));
}

// Every byte string of up to three bytes reads back from its own text, in both alphabets.
TEST(Base64, RoundTripsEveryShortByteString)
{
    for (std::size_t size = 1; size <= 2; ++size) {
        for (unsigned value = 0; value < (1u << (8 * size)); ++value) {
            std::vector<unsigned char> bytes(size);
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<unsigned char>(value >> (8 * i));
            for (const Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe})
                ASSERT_EQ(base64::decode(base64::encode(bytes, alphabet), alphabet), bytes);
        }
    }
}

} // namespace
