// Signed releases: Ed25519 keys in their text and file forms, and the SHA-256 that a download
// computes while it writes.
#include "signature/keys.h"
#include "signature/sha256.h"

#include "clib/c_handle.h"
#include "fs/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace signature;

std::string readBytes(const fs::path& path)
{
    return files::readAll(path).value_or("<missing>");
}

void writeBytes(const fs::path& path, std::string_view bytes)
{
    ASSERT_TRUE(files::writeAll(path, bytes));
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

PrivateKey newKey()
{
    auto key = generatePrivateKey();
    EXPECT_TRUE(key) << key.error();
    return std::move(*key);
}

PublicKey publicOf(const PrivateKey& key)
{
    auto found = publicKeyOf(key);
    EXPECT_TRUE(found) << found.error();
    return found.value_or(PublicKey{});
}

// A PEM file written by OpenSSL itself, for keys this unit never makes.
void writePem(const fs::path& path, EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr)
{
    const clib::Handle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    char passphrase[] = "open sesame";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, cipher ? passphrase : nullptr,
                  cipher ? static_cast<int>(sizeof passphrase - 1) : 0, nullptr, nullptr),
        1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    writeBytes(path, std::string_view(data, static_cast<std::size_t>(size)));
}

// ---------------------------------------------------------------------------- SHA-256

TEST(Sha256, PublishedVectorsInAnyPieces)
{
    // FIPS 180-2, appendix B, and the empty message.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [message, expected] : vectors) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65536}}) {
            Sha256 hash;
            for (std::size_t at = 0; at < message.size(); at += piece)
                hash.update(std::string_view(message).substr(at, piece));
            const auto digest = hash.finish();
            ASSERT_TRUE(digest) << digest.error();
            EXPECT_EQ(hex(*digest), expected) << message.size() << " bytes in pieces of " << piece;
            EXPECT_EQ(parseHex(expected), digest);
            EXPECT_FALSE(hash.finish()) << "a finished hash gives no second digest";
        }
    }

    testsupport::TempFolder scratch{"sha256"};
    writeBytes(scratch.path / "a", std::string(1000000, 'a'));
    const auto file = hashFile(scratch.path / "a");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size, 1000000u);
    EXPECT_EQ(hex(file->sha256), vectors.back().second);
    const auto missing = hashFile(scratch.path / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(contains(missing.error(), (scratch.path / "none").string())) << missing.error();

    for (const char* wrong : {"", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015adff",
             "za7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})
        EXPECT_FALSE(parseHex(wrong)) << wrong;
}

// ---------------------------------------------------------------------------- key text

// RFC 8032, section 7.1, tests 1 and 2: the public keys in standard Base64.
const std::string rfcKey1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string rfcKey2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

TEST(ReleaseKey, OneOrTwoKeysInStandardBase64)
{
    struct Case {
        std::string text;
        std::size_t keys; // when it is read
        std::string error;
    };
    const std::vector<Case> cases{
        {"", 0, ""},
        {rfcKey1, 1, ""},
        {rfcKey1 + " " + rfcKey2, 2, ""},
        {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", 0,
            "the key has '_' at character 14: it is standard Base64 (with '+' and '/'), not the URL-safe form of encKey"},
        {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR*=", 0,
            "the key has '*' at character 43, which is not standard Base64"},
        {rfcKey1 + "\t", 0, "the key has the byte 0x09 at character 45, which is not standard Base64"},
        {rfcKey1.substr(0, 40), 0,
            "the key is 40 characters long instead of 44 (the standard Base64 form of 32 bytes)"},
        {rfcKey1.substr(0, 43) + "AAAA", 0, "the key is 47 characters long instead of 44"},
        {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", 0, "43 characters long instead of 44"},
        // 44 characters that are not the one Base64 text of 32 bytes.
        {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=", 0,
            "the key is not the exact standard Base64 form of 32 bytes (43 characters, then one '=')"},
        {"11qYAYKxCrfVS/7TyWQHOg7h=vPapiMlrwIaaPcHURo=", 0, "not the exact standard Base64 form"},
        {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==", 0, "not the exact standard Base64 form"},
        {rfcKey1 + " " + rfcKey2.substr(1), 0, "the second key is 43 characters long"},
        {rfcKey1.substr(0, 42) + "p= " + rfcKey2, 0, "the first key is not the exact standard Base64 form"},
        {rfcKey1 + "  " + rfcKey2, 0,
            "it holds one key, or two keys separated by one space, with no other spaces"},
        {" " + rfcKey1, 0, "two keys separated by one space"},
        {rfcKey1 + " ", 0, "two keys separated by one space"},
        {rfcKey1 + " " + rfcKey2 + " " + rfcKey1, 0, "two keys separated by one space"},
        {rfcKey1 + " " + rfcKey1, 0, "it holds the same key twice"},
    };
    for (const Case& c : cases) {
        const auto keys = parseReleaseKeys(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(keys) << c.text << ": " << keys.error();
            ASSERT_EQ(keys->size(), c.keys) << c.text;
            for (std::size_t i = 0; i < keys->size(); ++i)
                EXPECT_EQ(publicKeyText((*keys)[i]), i == 0 ? rfcKey1 : rfcKey2);
        } else {
            ASSERT_FALSE(keys) << c.text;
            EXPECT_TRUE(contains(keys.error(), c.error)) << c.text << ": " << keys.error();
        }
    }
    // One key alone reads the same way, and no key at all is not one.
    const auto one = parsePublicKey(rfcKey2);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(publicKeyText(*one), rfcKey2);
    EXPECT_EQ(parsePublicKey("").error(), "the key is empty");
}

// ---------------------------------------------------------------------------- key files

class KeyFile : public ::testing::Test {
protected:
    testsupport::TempFolder scratch{"signing-key"};
    fs::path folder = scratch.path;
};

TEST_F(KeyFile, WrittenForTheOwnerAloneAndNeverOverwritten)
{
    const PrivateKey key = newKey();
    const fs::path file = folder / "release.pem";
    // The mode does not depend on the umask, even one that leaves every bit.
    const mode_t mask = ::umask(0);
    const auto written = writePrivateKeyFile(file, key);
    ::umask(mask);
    ASSERT_TRUE(written) << written.error();

    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string pem = readBytes(file);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
    const auto read = readPrivateKeyFile(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(publicOf(*read), publicOf(key));

    // Another key never replaces it, nor goes through a link to another place.
    const PrivateKey other = newKey();
    const auto again = writePrivateKeyFile(file, other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), file.string() + " already exists: a signing key is never written over a file");
    EXPECT_EQ(readBytes(file), pem);
    fs::create_symlink(folder / "elsewhere.pem", folder / "link.pem");
    EXPECT_FALSE(writePrivateKeyFile(folder / "link.pem", other));
    EXPECT_FALSE(fs::exists(folder / "elsewhere.pem"));

    const auto noFolder = writePrivateKeyFile(folder / "missing" / "release.pem", other);
    ASSERT_FALSE(noFolder);
    EXPECT_TRUE(
        noFolder.error().starts_with("cannot create " + (folder / "missing" / "release.pem").string() + ": "))
        << noFolder.error();
}

TEST_F(KeyFile, ReadsTheRfc8032KeyAsItsPublicKey)
{
    // RFC 8032, section 7.1, test 1: the secret key, written as PKCS#8 by OpenSSL.
    const std::array<unsigned char, 32> secret{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84,
        0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac,
        0x03, 0x1c, 0xae, 0x7f, 0x60};
    const KeyHandle key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
    ASSERT_TRUE(key);
    writePem(folder / "rfc.pem", key.get());
    const auto read = readPrivateKeyFile(folder / "rfc.pem");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(publicKeyText(publicOf(*read)), rfcKey1);
}

TEST_F(KeyFile, WhatIsNoSigningKeyIsNamed)
{
    const KeyHandle ecKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const KeyHandle edKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(ecKey && edKey);
    const std::vector<std::pair<std::function<void(const fs::path&)>, std::string>> cases{
        {[](const fs::path&) {}, "cannot read "},
        {[](const fs::path& file) { writeBytes(file, "releaseKey: not a key\n"); },
            " is not a PEM private key file as 'kestrin-publish keygen --release' writes it"},
        {[&](const fs::path& file) { writePem(file, ecKey.get()); },
            " holds a key of type EC, not an Ed25519 signing key"},
        {[&](const fs::path& file) { writePem(file, edKey.get(), EVP_aes_256_cbc()); },
            " holds a key sealed with a passphrase"},
        {[](const fs::path& file) { writeBytes(file, std::string(16 * 1024 + 1, 'A')); },
            " is larger than a signing key file (16384 bytes at most)"},
        {[](const fs::path& file) { writeBytes(file, std::string(16 * 1024, 'A')); },
            " is not a PEM private key file as 'kestrin-publish keygen --release' writes it"},
        {[](const fs::path& file) { fs::create_directory(file); }, "cannot read "},
        {[](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, ": not a regular file"},
    };
    int number = 0;
    for (const auto& [make, error] : cases) {
        const fs::path file = folder / ("key" + std::to_string(++number));
        make(file);
        const auto read = readPrivateKeyFile(file);
        ASSERT_FALSE(read) << number;
        EXPECT_TRUE(contains(read.error(), error)) << number << ": " << read.error();
        EXPECT_TRUE(contains(read.error(), file.string())) << number << ": " << read.error();
    }
}

} // namespace
