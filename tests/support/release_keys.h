#pragma once

// Release signing keys for tests, made at run time (no private key is ever a file of the
// repository), and the signature files the studio's signing would publish with them.
#include "signature/keys.h"
#include "signature/statement.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

struct ReleaseKey {
    signature::PrivateKey key;
    std::string publicText; // as the releaseKey setting holds it
};

// A new key from OpenSSL's generator.
ReleaseKey makeReleaseKey();

// A new key written to `file` as 'kestrin-publish keygen --release' writes it; its public text.
std::string makeReleaseKeyFile(const std::filesystem::path& file);

// The public text of the key in `file`; empty when it cannot be read.
std::string publicTextOf(const std::filesystem::path& file);

// The current time, to the second, as statements hold it.
signature::Time now();

// The signature file of `bytes` published as `name`, signed as `kind` and `label` at
// `signedAt`, with `expires` for a version file's statement.
std::string signBytes(const ReleaseKey& key, signature::Kind kind, const std::string& name,
    const std::string& label, std::string_view bytes, signature::Time signedAt = now(),
    std::optional<signature::Time> expires = std::nullopt);

// The same for a file on disk, signed with the key in `keyFile`.
std::string signFile(const std::filesystem::path& keyFile, const std::filesystem::path& file,
    signature::Kind kind, const std::string& name, const std::string& label);

} // namespace testsupport
