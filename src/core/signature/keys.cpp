#include "signature/keys.h"

#include "encoding/base64.h"
#include "fs/files.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signature {
namespace {

constexpr std::size_t keyTextSize = 44;
// A PEM Ed25519 key is about 120 bytes.
constexpr std::size_t keyFileLimit = signingKeyFileLimit;

using Bio = clib::Handle<BIO, BIO_free>;

// A character for an error text: itself when printable, its code otherwise.
std::string shown(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7F)
        return std::string("'") + c + "'";
    if (byte == ' ')
        return "a space";
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("the byte 0x") + digits[byte >> 4] + digits[byte & 0x0F];
}

std::expected<PublicKey, std::string> parseKey(std::string_view text, const std::string& noun)
{
    if (text.empty())
        return std::unexpected(noun + " is empty");
    const auto wrong = std::ranges::find_if_not(text, [](char c) { return base64::isSymbol(c) || c == '='; });
    if (wrong != text.end()) {
        const std::string where = shown(*wrong) + " at character " + std::to_string(wrong - text.begin() + 1);
        if (*wrong == '-' || *wrong == '_')
            return std::unexpected(noun + " has " + where
                + ": it is standard Base64 (with '+' and '/'), not the URL-safe form of encKey");
        return std::unexpected(noun + " has " + where + ", which is not standard Base64");
    }
    if (text.size() != keyTextSize)
        return std::unexpected(noun + " is " + std::to_string(text.size())
            + " characters long instead of 44 (the standard Base64 form of 32 bytes)");
    const auto bytes = base64::decode(text);
    if (!bytes || bytes->size() != PublicKey{}.bytes.size())
        return std::unexpected(
            noun + " is not the exact standard Base64 form of 32 bytes (43 characters, then one '=')");
    PublicKey key;
    std::ranges::copy(*bytes, key.bytes.begin());
    return key;
}

// Reads a key file of at most keyFileLimit bytes.
std::expected<std::string, std::string> readKeyFile(const std::filesystem::path& path)
{
    auto text = files::readAll(path, keyFileLimit);
    if (text)
        return std::move(*text);
    const files::ReadFailure& failure = text.error();
    if (failure.kind == files::ReadError::TooLarge)
        return std::unexpected(path.string() + " is larger than a signing key file ("
            + std::to_string(keyFileLimit) + " bytes at most)");
    return std::unexpected("cannot read " + path.string() + ": "
        + (failure.error != 0 ? std::strerror(failure.error) : "not a regular file"));
}

// Encrypted PEM files ask for a passphrase; none is given, so OpenSSL never prompts.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

} // namespace

std::string publicKeyText(const PublicKey& key)
{
    return base64::encode(key.bytes);
}

std::expected<PublicKey, std::string> parsePublicKey(std::string_view text)
{
    return parseKey(text, "the key");
}

std::expected<std::vector<PublicKey>, std::string> parseReleaseKeys(std::string_view text)
{
    std::vector<PublicKey> keys;
    if (text.empty())
        return keys;
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        auto key = parseKey(text, "the key");
        if (!key)
            return std::unexpected(key.error());
        keys.push_back(*key);
        return keys;
    }
    const std::string_view first = text.substr(0, space);
    const std::string_view second = text.substr(space + 1);
    if (first.empty() || second.empty() || second.find(' ') != std::string_view::npos)
        return std::unexpected("it holds one key, or two keys separated by one space, with no other spaces");
    for (const auto& [part, noun] :
        {std::pair{first, "the first key"}, std::pair{second, "the second key"}}) {
        auto key = parseKey(part, noun);
        if (!key)
            return std::unexpected(key.error());
        keys.push_back(*key);
    }
    if (keys[0] == keys[1])
        return std::unexpected("it holds the same key twice");
    return keys;
}

std::expected<PrivateKey, std::string> generatePrivateKey()
{
    PrivateKey made;
    made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!made.key)
        return std::unexpected("OpenSSL could not make an Ed25519 key");
    return made;
}

std::expected<void, std::string> writePrivateKeyFile(const std::filesystem::path& path, const PrivateKey& key)
{
    // A secure-memory buffer, wiped when it is freed.
    const Bio pem(BIO_new(BIO_s_secmem()));
    if (!key.key || !pem
        || PEM_write_bio_PrivateKey(pem.get(), key.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected("OpenSSL could not write the key as PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &data);
    if (size <= 0 || data == nullptr)
        return std::unexpected("OpenSSL could not write the key as PEM");

    files::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno == EEXIST)
        return std::unexpected(path.string() + " already exists: a signing key is never written over a file");
    if (!file)
        return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
    // 0600 whatever the umask: the owner reads and writes it, nobody else.
    int failure = ::fchmod(file.fd, 0600) == 0 ? 0 : errno;
    if (failure == 0) {
        const auto written = files::writeAll(file, std::string_view(data, static_cast<std::size_t>(size)));
        failure = written ? 0 : written.error();
    }
    if (failure == 0 && ::fsync(file.fd) != 0)
        failure = errno;
    if (failure == 0 && ::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR)
        failure = errno;
    if (failure != 0) {
        ::unlink(path.c_str());
        return std::unexpected("cannot write " + path.string() + ": " + std::strerror(failure));
    }
    // The new name too: a power cut must not lose the only copy of a key whose public half may
    // already be in a build.
    if (const auto synced = files::syncFolder(files::folderOf(path)); !synced) {
        ::unlink(path.c_str()); // no key is kept whose public half was not printed
        return std::unexpected(synced.error());
    }
    return {};
}

std::expected<PrivateKey, std::string> readPrivateKeyFile(const std::filesystem::path& path)
{
    auto text = readKeyFile(path);
    if (!text)
        return std::unexpected(text.error());
    const bool sealed = text->find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos;
    PrivateKey read;
    if (const Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size()))); bio)
        read.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    OPENSSL_cleanse(text->data(), text->size());
    if (sealed)
        return std::unexpected(path.string()
            + " holds a key sealed with a passphrase; the signing key is read as 'kestrin-publish keygen --release' writes it, without one");
    if (!read.key)
        return std::unexpected(
            path.string() + " is not a PEM private key file as 'kestrin-publish keygen --release' writes it");
    if (EVP_PKEY_get_id(read.key.get()) != EVP_PKEY_ED25519) {
        const char* type = EVP_PKEY_get0_type_name(read.key.get());
        return std::unexpected(path.string() + " holds a key of type " + (type ? type : "unknown")
            + ", not an Ed25519 signing key");
    }
    return read;
}

std::expected<PublicKey, std::string> publicKeyOf(const PrivateKey& key)
{
    PublicKey result;
    std::size_t size = result.bytes.size();
    if (!key.key || EVP_PKEY_get_raw_public_key(key.key.get(), result.bytes.data(), &size) != 1
        || size != result.bytes.size())
        return std::unexpected("OpenSSL could not give the signing key's public half");
    return result;
}

} // namespace signature
