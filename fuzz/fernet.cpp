// Fernet: taking a key and opening a token never crash, and a token opens only when its HMAC
// was made under the key. The first byte chooses what the rest of the input is:
//   0: a key text;
//   1: a token text, opened under a fixed key;
//   2: the token's fields before the HMAC, which the harness signs under the fixed key, so that
//      the version, length and padding checks behind the HMAC are reached.
#include "encoding/base64.h"
#include "token/fernet.h"
#include "check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The key of the published verification vector, and another one.
const fernet::Key& fixedKey()
{
    static const fernet::Key key = fernet::parseKey("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=").value();
    return key;
}

const fernet::Key& otherKey()
{
    static const fernet::Key key = fernet::parseKey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").value();
    return key;
}

// An opened token must be exactly the token that the key makes from its plaintext, time and IV.
void checkRemade(const std::string& token, const std::string& plaintext)
{
    const std::vector<unsigned char> bytes = base64::decode(token, base64::Alphabet::UrlSafe).value(); // it opened: valid
    check(bytes.size() >= 25, "an opened token is too short for its fields");
    std::uint64_t timestamp = 0;
    for (int i = 1; i <= 8; ++i)
        timestamp = timestamp << 8 | bytes[static_cast<std::size_t>(i)];
    std::array<unsigned char, 16> iv{};
    std::copy_n(bytes.begin() + 9, 16, iv.begin());
    const auto remade = fernet::encrypt(fixedKey(), plaintext, timestamp, iv);
    check(remade.has_value(), "the key makes no token from an opened token's plaintext");
    check(*remade == token, "an opened token is not the one the key makes from its plaintext");
    check(!fernet::decrypt(otherKey(), token), "a token opened under two keys");
}

void fuzzKey(std::string_view text)
{
    const auto key = fernet::parseKey(text);
    if (!key)
        return;
    std::vector<unsigned char> bytes(key->signing.begin(), key->signing.end());
    bytes.insert(bytes.end(), key->encryption.begin(), key->encryption.end());
    check(base64::encode(bytes, base64::Alphabet::UrlSafe) == text, "a key was taken from a text other than its one encoding");
    const std::array<unsigned char, 16> iv{};
    const auto token = fernet::encrypt(*key, "name\npassword\nlogin", 0, iv);
    check(token.has_value(), "a taken key makes no token");
    check(
        fernet::decrypt(*key, *token) == "name\npassword\nlogin", "a taken key does not open its own token");
}

void fuzzToken(std::string_view text)
{
    const std::string token(text);
    if (const auto plaintext = fernet::decrypt(fixedKey(), token))
        checkRemade(token, *plaintext);
}

void fuzzSigned(std::string_view fields)
{
    std::vector<unsigned char> bytes(fields.begin(), fields.end());
    unsigned char mac[32];
    unsigned int macSize = 0;
    HMAC(EVP_sha256(), fixedKey().signing.data(), 16, bytes.data(), bytes.size(), mac, &macSize);
    bytes.insert(bytes.end(), mac, mac + macSize);
    const std::string token = base64::encode(bytes, base64::Alphabet::UrlSafe);

    const auto plaintext = fernet::decrypt(fixedKey(), token);
    const bool wellFormed = fields.size() >= 25 + 16 && (fields.size() - 25) % 16 == 0
        && static_cast<unsigned char>(fields[0]) == 0x80;
    if (!wellFormed)
        check(!plaintext, "a token without the version byte or whole blocks opened");
    if (plaintext)
        checkRemade(token, *plaintext);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        fuzzKey(rest);
        break;
    case 1:
        fuzzToken(rest);
        break;
    default:
        fuzzSigned(rest);
        break;
    }
    return 0;
}
