// Signed releases: the statement of what an archive or the version file is, its .sig file, and
// the checks that refuse a file the studio's key did not sign for exactly that name, version and
// content, or whose statement has expired.
#include "signature/statement.h"

#include "clib/c_handle.h"
#include "encoding/base64.h"
#include "fs/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace signature;
using namespace std::chrono_literals;

// 2027-01-03T08:50:09Z
const Time signedTime = Time{std::chrono::sys_days{std::chrono::year{2027} / 1 / 3}} + 8h + 50min + 9s;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// *key is an lvalue inside the result, so without std::move the return would ask for a copy of the
// key.
PrivateKey newKey()
{
    auto key = generatePrivateKey();
    EXPECT_TRUE(key) << key.error();
    return std::move(*key);
}

// A failure is recorded but does not stop the caller, which goes on with a default PublicKey. The
// fixture can therefore call this while its members are still being initialised.
PublicKey publicOf(const PrivateKey& key)
{
    auto found = publicKeyOf(key);
    EXPECT_TRUE(found) << found.error();
    return found.value_or(PublicKey{});
}

// Splits at line feeds without keeping them. A final line feed ends the last line and does not
// open an empty one: "a\nb\n" gives two entries, and empty text gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> split;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // On a last line without a line feed, end is npos and the count is huge; substr cuts it to
        // what is left.
        split.push_back(text.substr(at, end - at));
        // npos + 1 would wrap to 0 and start the loop over for good, so that case jumps to the end
        // of the text.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return split;
}

// Changes the first occurrence only. A pattern that is not there fails the test, because the case
// would otherwise run on an undamaged file without anyone noticing.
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
        core.signedAt = signedTime;
        auto signedFile = sign(core, studio);
        ASSERT_TRUE(signedFile) << signedFile.error();
        sigFile = *signedFile;
    }

    // Members are initialised in the order they are declared: the folder has to come before the
    // path inside it, and studio before the list made from its public key.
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
    const std::vector<std::string> expected{"kestrin-release-signature 2", "kind: core",
        "archive: core-lnx.zip", "version: 19", "size: 37", "sha256: " + hex(*digest),
        "signed: 2027-01-03T08:50:09Z"};
    const auto found = lines(sigFile);
    ASSERT_EQ(found.size(), 8u) << sigFile;
    EXPECT_EQ(std::vector(found.begin(), found.begin() + 7), expected);
    ASSERT_TRUE(sigFile.ends_with('\n'));

    // The last line is the Ed25519 signature of every byte before it, as OpenSSL checks it.
    ASSERT_TRUE(found[7].starts_with("signature: ")) << found[7];
    const auto signature = base64::decode(found[7].substr(11));
    ASSERT_TRUE(signature && signature->size() == 64) << found[7];
    const std::string statement = sigFile.substr(0, sigFile.size() - found[7].size() - 1);
    const PublicKey key = releaseKey[0];
    const KeyHandle publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
    const clib::Handle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                  reinterpret_cast<const unsigned char*>(statement.data()), statement.size()),
        1);

    // A private archive names its channel where a core or patch names its version.
    auto privatePatch
        = sign({Kind::PrivatePatch, "private-patch.zip", "Beta Testers", 0, {}, signedTime}, studio);
    ASSERT_TRUE(privatePatch) << privatePatch.error();
    EXPECT_EQ(lines(*privatePatch)[1], "kind: private-patch");
    EXPECT_EQ(lines(*privatePatch)[3], "channel: Beta Testers");

    // The version file names its file, the version as the labels show it, and may expire.
    auto versionFile
        = sign({Kind::Version, "version", "19.5", 5, core.sha256, signedTime, signedTime + 24h * 30}, studio);
    ASSERT_TRUE(versionFile) << versionFile.error();
    const auto versionLines = lines(*versionFile);
    ASSERT_EQ(versionLines.size(), 9u) << *versionFile;
    EXPECT_EQ(std::vector(versionLines.begin() + 1, versionLines.begin() + 4),
        (std::vector<std::string>{"kind: version", "file: version", "version: 19.5"}));
    EXPECT_EQ(versionLines[6], "signed: 2027-01-03T08:50:09Z");
    EXPECT_EQ(versionLines[7], "expires: 2027-02-02T08:50:09Z");
    const auto read = readSigned(*versionFile, releaseKey);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->signedAt, signedTime);
    EXPECT_EQ(read->expires, signedTime + 24h * 30);
}

// A folder signed by an earlier kestrin-publish keeps working: the first revision, with no
// signing time, is still read for the archives.
TEST_F(Signatures, TheFirstRevisionIsStillReadForArchives)
{
    const auto firstRevision = [&](const std::string& kind) {
        std::string text = "kestrin-release-signature 1\nkind: " + kind
            + "\narchive: core-lnx.zip\nversion: 19\nsize: 37\nsha256: " + hex(core.sha256) + "\n";
        std::array<unsigned char, 64> signature{};
        std::size_t size = signature.size();
        const clib::Handle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, studio.key.get()), 1);
        EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &size,
                      reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            1);
        return text + "signature: " + base64::encode(signature) + "\n";
    };
    Statement expected = core;
    expected.signedAt.reset();
    const auto read = readSigned(firstRevision("core"), releaseKey);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->signedAt, std::nullopt);
    EXPECT_TRUE(verify(firstRevision("core"), expected, releaseKey));
    // The version file's statement came with the second revision.
    EXPECT_EQ(
        readSigned(firstRevision("version"), releaseKey).error(), "line 2 names an unknown kind 'version'");
}

TEST(StatementTimes, OnlyTheOneFormOfARealTimeInUtc)
{
    EXPECT_EQ(timeText(signedTime), "2027-01-03T08:50:09Z");
    EXPECT_EQ(timeText(Time{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(parseTime("2027-01-03T08:50:09Z"), signedTime);
    EXPECT_EQ(
        parseTime("2028-02-29T23:59:59Z"), Time{std::chrono::sys_days{std::chrono::year{2028} / 3 / 1}} - 1s);
    for (const char* wrong : {"", "2027-01-03 08:50:09Z", "2027-01-03T08:50:09", "2027-01-03T08:50:09+00:00",
             "2027-1-03T08:50:09Z", "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-32T00:00:00Z",
             "2027-01-03T24:00:00Z", "2027-01-03T08:60:09Z", "2027-01-03T08:50:60Z", "1969-12-31T23:59:59Z",
             "2027-01-03t08:50:09z", "+027-01-03T08:50:09Z", "2027-01-03T08:50:09.5Z"})
        EXPECT_EQ(parseTime(wrong), std::nullopt) << wrong;
}

TEST_F(Signatures, TheVersionFileHoldsOnlyAsSignedAndUntilItExpires)
{
    const auto statementFor
        = [&](std::string_view bytes, const std::string& label, std::optional<Time> expires = std::nullopt) {
              return Statement{
                  Kind::Version, "version", label, bytes.size(), sha256(bytes).value(), signedTime, expires};
          };
    const Time expiry = signedTime + 24h * 30;
    struct Case {
        const char* what;
        Statement statement;
        std::string body;
        Time now;
        std::string error; // empty: it holds
    };
    const std::vector<Case> cases{
        {"as signed", statementFor("19", "19.0"), "19", signedTime, ""},
        {"any text of the number", statementFor(" 1.95e1\n", "19.5"), " 1.95e1\n", signedTime, ""},
        {"until its expiry", statementFor("19", "19.0", expiry), "19", expiry, ""},
        {"a day past it: the clock's tolerance", statementFor("19", "19.0", expiry), "19", expiry + 24h, ""},
        {"a second more", statementFor("19", "19.0", expiry), "19", expiry + 24h + 1s,
            "the statement expired at 2027-02-02T08:50:09Z, and this computer's clock says 2027-02-03T08:50:10Z"},
        {"other bytes", statementFor("19", "19.0"), "18", signedTime, "the version file's SHA-256 is "},
        {"one byte more", statementFor("19", "19.0"), "19\n", signedTime,
            "the version file has 3 bytes, the signed size is 2"},
        {"another version for the bytes", statementFor("19", "20.0"), "19", signedTime,
            "it is signed for the version '20.0', not '19.0'"},
        {"not the labels' form", statementFor("19", "19"), "19", signedTime,
            "it is signed for the version '19', not '19.0'"},
        {"signed junk", statementFor("<html>", "19.0"), "<html>", signedTime,
            "the signed version file holds no version"},
        {"another file", Statement{Kind::Version, "version2", "19.0", 2, sha256("19").value(), signedTime},
            "19", signedTime, "it is signed for the file 'version2', not 'version'"},
        {"an archive's statement",
            Statement{Kind::Core, "version", "19", 2, sha256("19").value(), signedTime}, "19", signedTime,
            "it is signed as a core archive, not as the version file"},
    };
    for (const Case& c : cases) {
        const auto made = sign(c.statement, studio);
        ASSERT_TRUE(made) << c.what << ": " << made.error();
        const auto read = readSigned(*made, releaseKey);
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        const auto checked = checkVersionFile(*read, "version", c.body, c.now);
        if (c.error.empty())
            EXPECT_TRUE(checked) << c.what << ": " << checked.error();
        else
            EXPECT_TRUE(!checked && contains(checked.error(), c.error))
                << c.what << ": " << (checked ? "held" : checked.error());
    }
    EXPECT_EQ(checkVersionFile(*readSigned(*sign(statementFor("19.5", "19.5"), studio), releaseKey),
                  "version", "19.5", signedTime),
        19.5);
}

// The signature file stays as it was signed; each case changes one field of what is expected of it
// and looks for the message about that field. The first case changes nothing and shows that the
// others fail through their change alone.
TEST_F(Signatures, OnlyTheSignedArchiveUnderTheReleaseKeyPasses)
{
    struct Case {
        const char* what;
        std::function<void(Statement&)> change; // what the updater expects instead
        // Empty when verification must succeed; otherwise a part of the message, so that the
        // SHA-256 case need not spell out the digests.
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
        // A fresh copy for each case keeps the changes from adding up.
        Statement expected = core;
        c.change(expected);
        const auto verified = verify(sigFile, expected, releaseKey);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds no error.
        if (c.error.empty())
            EXPECT_TRUE(verified) << c.what << ": " << verified.error();
        else
            EXPECT_TRUE(!verified && contains(verified.error(), c.error))
                << c.what << ": " << (verified ? "verified" : verified.error());
    }

    // The checks in the updater's order: before the request, then after the download.
    const auto signedFor = readSigned(sigFile, releaseKey);
    ASSERT_TRUE(signedFor) << signedFor.error();
    // Kind, name and version are all this check takes, so it can run before a byte of the archive
    // has been fetched.
    EXPECT_TRUE(checkArchive(*signedFor, Kind::Core, "core-lnx.zip", "19"));
    Sha256 download;
    download.update(files::readAll(archiveFile).value_or(""));
    // Size and digest come from the downloaded bytes, not from the statement, and are compared
    // with what was signed.
    EXPECT_TRUE(checkContent(*signedFor, 37, download.finish().value_or(Digest{})));
}

TEST_F(Signatures, EitherOfTwoReleaseKeysAndNoOtherKey)
{
    const PublicKey otherKey = publicOf(other);
    // The private half is dropped at once: this key has signed nothing, so listing it must not
    // help any signature.
    const PublicKey third = publicOf(newKey());
    // A studio moving to a new key lists both; the release signed by the second passes.
    auto bySecond = sign(core, other);
    ASSERT_TRUE(bySecond) << bySecond.error();
    EXPECT_TRUE(verify(*bySecond, core, std::vector{releaseKey[0], otherKey}));
    EXPECT_TRUE(verify(sigFile, core, std::vector{releaseKey[0], otherKey}));

    // The message follows the number of keys listed: one, two or none. An empty list is an error
    // of its own and does not let the file through.
    EXPECT_EQ(verify(*bySecond, core, releaseKey).error(), "not signed by the release key");
    EXPECT_EQ(verify(*bySecond, core, std::vector{releaseKey[0], third}).error(),
        "not signed by either release key");
    EXPECT_EQ(verify(sigFile, core, {}).error(), "there is no release key to check the signature with");
}

TEST_F(Signatures, ADamagedOrForeignFileIsRefusedWithItsReason)
{
    const std::string signatureLine = lines(sigFile)[7];
    Statement versionStatement{
        Kind::Version, "version", "19.0", 2, core.sha256, signedTime, signedTime + 24h};
    const std::string versionFile = sign(versionStatement, studio).value();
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
        {replaced(sigFile, "kestrin-release-signature 2", "-----BEGIN PGP SIGNATURE-----"),
            "not a Kestrin release signature: the first line is not 'kestrin-release-signature 2'"},
        {replaced(sigFile, "signature 2", "signature 3"),
            "the signature file has the format revision '3', which this program does not read"},
        {replaced(sigFile, "signature 2", "signature 1"),
            "line 7 holds the 'signed' field where 'signature' belongs"},
        {replaced(sigFile, "signed: 2027-01-03T08:50:09Z\n", ""),
            "line 7 holds the 'signature' field where 'signed' belongs"},
        {replaced(sigFile, "signed: 2027-01-03T08:50:09Z", "signed: 2027-01-03"),
            "line 7 holds no time of the form"},
        {replaced(sigFile, "signed: 2027-01-03T08:50:09Z",
             "signed: 2027-01-03T08:50:09Z\nexpires: 2027-01-04T08:50:09Z"),
            "line 8 holds the 'expires' field where 'signature' belongs"},
        {replaced(versionFile, "expires: 2027-01-04T08:50:09Z", "expires: 2027-01-02T08:50:09Z"),
            "line 8 holds an expiry before the time it was signed"},
        {replaced(versionFile, "expires: 2027-01-04T08:50:09Z\n",
             "expires: 2027-01-04T08:50:09Z\nexpires: 2027-01-05T08:50:09Z\n"),
            "line 9 holds the 'expires' field where 'signature' belongs"},
        {replaced(versionFile, "file: version", "archive: version"),
            "line 3 holds the 'archive' field where 'file' belongs"},
        {replaced(versionFile, "expires: 2027-01-04T08:50:09Z", "expires: 2027-01-05T08:50:09Z"),
            "not signed by the release key"},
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
        {replaced(sigFile, signatureLine, signatureLine.substr(0, 60)), "line 8 holds no Ed25519 signature"},
        {sigFile + "signature: " + signatureLine.substr(11) + "\n", "line 9 follows the signature"},
        {replaced(sigFile, "signed: 2027-01-03T08:50:09Z", "signed: 2027-01-03T08:50:10Z"),
            "not signed by the release key"},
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
        {{Kind::Patch, "patch.zip", "", 1, {}, signedTime}, "the version is empty"},
        {{Kind::PrivateCore, "private.zip", "Beta\nkind: core", 1, {}, signedTime},
            "the channel holds a control character"},
        {{Kind::Core, " core-lnx.zip", "19", 1, {}, signedTime},
            "the archive name begins or ends with a space"},
        {{Kind::Core, "core-\xff.zip", "19", 1, {}, signedTime}, "the archive name is not UTF-8"},
        {{Kind::Version, "", "19.0", 1, {}, signedTime}, "the file name is empty"},
        {{Kind::Core, std::string(4000, 'x') + ".zip", "19", 1, {}, signedTime},
            "the signature file would be larger than 4096 bytes"},
        {{Kind::Core, "core-lnx.zip", "19", 1, {}}, "the statement has no signing time"},
        {{Kind::Core, "core-lnx.zip", "19", 1, {}, signedTime, signedTime + 24h},
            "only the version file's statement can expire"},
        {{Kind::Version, "version", "19.0", 1, {}, signedTime, signedTime - 1s},
            "the statement would expire before it is signed"},
    };
    for (const auto& [statement, error] : cases) {
        const auto made = sign(statement, studio);
        ASSERT_FALSE(made) << statement.archive;
        EXPECT_TRUE(contains(made.error(), error)) << made.error();
    }
    // Names and labels with spaces and colons stand as they are.
    const Statement spaced{
        Kind::PrivateCore, "builds/private core: beta.zip", "Beta: Testers", 5, core.sha256, signedTime};
    const auto made = sign(spaced, studio);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(verify(*made, spaced, releaseKey)) << *made;
}

} // namespace
