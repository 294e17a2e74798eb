#include "encoding/base64.h"
#include "token/fernet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The published vectors: the shared copy when this checkout has one beside it, else the copy
// kept with the tests (a clean clone).
fs::path sharedVectorDir()
{
    // The environment variable wins even if the folder it names does not exist; vectorDir then
    // falls back to the bundled copy.
    if (const char* shared = std::getenv("KESTRIN_SHARED_DIR")) {
        return fs::path(shared) / "fernet";
    }
    // Four steps up from this source file pass core, tests and the checkout itself, ending at the
    // folder that holds the checkout.
    return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "shared" / "fernet";
}

fs::path bundledVectorDir()
{
    return fs::path(KESTRIN_TEST_DATA) / "fernet";
}

fs::path vectorDir()
{
    // The presence of generate.json alone decides for the whole folder, so the files are never
    // mixed from two places.
    const fs::path shared = sharedVectorDir();
    return fs::exists(shared / "generate.json") ? shared : bundledVectorDir();
}

// Reads in binary mode so that the comparison of copies also sees differences in line endings.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

nlohmann::json vectors(const std::string& name)
{
    const fs::path path = vectorDir() / name;
    std::ifstream in(path);
    // Records the path when the file cannot be opened, which the parse error that follows would
    // not show.
    EXPECT_TRUE(in) << path;
    return nlohmann::json::parse(in);
}

// Seconds since the epoch of an RFC 3339 time such as "1985-10-26T01:20:00-07:00".
std::uint64_t parseRfc3339(const std::string& text)
{
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    char zone = 0;
    int offsetHours = 0;
    int offsetMinutes = 0;
    // A numeric offset fills all nine fields, while "Z" fills seven and leaves the offset at zero.
    const int fields = std::sscanf(text.c_str(), "%d-%u-%uT%d:%d:%d%c%d:%d", &year, &month, &day, &hour,
        &minute, &second, &zone, &offsetHours, &offsetMinutes);
    EXPECT_TRUE(fields == 9 || (fields == 7 && zone == 'Z')) << text;
    // The offset is the local time's lead over UTC in seconds, and it is subtracted below. For
    // 01:20:00-07:00 it is -25200, so 4800 seconds into the day become 30000, which is 08:20 UTC.
    const int offset = zone == 'Z' ? 0 : (zone == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
    const std::chrono::sys_days date{
        std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    const auto local = date.time_since_epoch() + std::chrono::hours{hour} + std::chrono::minutes{minute}
        + std::chrono::seconds{second};
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(local).count() - offset);
}

// Swaps the two URL-safe symbols for those of standard base64. This alters only text that holds
// '-' or '_', as both constants below do.
std::string toStandard(std::string text)
{
    std::ranges::replace(text, '-', '+');
    std::ranges::replace(text, '_', '/');
    return text;
}

Bytes decodeToken(const std::string& token)
{
    auto bytes = base64::decode(token, base64::Alphabet::UrlSafe);
    EXPECT_TRUE(bytes) << token;
    return bytes.value_or(Bytes{});
}

std::string encodeToken(const Bytes& bytes)
{
    return base64::encode(bytes, base64::Alphabet::UrlSafe);
}

// Replaces the HMAC of a token's bytes with a correct one, so that only the other checks can refuse it.
void resign(Bytes& bytes, const fernet::Key& key)
{
    // The HMAC covers everything before the last 32 bytes and is written over those. The caller
    // must therefore pass at least 32 bytes, with room for the HMAC already at the end.
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.signing.data(), static_cast<int>(key.signing.size()), bytes.data(),
        bytes.size() - 32, bytes.data() + bytes.size() - 32, &size);
    ASSERT_EQ(size, 32u);
}

const std::string testSecret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const std::string helloToken
    = "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

fernet::Key secretKey()
{
    auto key = fernet::parseKey(testSecret);
    EXPECT_TRUE(key.has_value());
    return key.value_or(fernet::Key{});
}

TEST(FernetVectors, BundledCopiesMatchThePublishedOnes)
{
    for (const char* name : {"generate.json", "verify.json", "invalid.json"}) {
        // Checked before the possible skip, so a checkout without the shared folder still proves
        // that its own copies exist.
        ASSERT_TRUE(fs::exists(bundledVectorDir() / name)) << name;
    }
    if (!fs::exists(sharedVectorDir() / "generate.json")) {
        GTEST_SKIP() << "no shared vector folder beside this checkout";
    }
    for (const char* name : {"generate.json", "verify.json", "invalid.json"}) {
        EXPECT_EQ(readText(bundledVectorDir() / name), readText(sharedVectorDir() / name)) << name;
    }
}

TEST(FernetVectors, GenerateGivesTheExactToken)
{
    const auto cases = vectors("generate.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto key = fernet::parseKey(c.at("secret").get<std::string>());
        ASSERT_TRUE(key.has_value()) << key.error();
        std::array<unsigned char, 16> iv{};
        const auto ivBytes = c.at("iv").get<std::vector<int>>();
        ASSERT_EQ(ivBytes.size(), iv.size());
        std::ranges::transform(ivBytes, iv.begin(), [](int b) { return static_cast<unsigned char>(b); });
        const auto timestamp = parseRfc3339(c.at("now").get<std::string>());
        const auto token = fernet::encrypt(*key, c.at("src").get<std::string>(), timestamp, iv);
        ASSERT_TRUE(token.has_value()) << token.error();
        EXPECT_EQ(*token, c.at("token").get<std::string>());
    }
}

TEST(FernetVectors, VerifyOpensToTheSource)
{
    const auto cases = vectors("verify.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto key = fernet::parseKey(c.at("secret").get<std::string>());
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(fernet::decrypt(*key, c.at("token").get<std::string>()),
            std::optional<std::string>(c.at("src").get<std::string>()));
    }
}

TEST(FernetVectors, InvalidAreRefusedExceptTheAgeCases)
{
    // No maximum age and no clock-skew limit apply, so these two open (both hold an empty plaintext).
    const std::set<std::string> opening = {"far-future TS (unacceptable clock skew)", "expired TTL"};
    const auto cases = vectors("invalid.json");
    ASSERT_FALSE(cases.empty());
    // Counting the opened cases guards the match by description: if a description changed or a
    // case vanished, the final comparison would fail.
    std::size_t opened = 0;
    for (const auto& c : cases) {
        const std::string desc = c.at("desc").get<std::string>();
        const auto key = fernet::parseKey(c.at("secret").get<std::string>());
        ASSERT_TRUE(key.has_value()) << key.error();
        const auto plaintext = fernet::decrypt(*key, c.at("token").get<std::string>());
        if (opening.contains(desc)) {
            ++opened;
            EXPECT_EQ(plaintext, std::optional<std::string>("")) << desc;
        } else {
            EXPECT_EQ(plaintext, std::nullopt) << desc;
        }
    }
    EXPECT_EQ(opened, opening.size());
}

TEST(Fernet, LiveTokensRoundTripAndDiffer)
{
    const auto key = secretKey();
    // The lengths surround the 16-byte block: empty, one byte, and a full block, which gains a
    // whole block of padding. The last value needs its explicit length because the string
    // constructor would stop at the leading zero byte.
    for (const std::string& plaintext : {std::string(), std::string("x"), std::string(16, 'a'),
             std::string("name\npassword\nlogin"), std::string("\0\xff\x80", 3)}) {
        const auto first = fernet::encrypt(key, plaintext);
        const auto second = fernet::encrypt(key, plaintext);
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(second.has_value()) << second.error();
        // The same text encrypted twice within one second has the same time, so the difference has
        // to come from a fresh IV.
        EXPECT_NE(*first, *second);
        EXPECT_EQ(fernet::decrypt(key, *first), plaintext);
        EXPECT_EQ(fernet::decrypt(key, *second), plaintext);
    }
}

TEST(Fernet, LiveTokenCarriesTheCurrentTime)
{
    const auto secondsNow = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // Readings on both sides of the call bound the token's time without needing a fixed clock.
    const std::uint64_t before = secondsNow();
    const auto token = fernet::encrypt(secretKey(), "hello");
    const std::uint64_t after = secondsNow();
    ASSERT_TRUE(token.has_value());
    const Bytes bytes = decodeToken(*token);
    // "hello" is 5 bytes and pads to one block of 16, which makes 73 bytes in all.
    ASSERT_EQ(bytes.size(), 1u + 8 + 16 + 16 + 32);
    EXPECT_EQ(bytes[0], 0x80);
    std::uint64_t timestamp = 0;
    for (int i = 1; i <= 8; ++i) {
        // The time is stored with its highest byte first, so each step moves the value up and adds
        // the next byte; 01 then 02 gives 258.
        timestamp = timestamp << 8 | bytes[static_cast<std::size_t>(i)];
    }
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
}

TEST(Fernet, AnotherKeyDoesNotOpen)
{
    const auto other = fernet::parseKey(fernet::generateKey().value());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(fernet::decrypt(*other, helloToken), std::nullopt);
}

TEST(Fernet, EveryChangedCharacterIsRefused)
{
    const auto key = secretKey();
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Stops at the padding, since '=' is not in the alphabet and has no next symbol.
    const std::size_t symbols = helloToken.find('=');
    for (std::size_t i = 0; i < symbols; ++i) {
        std::string tampered = helloToken;
        const std::size_t at = alphabet.find(tampered[i]);
        // Steps to the next symbol, with '_' wrapping round to 'A'. The last symbol goes from 'A'
        // to 'B', which changes only bits that belong to no byte, so the decoder itself has to
        // refuse that one.
        tampered[i] = alphabet[(at + 1) % alphabet.size()];
        EXPECT_EQ(fernet::decrypt(key, tampered), std::nullopt) << "position " << i;
    }
}

TEST(Fernet, MalformedTextIsRefused)
{
    const auto key = secretKey();
    const std::string& t = helloToken;
    const std::string withoutPadding = t.substr(0, t.find('='));
    const Bytes original = decodeToken(t);
    // Most rows break the base64 text itself. The two truncated ones are still valid base64:
    // dropping one group leaves 72 bytes whose last 32 are no longer the right HMAC, and the
    // header alone is 25 bytes, too short to hold one.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"standard alphabet '/'", toStandard(t)},
        {"percent sign", "%" + t.substr(1)},
        {"trailing line feed", t + "\n"},
        {"trailing space", t + " "},
        {"inner space", t.substr(0, 20) + " " + t.substr(21)},
        {"padding missing", withoutPadding},
        {"padding short", withoutPadding + "="},
        {"padding extra", t + "===="},
        {"padding inside", t.substr(0, 8) + "====" + t.substr(12)},
        {"truncated by one group", t.substr(0, t.size() - 4)},
        {"truncated to the header", encodeToken(Bytes(original.begin(), original.begin() + 25))},
        {"not a multiple of four", t.substr(1)},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(fernet::decrypt(key, text), std::nullopt) << name;
    }
    // The unchanged token still opens, so each refusal above is the change's doing.
    EXPECT_EQ(fernet::decrypt(key, t), std::optional<std::string>("hello"));
}

TEST(Fernet, SignedButMalformedPayloadIsRefused)
{
    const auto key = secretKey();
    const Bytes original = decodeToken(helloToken);

    Bytes wrongVersion = original;
    // With the HMAC made correct again, the version byte is the only thing left to refuse.
    wrongVersion[0] = 0x81;
    resign(wrongVersion, key);
    EXPECT_EQ(fernet::decrypt(key, encodeToken(wrongVersion)), std::nullopt);

    Bytes noCiphertext(original.begin(), original.begin() + 25);
    // Header and HMAC with nothing between them, 57 bytes. Even an empty plaintext has one block
    // of padding, so no real token is this short.
    noCiphertext.resize(25 + 32);
    resign(noCiphertext, key);
    EXPECT_EQ(fernet::decrypt(key, encodeToken(noCiphertext)), std::nullopt);

    Bytes partialBlock(original.begin(), original.begin() + 25 + 16);
    // Leaves 24 bytes of ciphertext, which is not a whole number of 16-byte blocks.
    partialBlock.resize(partialBlock.size() + 8 + 32);
    resign(partialBlock, key);
    EXPECT_EQ(fernet::decrypt(key, encodeToken(partialBlock)), std::nullopt);

    // The same re-signing keeps a correct token open.
    Bytes same = original;
    resign(same, key);
    EXPECT_EQ(fernet::decrypt(key, encodeToken(same)), std::optional<std::string>("hello"));
}

TEST(FernetKey, ParsesExactly32BytesOfUrlSafeBase64)
{
    const auto key = fernet::parseKey(testSecret);
    ASSERT_TRUE(key.has_value());
    const Bytes raw = decodeToken(testSecret);
    ASSERT_EQ(raw.size(), 32u);
    // The first 16 bytes sign and the last 16 encrypt. Swapping the halves would break every
    // existing token.
    EXPECT_TRUE(std::equal(key->signing.begin(), key->signing.end(), raw.begin()));
    EXPECT_TRUE(std::equal(key->encryption.begin(), key->encryption.end(), raw.begin() + 16));
}

TEST(FernetKey, RefusesEverythingElse)
{
    // A 32-byte key is 43 symbols and one '='. The last symbol carries only four bits of data, and
    // 'f' has its two spare bits set, so the final row is refused although it has the right
    // length.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"31 bytes", encodeToken(Bytes(31, 7))},
        {"33 bytes", encodeToken(Bytes(33, 7))},
        {"standard alphabet", toStandard(testSecret)},
        {"padding missing", testSecret.substr(0, 43)},
        {"trailing line feed", testSecret + "\n"},
        {"leading space", " " + testSecret},
        {"percent sign as padding", testSecret.substr(0, 43) + "%"},
        {"unused bits set", testSecret.substr(0, 42) + "f="},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(fernet::parseKey(text).has_value()) << name;
    }
}

TEST(FernetKey, GeneratedKeysParseAndDiffer)
{
    const auto first = fernet::generateKey();
    const auto second = fernet::generateKey();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(first->size(), 44u);
    EXPECT_NE(*first, *second);
    const auto key = fernet::parseKey(*first);
    ASSERT_TRUE(key.has_value());
    const auto token = fernet::encrypt(*key, "x");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(fernet::decrypt(*key, *token), std::optional<std::string>("x"));
}

} // namespace
