// Signed releases: the statement of what an archive is, its .sig file, and the checks that
// refuse an archive the studio's key did not sign for exactly that name, version and content.
#include "signature/statement.h"

#include "clib/c_handle.h"
#include "fs/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace signature;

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

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> split;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        split.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return split;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

class Signatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(files::writeAll(archiveFile, "PK\x05\x06" + std::string(18, '\0') + "a small archive"));
        auto described = describeArchive(archiveFile, Kind::Core, "core-lnx.zip", "19");
        ASSERT_TRUE(described) << described.error();
        core = *described;
        auto signedFile = sign(core, studio);
        ASSERT_TRUE(signedFile) << signedFile.error();
        sigFile = *signedFile;
    }

    testsupport::TempFolder scratch{"signature"};
    fs::path archiveFile = scratch.path / "core-lnx.zip";
    PrivateKey studio = newKey();
    PrivateKey other = newKey();
    std::vector<PublicKey> releaseKey{publicOf(studio)};
    Statement core;
    std::string sigFile;
};

TEST_F(Signatures, TheFileIsTheStatementThenItsSignature)
{
    EXPECT_EQ(signatureName("core-lnx.zip"), "core-lnx.zip.sig");
    const auto digest = sha256(files::readAll(archiveFile).value_or(""));
    ASSERT_TRUE(digest);
    const std::vector<std::string> expected{"kestrin-release-signature 1", "kind: core",
        "archive: core-lnx.zip", "version: 19", "size: 37", "sha256: " + hex(*digest)};
    const auto found = lines(sigFile);
    ASSERT_EQ(found.size(), 7u) << sigFile;
    EXPECT_EQ(std::vector(found.begin(), found.begin() + 6), expected);
    ASSERT_TRUE(sigFile.ends_with('\n'));

    // The last line is the Ed25519 signature of every byte before it, as OpenSSL checks it.
    ASSERT_TRUE(found[6].starts_with("signature: ")) << found[6];
    const auto signature = decodeBase64(found[6].substr(11));
    ASSERT_TRUE(signature && signature->size() == 64) << found[6];
    const std::string statement = sigFile.substr(0, sigFile.size() - found[6].size() - 1);
    const PublicKey key = releaseKey[0];
    const KeyHandle publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
    const clib::Handle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                  reinterpret_cast<const unsigned char*>(statement.data()), statement.size()),
        1);

    // A private archive names its channel where a core or patch names its version.
    auto privatePatch = sign({Kind::PrivatePatch, "private-patch.zip", "Beta Testers", 0, {}}, studio);
    ASSERT_TRUE(privatePatch) << privatePatch.error();
    EXPECT_EQ(lines(*privatePatch)[1], "kind: private-patch");
    EXPECT_EQ(lines(*privatePatch)[3], "channel: Beta Testers");
}

TEST_F(Signatures, OnlyTheSignedArchiveUnderTheReleaseKeyPasses)
{
    struct Case {
        const char* what;
        std::function<void(Statement&)> change; // what the updater expects instead
        std::string error;
    };
    const std::vector<Case> cases{
        {"the signed archive", [](Statement&) {}, ""},
        {"one byte more", [](Statement& s) { ++s.size; }, "the archive has 38 bytes, the signed size is 37"},
        {"one changed byte", [](Statement& s) { s.sha256[31] ^= 1; }, "the archive's SHA-256 is "},
        {"another name", [](Statement& s) { s.archive = "core-win.zip"; },
            "it is signed for the archive 'core-lnx.zip', not 'core-win.zip'"},
        {"a newer version (roll-back)", [](Statement& s) { s.label = "20"; },
            "it is signed for the version '19', not '20'"},
        {"a core offered as the patch", [](Statement& s) { s.kind = Kind::Patch; },
            "it is signed as a core archive, not as a patch archive"},
        {"a core offered as the private core", [](Statement& s) { s.kind = Kind::PrivateCore; },
            "it is signed as a core archive, not as a private core archive"},
    };
    for (const Case& c : cases) {
        Statement expected = core;
        c.change(expected);
        const auto verified = verify(sigFile, expected, releaseKey);
        if (c.error.empty())
            EXPECT_TRUE(verified) << c.what << ": " << verified.error();
        else
            EXPECT_TRUE(!verified && contains(verified.error(), c.error))
                << c.what << ": " << (verified ? "verified" : verified.error());
    }

    // The checks in the updater's order: before the request, then after the download.
    const auto signedFor = readSigned(sigFile, releaseKey);
    ASSERT_TRUE(signedFor) << signedFor.error();
    EXPECT_TRUE(checkArchive(*signedFor, Kind::Core, "core-lnx.zip", "19"));
    Sha256 download;
    download.update(files::readAll(archiveFile).value_or(""));
    EXPECT_TRUE(checkContent(*signedFor, 37, download.finish().value_or(Digest{})));
}

TEST_F(Signatures, EitherOfTwoReleaseKeysAndNoOtherKey)
{
    const PublicKey otherKey = publicOf(other);
    const PublicKey third = publicOf(newKey());
    // A studio moving to a new key lists both; the release signed by the second passes.
    auto bySecond = sign(core, other);
    ASSERT_TRUE(bySecond) << bySecond.error();
    EXPECT_TRUE(verify(*bySecond, core, std::vector{releaseKey[0], otherKey}));
    EXPECT_TRUE(verify(sigFile, core, std::vector{releaseKey[0], otherKey}));

    EXPECT_EQ(verify(*bySecond, core, releaseKey).error(), "not signed by the release key");
    EXPECT_EQ(verify(*bySecond, core, std::vector{releaseKey[0], third}).error(),
        "not signed by either release key");
    EXPECT_EQ(verify(sigFile, core, {}).error(), "there is no release key to check the signature with");
}

TEST_F(Signatures, ADamagedOrForeignFileIsRefusedWithItsReason)
{
    const std::string signatureLine = lines(sigFile)[6];
    std::string flipped = sigFile;
    flipped[flipped.size() - 10] = flipped[flipped.size() - 10] == 'A' ? 'B' : 'A';
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "the signature file is empty"},
        {sigFile + std::string(signatureFileLimit - sigFile.size() + 1, '\n'),
            "the signature file is larger than 4096 bytes"},
        {replaced(sigFile, "\nkind", "\r\nkind"), "the signature file has a CR"},
        {sigFile.substr(0, sigFile.size() - 1),
            "the signature file is cut short: its last line has no line end"},
        {sigFile.substr(0, sigFile.size() - signatureLine.size() - 1),
            "the signature file ends before its signature line"},
        {replaced(sigFile, "kestrin-release-signature 1", "-----BEGIN PGP SIGNATURE-----"),
            "not a Kestrin release signature: the first line is not 'kestrin-release-signature 1'"},
        {replaced(sigFile, "signature 1", "signature 2"),
            "the signature file has the format revision '2', which this program does not read"},
        {replaced(sigFile, "version: 19\n", "version: 19\ncomment: made on Tuesday\n"),
            "line 5 holds an unknown field 'comment'"},
        {replaced(sigFile, "kind: core", "kind: private-core"),
            "line 4 holds the 'version' field where 'channel' belongs"},
        {replaced(sigFile, "kind: core", "kind: installer"), "line 2 names an unknown kind 'installer'"},
        {replaced(sigFile, "archive: core-lnx.zip", "archive core-lnx.zip"),
            "line 3 is not of the form 'field: value'"},
        {replaced(sigFile, "archive: core-lnx.zip", "archive: "), "line 3: the archive name is empty"},
        {replaced(sigFile, "version: 19", "version: 19\x1b[2J"),
            "line 4: the version holds a control character"},
        {replaced(sigFile, "size: 37", "size: 037"), "line 5 holds no size in bytes"},
        {replaced(sigFile, "size: 37", "size: 18446744073709551616"), "line 5 holds no size in bytes"},
        {replaced(sigFile, "sha256: " + hex(core.sha256), "sha256: " + hex(core.sha256).substr(2)),
            "line 6 holds no SHA-256 (64 lowercase hexadecimal digits)"},
        {replaced(sigFile, signatureLine, signatureLine.substr(0, 60)), "line 7 holds no Ed25519 signature"},
        {sigFile + "signature: " + signatureLine.substr(11) + "\n", "line 8 follows the signature"},
        // Well-formed, but what is signed no longer says what the key signed.
        {replaced(sigFile, "version: 19", "version: 20"), "not signed by the release key"},
        {replaced(sigFile, "size: 37", "size: 36"), "not signed by the release key"},
        {flipped, "not signed by the release key"},
    };
    for (const auto& [file, error] : cases) {
        const auto read = readSigned(file, releaseKey);
        ASSERT_FALSE(read) << file;
        EXPECT_TRUE(contains(read.error(), error)) << read.error() << "\nexpected: " << error;
    }
}

TEST_F(Signatures, StatementsTheFileCannotHoldAreNotSigned)
{
    const std::vector<std::pair<Statement, std::string>> cases{
        {{Kind::Patch, "patch.zip", "", 1, {}}, "the version is empty"},
        {{Kind::PrivateCore, "private.zip", "Beta\nkind: core", 1, {}},
            "the channel holds a control character"},
        {{Kind::Core, " core-lnx.zip", "19", 1, {}}, "the archive name begins or ends with a space"},
        {{Kind::Core, "core-\xff.zip", "19", 1, {}}, "the archive name is not UTF-8"},
        {{Kind::Core, std::string(4000, 'x') + ".zip", "19", 1, {}},
            "the signature file would be larger than 4096 bytes"},
    };
    for (const auto& [statement, error] : cases) {
        const auto made = sign(statement, studio);
        ASSERT_FALSE(made) << statement.archive;
        EXPECT_TRUE(contains(made.error(), error)) << made.error();
    }
    // Names and labels with spaces and colons stand as they are.
    const Statement spaced{
        Kind::PrivateCore, "builds/private core: beta.zip", "Beta: Testers", 5, core.sha256};
    const auto made = sign(spaced, studio);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(verify(*made, spaced, releaseKey)) << *made;
}

} // namespace
