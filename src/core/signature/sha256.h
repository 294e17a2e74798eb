#pragma once

#include "clib/c_handle.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// SHA-256 over OpenSSL, fed piece by piece, so that a download is hashed while it is written.
namespace signature {

using Digest = std::array<unsigned char, 32>;

// 64 lowercase hexadecimal digits.
std::string hex(const Digest& digest);
// Only the form hex() writes: 64 digits, lowercase.
std::optional<Digest> parseHex(std::string_view text);

// One running hash. A failure inside OpenSSL (no memory) is kept and reported by finish().
class Sha256 {
public:
    Sha256();
    void update(std::span<const unsigned char> bytes);
    void update(std::string_view bytes);
    // The digest of everything given; the hash cannot be fed again afterwards.
    std::expected<Digest, std::string> finish();

private:
    clib::Handle<EVP_MD_CTX, EVP_MD_CTX_free> context;
    bool failed = false;
};

// The digest of bytes in memory.
std::expected<Digest, std::string> sha256(std::string_view bytes);

struct FileDigest {
    std::uint64_t size = 0;
    Digest sha256{};
};
// The size and digest of a file, read in pieces; the error names the file.
std::expected<FileDigest, std::string> hashFile(const std::filesystem::path& path);

} // namespace signature
