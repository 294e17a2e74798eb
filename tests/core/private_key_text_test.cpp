// A private key known by its first bytes, whatever its name: real keys that OpenSSL writes at run
// time in each of its forms, the opening lines of the forms it cannot write, and texts that only
// look like keys.
#include "signature/private_key_text.h"

#include "clib/c_handle.h"
#include "fs/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using signature::holdsPrivateKey;

using Key = clib::Handle<EVP_PKEY, EVP_PKEY_free>;
using Bio = clib::Handle<BIO, BIO_free>;

// What OpenSSL writes into a memory BIO.
std::string written(const std::function<int(BIO*)>& write)
{
    const Bio bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(write(bio.get()), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(PrivateKeyText, KeysOpenSslWritesInEachForm)
{
    const Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    const Key ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Key ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(rsa && ec && ed25519);
    char passphrase[] = "open sesame";
    const std::vector<std::pair<std::string, std::string>> keys{
        {"PKCS#8", written([&](BIO* bio) {
             return PEM_write_bio_PrivateKey(bio, ed25519.get(), nullptr, nullptr, 0, nullptr, nullptr);
         })},
        {"PKCS#1 RSA", written([&](BIO* bio) {
             return PEM_write_bio_PrivateKey_traditional(
                 bio, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
         })},
        {"SEC 1 EC", written([&](BIO* bio) {
             return PEM_write_bio_PrivateKey_traditional(
                 bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
         })},
        {"encrypted PKCS#8", written([&](BIO* bio) {
             return PEM_write_bio_PKCS8PrivateKey(bio, rsa.get(), EVP_aes_256_cbc(), passphrase,
                 static_cast<int>(sizeof passphrase - 1), nullptr, nullptr);
         })},
    };
    const std::string publicKey = written([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, rsa.get()); });
    for (const auto& [form, pem] : keys) {
        SCOPED_TRACE(form);
        EXPECT_TRUE(holdsPrivateKey(pem)) << pem.substr(0, pem.find('\n'));
        EXPECT_TRUE(holdsPrivateKey("\r\n  " + pem));
        // Its public half is no secret.
    }
    EXPECT_FALSE(holdsPrivateKey(publicKey));
}

TEST(PrivateKeyText, OpeningLinesAndLookAlikes)
{
    const std::vector<std::pair<std::string, bool>> heads{
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n", true},
        {"-----BEGIN DSA PRIVATE KEY-----\n", true},
        {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
        {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n", true},
        {"PuTTY-User-Key-File-3: ssh-ed25519\n", true},
        {"\xEF\xBB\xBF-----BEGIN PRIVATE KEY-----\r\n", true}, // saved with a byte-order mark
        {"\t-----BEGIN RSA PRIVATE KEY-----   \n", true},
        {"-----BEGIN PRIVATE KEY-----", true}, // no line end within the first bytes
        // Exported with its attributes: the block opens a few lines down.
        {"Bag Attributes\n    friendlyName: release\nKey Attributes: <No Attributes>\n"
         "-----BEGIN PRIVATE KEY-----\n",
            true},
        {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n", false},
        {"-----BEGIN CERTIFICATE-----\n", false},
        {"-----BEGIN OPENSSH PUBLIC KEY-----\n", false},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA player@host\n", false},
        {"Keep the PRIVATE KEY out of the build.\n", false},
        {"A key opens with -----BEGIN PRIVATE KEY----- on a line of its own.\n", false},
        {"-----BEGIN PRIVATE KEY", false},
        {"BEGIN PRIVATE KEY-----\n", false},
        {"", false},
        // A key file the tool would sign with may open its block late: a copy of it is known too.
        {std::string(2000, '#') + "\n-----BEGIN PRIVATE KEY-----\n", true},
        // Past the first bytes, nothing is read.
        {std::string(signature::privateKeyHeadBytes, '\n') + "-----BEGIN PRIVATE KEY-----\n", false},
    };
    for (const auto& [head, holds] : heads)
        EXPECT_EQ(holdsPrivateKey(head), holds) << head.substr(0, 60);
}

TEST(PrivateKeyText, FilesAreJudgedByTheirFirstBytesAndNeverWaitedFor)
{
    const testsupport::TempFolder scratch{"private-key-text"};
    const fs::path key = scratch.path / "key";
    ASSERT_TRUE(files::writeAll(key, "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n"));
    const fs::path big = scratch.path / "big";
    ASSERT_TRUE(files::writeAll(big, std::string(4 << 20, 'x') + "\n-----BEGIN PRIVATE KEY-----\n"));
    fs::create_symlink(key, scratch.path / "link");
    const fs::path fifo = scratch.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(signature::fileHoldsPrivateKey(key), true);
    EXPECT_EQ(signature::fileHoldsPrivateKey(scratch.path / "link"), true);
    EXPECT_EQ(signature::fileHoldsPrivateKey(big), false);
    EXPECT_EQ(signature::fileHoldsPrivateKey(fifo), false); // no writer: a blocking open would wait
    EXPECT_EQ(signature::fileHoldsPrivateKey(scratch.path), false);
    const auto missing = signature::fileHoldsPrivateKey(scratch.path / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((scratch.path / "missing").string()), std::string::npos)
        << missing.error();
}

} // namespace
