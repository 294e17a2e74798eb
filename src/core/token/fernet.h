#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Fernet tokens (version 0x80) over OpenSSL: AES-128-CBC, HMAC-SHA256, PKCS#7 padding,
// URL-safe Base64 with padding. No maximum age and no clock-skew limit is applied.
namespace fernet {

struct Key {
    std::array<unsigned char, 16> signing;
    std::array<unsigned char, 16> encryption;
};

// Takes a key: URL-safe Base64 with padding of exactly 32 bytes (signing, then encryption).
std::expected<Key, std::string> parseKey(std::string_view text);

// A new key: 32 random bytes in URL-safe Base64 with padding. The error says why there is none.
std::expected<std::string, std::string> generateKey();

// Makes a token at the given time with the given IV (tests use fixed ones).
std::expected<std::string, std::string> encrypt(const Key& key, std::string_view plaintext,
    std::uint64_t timestamp, std::span<const unsigned char, 16> iv);

// Makes a token now, with a fresh IV from OpenSSL's secure generator.
std::expected<std::string, std::string> encrypt(const Key& key, std::string_view plaintext);

// Opens a token. Nothing is returned unless the Base64, the version byte, the length,
// the HMAC (compared in constant time) and the padding all check out.
std::optional<std::string> decrypt(const Key& key, std::string_view token);

} // namespace fernet
