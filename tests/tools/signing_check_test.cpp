// `kestrin-publish check` on a signed release folder: each fault of a signature (missing, damaged,
// by another key, for another archive, version or kind, an archive changed after signing, a
// version file's signature expired) is a finding with its fix, locally, over HTTP and in the JSON
// report; and a folder that publishes another version than the one expected is one too.
#include "signing_fixture.h"

#include "loopback_server.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

using namespace signingtest;

// Each test starts with two complete signed folders: `old` at core 1 and patch 1.5, `out` at core
// 2 and patch 2.5. Both are made from the same builds with the same key, so files taken from `old`
// carry genuine signatures that are only out of date.
class SigningCheckTest : public SigningTest {
protected:
    void SetUp() override
    {
        // The base SetUp comes first: it writes the builds, keys and settings that publishFolder
        // reads.
        SigningTest::SetUp();
        publishFolder(old, "1", "1.5");
        publishFolder(out, "2", "2.5");
    }

    // Checks with default options, so no version is expected; the console output is dropped and
    // only the report is returned.
    check::Report check(const std::string& location)
    {
        Captured captured;
        return check::run(settings, location, {}, captured.console);
    }

    // A signature file for the archive at `file`, signed with `with` as `archive`, `kind`, `label`.
    static std::string signedFor(const fs::path& file, const fs::path& with, const std::string& archive,
        Kind kind, const std::string& label)
    {
        // The signed name, kind and label are passed apart from the file, so a test can sign the
        // real bytes under a wrong description.
        return testsupport::signFile(with, file, kind, archive, label);
    }

    // Initialised after the base class, so `root` already holds the scratch path.
    fs::path old = root / "old"; // the same releases one version earlier
};

TEST_F(SigningCheckTest, ASignedFolderIsSoundLocallyAndOverHttp)
{
    // A sound folder gives an empty list and the loop does nothing; otherwise each finding becomes
    // its own failure with its text.
    for (const auto& finding : check(out.string()).findings)
        ADD_FAILURE() << finding.code << " " << finding.file << ": " << finding.problem;
    testsupport::LoopbackServer server(out);
    for (const auto& finding : check(server.url()).findings)
        ADD_FAILURE() << finding.code << " " << finding.file << ": " << finding.problem;
    // The request log proves that the check over HTTP really fetched a signature, and did not pass
    // because it never asked for one.
    const auto requests = server.requests();
    EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& r) { return r.path == "/patch.zip.sig"; }));
}

TEST_F(SigningCheckTest, CheckCatchesEachFaultOfASignature)
{
    using Make = std::function<void(const fs::path& folder)>;
    // The inner lambda captures by copy, since it runs long after the temporary string behind
    // `name` is gone.
    const auto remove
        = [](const std::string& name) { return [=](const fs::path& f) { fs::remove(f / name); }; };
    // With `as` left empty each file keeps its name. With `as` given, every name would be written
    // to that one target, so such a call passes a single name.
    const auto fromOld = [this](std::vector<std::string> names, std::string as = "") {
        return [=, this](const fs::path& f) {
            for (const std::string& name : names)
                fs::copy_file(old / name, f / (as.empty() ? name : as), fs::copy_options::overwrite_existing);
        };
    };
    // Reads the file, passes its whole content through `change` and writes the result back under
    // the same name.
    const auto write = [](const std::string& name, std::function<std::string(std::string)> change) {
        return [=](const fs::path& f) { writeFile(f / name, change(testsupport::readFile(f / name))); };
    };
    struct Case {
        std::string fault;
        Make make;
        std::string code;
        std::string file;
        std::string says; // a piece of the finding's text
    };
    // Each case breaks one thing and names the code, file and text that must come back. The last
    // one turns a signed line such as "size: 345" into "size: 1345": the file is still well
    // formed, but the signature no longer fits its text, so the key is reported and not damage.
    const std::vector<Case> cases{
        {"core's signature missing", remove("core-lnx.zip.sig"), "signature-missing", "core-lnx.zip.sig",
            "HTTP error: #404"},
        {"private patch's signature missing", remove("private-patch.zip.sig"), "signature-missing",
            "private-patch.zip.sig", "when it would install private-patch.zip"},
        {"one changed byte in the patch",
            write("patch.zip",
                [](std::string bytes) {
                    // Flipping the lowest bit always changes the byte and keeps the length, so
                    // only the digest can tell the archive from the signed one.
                    bytes[bytes.size() / 2] ^= 0x01;
                    return bytes;
                }),
            "signature-mismatch", "patch.zip.sig", "the archive's SHA-256 is"},
        {"signed by another key",
            [&](const fs::path& f) {
                // Name, kind and version are all right here, which leaves the key as the only
                // possible fault.
                writeFile(f / "core-lnx.zip.sig",
                    signedFor(f / "core-lnx.zip", otherKey, "core-lnx.zip", Kind::Core, "2"));
            },
            "signature-key", "core-lnx.zip.sig", "not signed by the release key"},
        {"signed for another archive name",
            [&](const fs::path& f) {
                // The right key signs the right bytes; only the archive name in the statement is
                // wrong.
                writeFile(f / "core-lnx.zip.sig",
                    signedFor(f / "core-lnx.zip", key, "core-win.zip", Kind::Core, "2"));
            },
            "signature-mismatch", "core-lnx.zip.sig", "signed for the archive 'core-win.zip'"},
        {"an older version's signature", fromOld({"core-lnx.zip.sig"}), "signature-mismatch",
            "core-lnx.zip.sig", "signed for the version '1', not '2'"},
        {"an older patch with its own signature (a roll-back)", fromOld({"patch.zip", "patch.zip.sig"}),
            "signature-mismatch", "patch.zip.sig", "signed for the version '1.5', not '2.5'"},
        {"the core's signature copied to the patch",
            [](const fs::path& f) {
                // The name and version differ as well ('core-lnx.zip' and '2' against 'patch.zip'
                // and '2.5'), but the finding has to speak of the kind.
                fs::copy_file(
                    f / "core-lnx.zip.sig", f / "patch.zip.sig", fs::copy_options::overwrite_existing);
            },
            "signature-mismatch", "patch.zip.sig", "signed as a core archive, not as a patch archive"},
        {"the core's signature copied to the private core",
            fromOld({"core-lnx.zip.sig"}, "private-core-lnx.zip.sig"), "signature-mismatch",
            "private-core-lnx.zip.sig", "not as a private core archive"},
        {"a signature cut short",
            write("core-lnx.zip.sig", [](std::string text) { return text.substr(0, text.size() / 2); }),
            "signature-damaged", "core-lnx.zip.sig", "cut short"},
        {"a signature saved with CR LF lines",
            write("patch.zip.sig",
                [](std::string text) {
                    // Every "\n" becomes "\r\n", so "a\n" grows from two bytes to three. The text
                    // looks the same in an editor, hence a finding that names the CR.
                    std::string crlf;
                    for (char c : text)
                        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
                    return crlf;
                }),
            "signature-damaged", "patch.zip.sig", "has a CR"},
        {"a signature past the size limit",
            write("core-lnx.zip.sig", [](std::string text) { return text + std::string(5000, '#'); }),
            "signature-damaged", "core-lnx.zip.sig", "larger than 4096 bytes"},
        {"a changed size in the signed lines",
            write("core-lnx.zip.sig",
                [](std::string text) { return text.replace(text.find("size: "), 6, "size: 1"); }),
            "signature-key", "core-lnx.zip.sig", "not signed by the release key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Every case works on a fresh copy of `out`. The old copy must go first: fs::copy without
        // an overwrite option fails on files that exist, and an earlier fault would leak into the
        // next case.
        const fs::path folder = root / "broken";
        fs::remove_all(folder);
        fs::copy(out, folder, fs::copy_options::recursive);
        c.make(folder);
        const auto report = check(folder.string());
        // Code and file must both match, as the same code on another archive would be the wrong
        // finding.
        const auto found = std::ranges::find_if(
            report.findings, [&](const check::Finding& f) { return f.code == c.code && f.file == c.file; });
        // Guards the dereferences below. A fatal failure ends the whole test, so the cases after
        // it do not run.
        ASSERT_NE(found, report.findings.end()) << "expected " << c.code << " on " << c.file;
        EXPECT_NE(found->problem.find(c.says), std::string::npos) << found->problem;
        EXPECT_NE(found->fix.find("--signing-key FILE"), std::string::npos) << found->fix;
        // Only that signature is at fault.
        for (const check::Finding& finding : report.findings)
            EXPECT_TRUE(!finding.code.starts_with("signature-") || finding.file == c.file) << finding.code;
    }
}

TEST_F(SigningCheckTest, AMissingSignatureOverHttpIsAFindingInTheJsonReport)
{
    fs::remove(out / "patch.zip.sig");
    testsupport::LoopbackServer server(out);
    Captured json;
    // Findings give exit code 1; a refused release, tested further down, gives 2.
    EXPECT_EQ(
        cli::run(std::vector<std::string>{"check", "--json", "--settings", settingsFile(), server.url()},
            json.console),
        1);
    const auto document = nlohmann::json::parse(json.out.str());
    EXPECT_EQ(document["sound"], false);
    // Only the signature findings are collected, so the count below shows that one missing file is
    // reported once.
    std::vector<nlohmann::json> signatures;
    for (const auto& finding : document["findings"])
        if (finding["code"].get<std::string>().starts_with("signature-"))
            signatures.push_back(finding);
    // Has to be fatal, because the lines below index the first element.
    ASSERT_EQ(signatures.size(), 1u) << json.out.str();
    EXPECT_EQ(signatures[0]["code"], "signature-missing");
    EXPECT_EQ(signatures[0]["severity"], "finding");
    EXPECT_EQ(signatures[0]["where"], "patch.zip.sig");
    // The fix carries the version the folder really publishes, 2.5, while BASE and FILE stay for
    // the user to fill in.
    EXPECT_EQ(signatures[0]["fix"],
        "publish patch.zip again with 'kestrin-publish patch --version 2.5 --base BASE --signing-key FILE'");
}

TEST_F(SigningCheckTest, CheckHoldsTheVersionFileToItsSignature)
{
    using namespace std::chrono_literals;
    // Signs whatever `version` file the folder holds, so the bytes always match and only the key,
    // label or times given here can be at fault.
    const auto signVersion = [](const fs::path& keyFile, const std::string& label, signature::Time signedAt,
                                 std::optional<signature::Time> expires) {
        return [=](const fs::path& f) {
            testsupport::ReleaseKey signer{signature::readPrivateKeyFile(keyFile).value(), ""};
            writeFile(f / "version.sig",
                testsupport::signBytes(signer, Kind::Version, "version", label,
                    testsupport::readFile(f / "version"), signedAt, expires));
        };
    };
    // Read once, so all cases count from the same moment: signed at now - 72h and expired at now -
    // 48h means valid for one day and expired for two.
    const auto now = testsupport::now();
    struct Case {
        std::string fault;
        std::function<void(const fs::path&)> make;
        std::string code; // empty: the folder stays sound
        std::string says;
        // True when the result belongs in the report's notes, with the findings left empty.
        bool note = false;
    };
    // The case with label '1.5' and a past expiry has two faults, yet the loop accepts exactly one
    // finding, so the mismatch must take the place of the expiry.
    const std::vector<Case> cases{
        {"missing", [](const fs::path& f) { fs::remove(f / "version.sig"); }, "signature-missing",
            "the updater shows \"Failed to reach the remote server's version.sig information file.\" at every start"},
        {"the older version's signature left beside the new version",
            [this](const fs::path& f) {
                fs::copy_file(old / "version.sig", f / "version.sig", fs::copy_options::overwrite_existing);
            },
            "signature-mismatch", "the signed one is"},
        {"the whole older release, signed as it was: a roll-back, sound but for what is expected",
            [this](const fs::path& f) {
                // The folder is emptied first so that no file of the newer release stays behind.
                // What remains agrees with itself, and only the expected version can give it away.
                fs::remove_all(f);
                fs::copy(old, f, fs::copy_options::recursive);
            },
            "version-unexpected", "publishes 1.5 where 2.5 should be live"},
        {"signed by another key", signVersion(otherKey, "2.5", now, std::nullopt), "signature-key",
            "not signed by the release key"},
        {"expired two days ago", signVersion(key, "2.5", now - 72h, now - 48h), "signature-expired",
            "Error: the published version of Tarrowind could not be verified."},
        {"expired an hour ago: within the players' tolerance, still a finding for the studio",
            signVersion(key, "2.5", now - 72h, now - 1h), "signature-expired", "expired at"},
        {"expired and for another version: the version is told",
            signVersion(key, "1.5", now - 72h, now - 48h), "signature-mismatch",
            "signed for the version '1.5', not '2.5'"},
        {"expires in three days", signVersion(key, "2.5", now, now + 72h), "signature-expiring", "expires at",
            true},
        {"expires in a month", signVersion(key, "2.5", now, now + 24h * 30), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const fs::path folder = root / "broken";
        fs::remove_all(folder);
        fs::copy(out, folder, fs::copy_options::recursive);
        c.make(folder);
        Captured captured;
        // All cases expect 2.5, the version `out` publishes, so this option adds a finding only
        // for the rolled-back folder.
        const auto report = check::run(settings, folder.string(), {.expectVersion = 2.5}, captured.console);
        const auto& list = c.note ? report.notes : report.findings;
        // For a folder that stays sound only the findings are looked at; there is no entry to
        // search for.
        if (c.code.empty()) {
            for (const auto& finding : report.findings)
                ADD_FAILURE() << finding.code << " " << finding.file << ": " << finding.problem;
            continue;
        }
        const auto found = std::ranges::find(list, c.code, &check::Finding::code);
        ASSERT_NE(found, list.end()) << "expected " << c.code;
        EXPECT_NE(found->problem.find(c.says), std::string::npos) << found->problem;
        // The file is compared for signature codes only; version-unexpected is matched by code and
        // text alone.
        if (c.code.starts_with("signature-")) {
            EXPECT_EQ(found->file, "version.sig");
        }
        if (c.note) {
            // A signature that is still valid must not make the folder unsound. The message is
            // evaluated only on failure, when the list has an element to show.
            EXPECT_TRUE(report.findings.empty()) << report.findings.front().code;
        } else {
            // The search above already found one entry, so back() is valid even when the count is
            // wrong.
            EXPECT_EQ(report.findings.size(), 1u) << report.findings.back().code;
        }
    }
}

// The folder is uploaded whole: check finds a private key in it under any name, also behind a
// link to a folder, and the releases refuse such a folder before anything is written.
TEST_F(SigningCheckTest, APrivateKeyInTheFolderIsAFindingAndRefused)
{
    fs::create_directories(out / "backup");
    // An ordinary text name leaves only the content to reveal the key.
    fs::copy_file(key, out / "backup" / "notes.txt");
    auto report = check(out.string());
    EXPECT_TRUE(std::ranges::any_of(report.findings, [](const check::Finding& f) {
        return f.code == "folder-private-key" && f.file == "backup/notes.txt";
    }));
    // Removed so that the refusal below can only come from the linked keys.
    fs::remove_all(out / "backup");

    // The finding must name the path as seen from the folder, keys/release.pem, and not the link's
    // target.
    fs::create_directory_symlink(keys, out / "keys");
    // This link leads back to its own folder, so a walk that follows links must also notice where
    // it has been in order to end.
    fs::create_directory_symlink(out, out / "keys-loop");
    report = check(out.string());
    EXPECT_TRUE(std::ranges::any_of(report.findings, [](const check::Finding& f) {
        return f.code == "folder-private-key" && f.file == "keys/release.pem";
    }));
    // Comparing the tree before and after shows that the refused release left nothing behind.
    const auto before = testsupport::tree(out);
    Captured refused;
    EXPECT_EQ(release::core(request("3", base, out), refused.console), 2) << refused.all();
    EXPECT_NE(refused.all().find("release.pem"), std::string::npos) << refused.all();
    EXPECT_EQ(testsupport::tree(out), before);
}

} // namespace
