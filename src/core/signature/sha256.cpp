#include "signature/sha256.h"

#include "fs/files.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace signature {

Sha256::Sha256() : context(EVP_MD_CTX_new())
{
    failed = !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::update(std::span<const unsigned char> bytes)
{
    if (!failed && !bytes.empty())
        failed = EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1;
}

void Sha256::update(std::string_view bytes)
{
    update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::expected<Digest, std::string> Sha256::finish()
{
    Digest digest{};
    unsigned int size = 0;
    if (failed || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
        failed = true;
        return std::unexpected("OpenSSL could not compute a SHA-256 digest");
    }
    failed = true; // a finished context takes no more input
    return digest;
}

std::expected<Digest, std::string> sha256(std::string_view bytes)
{
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::expected<FileDigest, std::string> hashFile(const std::filesystem::path& path)
{
    const files::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
    Sha256 hash;
    FileDigest result;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
        if (got == 0)
            break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
        result.size += static_cast<std::uint64_t>(got);
    }
    auto digest = hash.finish();
    if (!digest)
        return std::unexpected(digest.error());
    result.sha256 = *digest;
    return result;
}

std::string hex(const Digest& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::optional<Digest> parseHex(std::string_view text)
{
    Digest digest{};
    if (text.size() != 2 * digest.size())
        return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

} // namespace signature
