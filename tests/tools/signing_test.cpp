// Signed releases in kestrin-publish: core, patch and the private archives signed into ARCHIVE.sig
// for their name and the version the labels show (or the channel), and publishing refused
// without a key that releaseKey holds. Keys are made at run time.
#include "signing_fixture.h"

#include "version/version.h"

#include <algorithm>
#include <functional>

namespace {

using namespace signingtest;

// ---------------------------------------------------------------------------- publishing

TEST_F(SigningTest, CoreAndPatchAreSignedForTheVersionTheLabelsShow)
{
    struct Case {
        std::string core, patch;           // as given on the command line
        std::string coreLabel, patchLabel; // as the labels show them: version::whole, version::display
    };
    for (const Case& c : std::vector<Case>{
             {"1", "1.5", "1", "1.5"}, {"1.0", "1.50", "1", "1.5"}, {"20", "20.125", "20", "20.125"}}) {
        SCOPED_TRACE(c.core + " " + c.patch);
        fs::remove_all(out);
        Captured captured;
        auto core = request(c.core, base, out);
        auto patch = request(c.patch, build, out);
        patch.base = base;
        core.force = patch.force = true; // "1.50" is not its own form
        ASSERT_EQ(release::core(core, captured.console), 0) << captured.all();
        ASSERT_EQ(release::patch(patch, captured.console), 0) << captured.all();

        EXPECT_TRUE(verify(out, "core-lnx.zip", Kind::Core, c.coreLabel));
        EXPECT_TRUE(verify(out, "patch.zip", Kind::Patch, c.patchLabel));
        // Neither passes for the other, nor for another version.
        EXPECT_FALSE(verify(out, "patch.zip", Kind::Core, c.patchLabel));
        EXPECT_FALSE(verify(out, "core-lnx.zip", Kind::Core, c.patchLabel));
        EXPECT_NE(captured.out.str().find((out / "core-lnx.zip.sig").string() + ": signed for version "
                      + c.coreLabel + " by the key " + settings.releaseKey),
            std::string::npos)
            << captured.all();
    }

    // The private key is in no file of the folder and in no output.
    const std::string pem = testsupport::readFile(key);
    const std::string body = pem.substr(pem.find('\n') + 1, 40);
    for (const auto& [name, entry] : testsupport::tree(out))
        EXPECT_EQ(entry.find(body), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(out / "release.pem"));
}

TEST_F(SigningTest, PrivateArchivesAreSignedForTheChannel)
{
    settings.privateBuildChannelName = "Testers ✓";
    Captured captured;
    auto core = request("", build, out);
    core.privateBuild = true;
    ASSERT_EQ(release::core(core, captured.console), 0) << captured.all();
    auto patch = request("", base, out);
    patch.privateBuild = true;
    patch.base = build;
    ASSERT_EQ(release::patch(patch, captured.console), 0) << captured.all();

    EXPECT_TRUE(verify(out, "private-core-lnx.zip", Kind::PrivateCore, "Testers ✓"));
    EXPECT_TRUE(verify(out, "private-patch.zip", Kind::PrivatePatch, "Testers ✓"));
    EXPECT_FALSE(verify(out, "private-core-lnx.zip", Kind::PrivateCore, "Private"));
    EXPECT_FALSE(verify(out, "private-patch.zip", Kind::PrivateCore, "Testers ✓"));
    EXPECT_NE(captured.out.str().find("signed for the channel Testers ✓"), std::string::npos)
        << captured.all();
}

TEST_F(SigningTest, PublishingWithoutAKeyThatReleaseKeyHoldsIsRefusedAndWritesNothing)
{
    writeFile(keys / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n");
    struct Case {
        std::string what;
        std::optional<fs::path> key;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no key", std::nullopt, "the settings have a releaseKey, so every release is signed"},
        {"another key", otherKey, "the signing key " + otherKey.string() + " is not one of releaseKey's"},
        {"no such file", keys / "missing.pem", "cannot sign with " + (keys / "missing.pem").string()},
        {"not a key", keys / "not-a-key.pem", "cannot sign with " + (keys / "not-a-key.pem").string()},
    };
    for (const Case& c : cases) {
        for (const bool privateBuild : {false, true}) {
            SCOPED_TRACE(c.what + (privateBuild ? " (private)" : ""));
            Captured captured;
            auto core = request(privateBuild ? "" : "1", base, out);
            core.privateBuild = privateBuild;
            core.signingKey = c.key;
            EXPECT_EQ(release::core(core, captured.console), 2);
            auto patch = request(privateBuild ? "" : "1.5", build, out);
            patch.privateBuild = privateBuild;
            patch.base = base;
            patch.baseVersion = "1";
            patch.signingKey = c.key;
            EXPECT_EQ(release::patch(patch, captured.console), 2);
            EXPECT_NE(captured.err.str().find(c.error), std::string::npos) << captured.all();
            EXPECT_NE(captured.err.str().find("fix: "), std::string::npos) << captured.all();
            EXPECT_FALSE(fs::exists(out)) << captured.all();
        }
    }

    // Either key of two verifies: a studio moving to a new key signs with it.
    settings.releaseKey = publicKeyOf(otherKey) + " " + publicKeyOf(key);
    Captured second;
    EXPECT_EQ(release::core(request("1", base, out), second.console), 0) << second.all();
    EXPECT_TRUE(verify(out, "core-lnx.zip", Kind::Core, "1"));
}

TEST_F(SigningTest, ASignatureThatCannotTakeItsPlaceLeavesNoArchive)
{
    fs::create_directories(out / "core-lnx.zip.sig" / "in-the-way");
    Captured captured;
    EXPECT_EQ(release::core(request("1", base, out), captured.console), 1);
    EXPECT_NE(
        captured.err.str().find((out / "core-lnx.zip.sig").string() + " is in the way"), std::string::npos)
        << captured.all();
    EXPECT_EQ(testsupport::tree(out),
        (std::map<std::string, std::string>{
            {"core-lnx.zip.sig", "folder"}, {"core-lnx.zip.sig/in-the-way", "folder"}}));
}

TEST_F(SigningTest, TheEnvironmentNamesTheKeyWhenTheOptionIsNotGiven)
{
    const std::string s = settingsFile();
    const auto publishCore = [&](std::vector<std::string> options) {
        Captured captured;
        std::vector<std::string> arguments{"core", "--settings", s, "--version", "1", "--force"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {base.string(), out.string()});
        const int status = cli::run(arguments, captured.console);
        return std::pair{status, captured.all()};
    };
    {
        SigningKeyVariable named(key.string());
        EXPECT_EQ(publishCore({}).first, 0);
        EXPECT_TRUE(verify(out, "core-lnx.zip", Kind::Core, "1"));
    }
    {
        // The option comes first.
        SigningKeyVariable named(otherKey.string());
        EXPECT_EQ(publishCore({"--signing-key", key.string()}).first, 0);
        const auto [status, output] = publishCore({});
        EXPECT_EQ(status, 2);
        EXPECT_NE(output.find(otherKey.string() + " is not one of releaseKey's"), std::string::npos)
            << output;
    }
    {
        SigningKeyVariable empty("");
        EXPECT_EQ(publishCore({}).first, 2);
    }
    EXPECT_EQ(publishCore({}).first, 2);
    EXPECT_TRUE(verify(out, "core-lnx.zip", Kind::Core, "1")); // the refused runs left it as it was

    Captured help;
    EXPECT_EQ(cli::run(std::vector<std::string>{"help", "core"}, help.console), 0);
    for (const char* part : {"--signing-key FILE", "KESTRIN_SIGNING_KEY", "one of releaseKey's"})
        EXPECT_NE(help.out.str().find(part), std::string::npos) << part;
}

TEST_F(SigningTest, WithoutReleaseKeyAKeyStillSignsAndNoKeyPublishesAsBefore)
{
    settings.releaseKey.clear();
    Captured signedRun;
    ASSERT_EQ(release::core(request("1", base, out), signedRun.console), 0) << signedRun.all();
    EXPECT_TRUE(fs::exists(out / "core-lnx.zip.sig"));
    EXPECT_NE(
        signedRun.out.str().find("releaseKey is empty: updaters built with these settings do not check"),
        std::string::npos)
        << signedRun.all();

    // check notes a signature that no updater checks.
    Captured checked;
    const auto report = check::run(settings, out.string(), {}, checked.console);
    EXPECT_TRUE(std::ranges::any_of(report.notes, [](const check::Finding& f) {
        return f.code == "signature-unchecked" && f.file == "core-lnx.zip.sig";
    }));

    // Unsigned, the release says nothing of signing, and the signature of the archive it
    // replaces goes with it.
    Captured plain;
    auto plainRequest = request("2", base, out);
    plainRequest.signingKey.reset();
    ASSERT_EQ(release::core(plainRequest, plain.console), 0) << plain.all();
    EXPECT_FALSE(fs::exists(out / "core-lnx.zip.sig"));
    EXPECT_FALSE(fs::exists(out / "version.sig"));
    EXPECT_NE(plain.out.str().find("removed " + (out / "version").string()
                  + ".sig, the signature of the version this release replaces"),
        std::string::npos)
        << plain.all();
    EXPECT_NE(plain.out.str().find("removed " + (out / "core-lnx.zip").string()
                  + ".sig, the signature of the archive this release replaces"),
        std::string::npos)
        << plain.all();
    EXPECT_EQ(plain.all().find("signed"), std::string::npos) << plain.all();
    EXPECT_EQ(plain.all().find("releaseKey"), std::string::npos) << plain.all();
}

// ---------------------------------------------------------------------------- the version file

TEST_F(SigningTest, TheVersionFileIsSignedBesideItAndSignedAgainWithANewExpiry)
{
    using namespace std::chrono_literals;
    const auto releaseKeys = signature::parseReleaseKeys(settings.releaseKey).value();
    // The statement beside the version file, held to it as the updater holds it at `now`.
    const auto versionStatement
        = [&](signature::Time now) -> std::expected<signature::Statement, std::string> {
        const auto read = signature::readSigned(testsupport::readFile(out / "version.sig"), releaseKeys);
        if (!read)
            return read;
        const auto holds
            = signature::checkVersionFile(*read, "version", testsupport::readFile(out / "version"), now);
        if (!holds)
            return std::unexpected(holds.error());
        return read;
    };

    Captured captured;
    const auto before = testsupport::now();
    ASSERT_EQ(release::core(request("1", base, out), captured.console), 0) << captured.all();
    auto core = versionStatement(before);
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(core->label, "1.0");
    EXPECT_EQ(core->expires, std::nullopt);
    EXPECT_GE(*core->signedAt, before);
    EXPECT_NE(captured.out.str().find((out / "version.sig").string() + ": signed for version 1.0 by the key "
                  + settings.releaseKey),
        std::string::npos)
        << captured.all();

    auto patched = request("1.5", build, out);
    patched.base = base;
    patched.validForDays = 30;
    ASSERT_EQ(release::patch(patched, captured.console), 0) << captured.all();
    const auto patch = versionStatement(testsupport::now());
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_EQ(patch->label, "1.5");
    EXPECT_EQ(patch->expires, *patch->signedAt + 24h * 30);
    EXPECT_FALSE(versionStatement(*patch->expires + 25h)) << "valid past its expiry";
    EXPECT_NE(
        captured.out.str().find(", valid until " + signature::timeText(*patch->expires)), std::string::npos)
        << captured.all();

    // Signed again: only the version's signature changes, with its new time and expiry.
    auto tree = testsupport::tree(out);
    Captured again;
    auto resign = request("", base, out);
    resign.validForDays = 7;
    ASSERT_EQ(release::signVersion(resign, again.console), 0) << again.all();
    const auto refreshed = versionStatement(testsupport::now());
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->expires, *refreshed->signedAt + 24h * 7);
    auto after = testsupport::tree(out);
    EXPECT_NE(after["version.sig"], tree["version.sig"]);
    tree.erase("version.sig");
    after.erase("version.sig");
    EXPECT_EQ(after, tree);

    // Without expiry it holds for good; without a key, or with one releaseKey does not hold,
    // nothing changes.
    resign.validForDays.reset();
    ASSERT_EQ(release::signVersion(resign, again.console), 0) << again.all();
    EXPECT_EQ(versionStatement(testsupport::now())->expires, std::nullopt);
    const auto kept = testsupport::tree(out);
    for (const auto& given : {std::optional<fs::path>{}, std::optional<fs::path>{otherKey}}) {
        Captured refused;
        resign.signingKey = given;
        EXPECT_EQ(release::signVersion(resign, refused.console), 2) << refused.all();
        EXPECT_EQ(testsupport::tree(out), kept);
    }
    // The output folder is uploaded whole: a private key in it, or the signing key kept there, is
    // refused before anything is written.
    fs::copy_file(key, out / "keys.bak");
    auto withCopy = testsupport::tree(out);
    for (const fs::path& given : {key, out / "keys.bak"}) {
        Captured refused;
        resign.signingKey = given;
        EXPECT_EQ(release::signVersion(resign, refused.console), 2) << refused.all();
        EXPECT_NE(refused.all().find("keys.bak"), std::string::npos) << refused.all();
        EXPECT_EQ(testsupport::tree(out), withCopy);
    }
    fs::remove(out / "keys.bak");
    // A folder without a version file has nothing to sign.
    Captured empty;
    auto nothing = request("", base, root / "empty");
    EXPECT_EQ(release::signVersion(nothing, empty.console), 1) << empty.all();
    EXPECT_FALSE(fs::exists(root / "empty"));
}

TEST_F(SigningTest, ValidForTakesAWholeNumberOfDays)
{
    const std::string s = settingsFile();
    const auto run = [&](std::vector<std::string> arguments) {
        Captured captured;
        const int status = cli::run(arguments, captured.console);
        return std::pair{status, captured.all()};
    };
    for (const char* wrong : {"0", "-1", "07", "3651", "1.5", "week", ""}) {
        const auto [status, output] = run({"core", "--settings", s, "--version", "1", "--signing-key",
            key.string(), "--valid-for", wrong, base.string(), out.string()});
        EXPECT_EQ(status, 2) << wrong;
        EXPECT_NE(output.find("--valid-for takes a whole number of days from 1 to 3650"), std::string::npos)
            << output;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(run({"core", "--settings", s, "--private", "--signing-key", key.string(), "--valid-for", "30",
                      base.string(), out.string()})
                  .first,
        2);
    EXPECT_EQ(run({"core", "--settings", s, "--version", "1", "--signing-key", key.string(), "--valid-for",
                      "3650", base.string(), out.string()})
                  .first,
        0);
    const auto [status, output] = run(
        {"sign-version", "--settings", s, "--signing-key", key.string(), "--valid-for", "1", out.string()});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("valid until"), std::string::npos) << output;
}

// A version file changed by hand since it was published is not signed unseen.
TEST_F(SigningTest, SignVersionRefusesAnEditedOrOlderVersionUnlessForced)
{
    Captured captured;
    auto patched = request("1.5", build, out);
    patched.base = base;
    ASSERT_EQ(release::core(request("1", base, out), captured.console), 0) << captured.all();
    ASSERT_EQ(release::patch(patched, captured.console), 0) << captured.all();
    const std::string s = settingsFile();
    const auto signVersion = [&](const std::string& text, std::vector<std::string> more) {
        writeFile(out / "version", text);
        const std::string before = testsupport::readFile(out / "version.sig");
        std::vector<std::string> arguments{"sign-version", "--settings", s, "--signing-key", key.string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back(out.string());
        Captured run;
        const int status = cli::run(arguments, run.console);
        return std::tuple{status, run.all(), testsupport::readFile(out / "version.sig") != before};
    };
    struct Case {
        const char* what;
        std::string text;
        bool force;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {"another form of the number", "1.50\n", false, 2, "1.5"},
        {"leading zero", "01.5\n", false, 2, ""},
        {"below the version signed now", "1\n", false, 2, "below the 1.5 its signature names now"},
        {"the same version again", "1.5\n", false, 0, ""},
        {"forced", "1\n", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [status, output, changed]
            = signVersion(c.text, c.force ? std::vector<std::string>{"--force"} : std::vector<std::string>{});
        EXPECT_EQ(status, c.status) << output;
        if (c.status != 0) {
            EXPECT_FALSE(changed);
            EXPECT_NE(output.find(c.says), std::string::npos) << output;
        } else {
            const auto releaseKeys = signature::parseReleaseKeys(settings.releaseKey).value();
            const auto read = signature::readSigned(testsupport::readFile(out / "version.sig"), releaseKeys);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->label, version::display(version::parse(c.text).value()));
        }
    }
}

} // namespace
