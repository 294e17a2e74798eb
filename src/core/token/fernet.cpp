/*
 * Builds and opens tokens laid out as version byte, 8-byte time, 16-byte IV, ciphertext and
 * 32-byte HMAC, the whole wrapped in Base64. Both encrypt overloads end in seal, which encrypts
 * first and then signs everything written so far. decrypt goes the other way and checks the HMAC
 * before it sets up the cipher. The two halves of a Key are used apart: one only for the HMAC, the
 * other only for AES. No state outlives a call.
 */
#include "token/fernet.h"

#include "clib/c_handle.h"
#include "encoding/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace fernet {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char versionByte = 0x80;
constexpr std::size_t timestampSize = 8;
constexpr std::size_t ivSize = 16;
constexpr std::size_t blockSize = 16;
constexpr std::size_t hmacSize = 32;
// 1 + 8 + 16 = 25 bytes stand before the ciphertext; seal and decrypt both count their offsets
// from here.
constexpr std::size_t headerSize = 1 + timestampSize + ivSize;

using CipherCtx = clib::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Used for making and for checking a token, so both sides sign alike. Nothing is returned when
// OpenSSL fails or reports a length other than 32.
std::optional<std::array<unsigned char, hmacSize>> hmacSha256(
    const std::array<unsigned char, 16>& key, const unsigned char* data, std::size_t size)
{
    std::array<unsigned char, hmacSize> mac{};
    unsigned int macSize = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, mac.data(), &macSize)
            == nullptr
        || macSize != hmacSize) {
        return std::nullopt;
    }
    return mac;
}

std::expected<std::string, std::string> seal(const Key& key, std::string_view plaintext,
    std::uint64_t timestamp, std::span<const unsigned char, 16> iv)
{
    Bytes token;
    token.reserve(headerSize + plaintext.size() + blockSize + hmacSize);
    token.push_back(versionByte);
    // The time goes in with its highest byte first, whatever the machine's own byte order: 258
    // becomes six zero bytes, then 01 02.
    for (int shift = 56; shift >= 0; shift -= 8) {
        token.push_back(static_cast<unsigned char>(timestamp >> shift));
    }
    token.insert(token.end(), iv.begin(), iv.end());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption.data(), iv.data()) != 1) {
        return std::unexpected("AES-128-CBC could not be set up");
    }
    // PKCS#7 padding is on by default: 1 to 16 bytes are always added.
    token.resize(headerSize + plaintext.size() + blockSize);
    // OpenSSL writes straight into the token, so the room for a whole extra block has to be there
    // before this call.
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), token.data() + headerSize, &written,
            reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()))
        != 1) {
        return std::unexpected("AES-128-CBC encryption failed");
    }
    // The update call gives out whole blocks only; the final call adds the padded last one behind
    // them. For 20 bytes of plaintext, written is 16 and tail is 16.
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), token.data() + headerSize + written, &tail) != 1) {
        return std::unexpected("AES-128-CBC encryption failed");
    }
    // Cuts off the room that the padding did not need, or the HMAC would cover stray bytes: 20
    // bytes of plaintext had 25 + 36 = 61 reserved and end at 25 + 32 = 57.
    token.resize(headerSize + static_cast<std::size_t>(written + tail));

    const auto mac = hmacSha256(key.signing, token.data(), token.size());
    if (!mac) {
        return std::unexpected("HMAC-SHA256 failed");
    }
    token.insert(token.end(), mac->begin(), mac->end());
    return base64::encode(token, base64::Alphabet::UrlSafe);
}

} // namespace

std::expected<Key, std::string> parseKey(std::string_view text)
{
    const auto bytes = base64::decode(text, base64::Alphabet::UrlSafe);
    if (!bytes) {
        return std::unexpected("the key is not URL-safe Base64 with padding");
    }
    // The exact size keeps both copies below within the decoded bytes.
    if (bytes->size() != 32) {
        return std::unexpected(
            "the key decodes to " + std::to_string(bytes->size()) + " bytes instead of 32");
    }
    Key key{};
    std::copy_n(bytes->begin(), 16, key.signing.begin());
    std::copy_n(bytes->begin() + 16, 16, key.encryption.begin());
    return key;
}

std::expected<std::string, std::string> generateKey()
{
    Bytes bytes(32);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::unexpected("OpenSSL could not supply random bytes for a key");
    }
    return base64::encode(bytes, base64::Alphabet::UrlSafe);
}

std::expected<std::string, std::string> encrypt(const Key& key, std::string_view plaintext,
    std::uint64_t timestamp, std::span<const unsigned char, 16> iv)
{
    return seal(key, plaintext, timestamp, iv);
}

std::expected<std::string, std::string> encrypt(const Key& key, std::string_view plaintext)
{
    std::array<unsigned char, ivSize> iv{};
    // A fresh IV makes two tokens of the same plaintext differ.
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        return std::unexpected("the secure random generator gave no IV");
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time; it is written as 0 instead.
    return seal(key, plaintext, static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)), iv);
}

std::optional<std::string> decrypt(const Key& key, std::string_view token)
{
    const auto bytes = base64::decode(token, base64::Alphabet::UrlSafe);
    // The shortest token has 25 + 16 + 32 = 73 bytes, since even an empty plaintext is padded to
    // one block. This test comes first, so the subtraction after it cannot wrap and byte 0 exists.
    // A token of 80 bytes leaves 23 for the ciphertext, no multiple of 16, and is refused.
    if (!bytes || bytes->size() < headerSize + blockSize + hmacSize
        || (bytes->size() - headerSize - hmacSize) % blockSize != 0 || (*bytes)[0] != versionByte) {
        return std::nullopt;
    }
    // No maximum age: the timestamp is never compared with the clock.
    const std::size_t signedSize = bytes->size() - hmacSize;
    const auto mac = hmacSha256(key.signing, bytes->data(), signedSize);
    // A token that was changed or made under another signing key ends here, before any of it is
    // decrypted.
    if (!mac || CRYPTO_memcmp(mac->data(), bytes->data() + signedSize, hmacSize) != 0) {
        return std::nullopt;
    }

    const unsigned char* iv = bytes->data() + 1 + timestampSize;
    const unsigned char* ciphertext = bytes->data() + headerSize;
    const std::size_t ciphertextSize = signedSize - headerSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption.data(), iv) != 1) {
        return std::nullopt;
    }
    // One block more than the ciphertext, the room OpenSSL may ask for while decrypting.
    std::string plaintext(ciphertextSize + blockSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &written, ciphertext, static_cast<int>(ciphertextSize)) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) {
        return std::nullopt; // the PKCS#7 padding does not check out
    }
    // Drops the padding and the spare block: 32 bytes of ciphertext that hold 20 of plaintext give
    // 16 + 4.
    plaintext.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return plaintext;
}

} // namespace fernet
