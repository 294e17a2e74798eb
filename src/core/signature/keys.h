#pragma once

#include "clib/c_handle.h"

#include <openssl/evp.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Ed25519 keys over OpenSSL: the public key's text form (the releaseKey setting) and the private
// key file that signs releases, which stays with the studio.
namespace signature {

struct PublicKey {
    std::array<unsigned char, 32> bytes{};
    bool operator==(const PublicKey&) const = default;
};

// A public key as the settings hold it: the standard Base64 form of its 32 bytes, 44 characters
// ending in '='.
std::string publicKeyText(const PublicKey& key);
// Reads that form; the error tells a character outside the alphabet from a wrong length.
std::expected<PublicKey, std::string> parsePublicKey(std::string_view text);

// The releaseKey setting: empty (releases are not signed, no key), one key, or two keys
// separated by one space, so that a studio can move to a new key (either one verifies).
std::expected<std::vector<PublicKey>, std::string> parseReleaseKeys(std::string_view text);

// A signing key file is read up to this size; a larger one is something else given by mistake.
inline constexpr std::size_t signingKeyFileLimit = 16 * 1024;

// A key held by OpenSSL.
using KeyHandle = clib::Handle<EVP_PKEY, EVP_PKEY_free>;

// An Ed25519 private key held by OpenSSL, which wipes it when it is freed.
struct PrivateKey {
    KeyHandle key;
};

// A new key from OpenSSL's secure random generator.
std::expected<PrivateKey, std::string> generatePrivateKey();

// Writes the key as unencrypted PEM (PKCS#8) to a new file of mode 0600; a file of that name,
// even a link, is never written over. A file left half written is removed.
std::expected<void, std::string> writePrivateKeyFile(
    const std::filesystem::path& path, const PrivateKey& key);

// Reads a key file as writePrivateKeyFile writes it; the error says why it is no signing key
// (not PEM, sealed with a passphrase, another kind of key, too large).
std::expected<PrivateKey, std::string> readPrivateKeyFile(const std::filesystem::path& path);

// The public half, which verifies what the private key signs.
std::expected<PublicKey, std::string> publicKeyOf(const PrivateKey& key);

} // namespace signature
