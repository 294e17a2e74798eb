// CTest labels: threads
// Signed releases through the whole program on a loopback server: with a releaseKey, each
// archive is installed only as its signature file describes it, and anything else is refused
// with the corrupted box before a single member is written. The keys are made at run time.
#include "channel/build_record.h"
#include "gui/window.h"
#include "program.h"
#include "program_test.h"
#include "release_keys.h"
#include "signature/statement.h"
#include "test_archives.h"
#include "updater/pipeline.h"
#include "updater/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

using gui::Entry;
using signature::Kind;
using testsupport::boxes;
using testsupport::contact;
using testsupport::makeZip;
using testsupport::Reply;
using testsupport::zipFile;

const std::string corruptedCore = "Local archive core-lnx.zip is corrupted." + std::string(contact);
const std::string corruptedPatch = "Local archive patch.zip is corrupted." + std::string(contact);
const std::string corruptedBeta = "Local archive beta-core.zip is corrupted." + std::string(contact);

using Keys = testsupport::ReleaseKey;

// `label` is the published version for a core or a patch, such as "19.5", and the channel's name,
// "Beta", for a private archive. No signing time is passed; the roll-back test, which needs one,
// calls signBytes itself.
std::string signFor(
    const Keys& keys, Kind kind, const std::string& name, const std::string& label, const std::string& bytes)
{
    return testsupport::signBytes(keys, kind, name, label, bytes);
}

class SignedRelease : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        updater::setProgramName("kestrin");
    }

    // One install through the program: the entry chosen with `local` installed and `remote`
    // published, archive and signature served as given.
    struct Case {
        // The tables below use designated initializers, which must follow the order of these
        // fields, so moving one here breaks the tables that name it.
        std::string what{};
        Entry entry = Entry::Update;
        // The pair decides which archive an Update asks for: from 0 to 19 it is core-lnx.zip, from
        // 19 to 19.5 it is patch.zip.
        std::string local = "0";
        std::string remote = "19";
        // Empty for an unsigned build. It may hold several public keys separated by a space.
        std::string releaseKey{}; // the build's setting
        std::string archive{};    // its name on the server
        std::string served{};     // the archive's bytes as served
        Reply::Framing framing = Reply::Framing::Length;
        std::optional<Reply> signature{}; // ARCHIVE.sig's answer; none: no request expected
        std::string box{};                // empty: the install succeeds
        // A piece of the reason on standard error; none: no reason of a signature is written.
        std::optional<std::string> reason = std::nullopt;
        // False where the signature alone already ends the run; a download refused for its own
        // bytes or its announced length was still requested.
        bool archiveFetched = true;
    };

    // Serves the case, runs one install, then compares three things: what was requested, what the
    // player was shown, and what is left on disk. The server and the game folder are shared by all
    // cases of a test, so the end of this method clears up for the next one.
    void run(const Case& c)
    {
        SCOPED_TRACE(c.what);
        config::Settings settings = testsupport::channelSettings(server.url());
        settings.releaseKey = c.releaseKey;
        // Served even where no request for it is expected, so a program that ignored the signature
        // would really install it and fail the checks below.
        server.reply("/" + c.archive, {.body = c.served, .framing = c.framing});
        if (c.signature)
            server.reply("/" + c.archive + ".sig", *c.signature);
        // A marker: a successful Update replaces it, and after a refusal it must still be there.
        game.write("game.bin", "installed before");
        // Stays the release key even when the archive is signed by `other`, so the archive's
        // signature is the one thing wrong in that case.
        versionKey = c.releaseKey.empty() ? nullptr : &release;
        start(c.local, c.remote, settings);
        // The server's list still holds the requests of earlier cases and any made by start; only
        // those from this index on belong to the install.
        const std::size_t before = server.requests().size();

        testing::internal::CaptureStderr();
        ASSERT_TRUE(testsupport::choose(c.entry));
        const std::string errors = testing::internal::GetCapturedStderr();

        // The archive and its signature file, in the order asked for.
        std::vector<std::string> fetched;
        // The prefix matches both the archive and its .sig, for example /patch.zip and
        // /patch.zip.sig, and drops requests for anything else.
        for (std::size_t i = before; i < server.requests().size(); ++i)
            if (const std::string path = server.requests()[i].path; path.starts_with("/" + c.archive))
                fetched.push_back(path);
        // Compared as a list, so the order counts too: the signature has to be requested before
        // the archive, and each of them once.
        std::vector<std::string> expected;
        if (c.signature)
            expected.push_back("/" + c.archive + ".sig");
        if (c.archiveFetched)
            expected.push_back("/" + c.archive);
        EXPECT_EQ(fetched, expected);

        const bool toGameFolder = c.entry == Entry::Update;
        if (c.box.empty()) {
            EXPECT_TRUE(boxes().empty()) << (boxes().empty() ? "" : boxes().front().text);
            if (toGameFolder) {
                EXPECT_EQ(labels.back(), "Tarrowind is now up to date!");
                // The archives carry their version in game.bin, so "binary v19.5" shows that the
                // patch, and not the core, was extracted.
                EXPECT_EQ(game.read("game.bin"), "binary v" + c.remote);
            } else {
                // A private core is unpacked into the channel's own folder, so the marker in the
                // game folder says nothing about it.
                EXPECT_EQ(game.read("Beta/bin/beta.bin"), "beta core");
            }
            EXPECT_FALSE(std::filesystem::exists(game.path / c.archive));
        } else {
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(boxes().front().text, c.box);
            EXPECT_TRUE(testsupport::programEnded());
            // npos when no such line was written. The search for the reason starts from here, so
            // text earlier on standard error cannot satisfy it.
            const std::size_t line = errors.find("Kestrin: " + c.archive + ".sig: ");
            // The reason is also the box's details, for a player who never sees the terminal.
            if (c.reason) {
                // An empty reason still demands the line but accepts whatever it says, since an
                // empty string is found at any position. The damaged signature uses this; the
                // missing one has no reason at all and takes the other branch.
                EXPECT_NE(line, std::string::npos) << errors;
                EXPECT_NE(errors.find(*c.reason, line), std::string::npos) << errors;
                // The box leaves out the "Kestrin: " that starts the line on standard error.
                EXPECT_TRUE(boxes().front().details.starts_with(c.archive + ".sig: "))
                    << boxes().front().details;
                EXPECT_NE(boxes().front().details.find(*c.reason), std::string::npos)
                    << boxes().front().details;
            } else {
                EXPECT_EQ(line, std::string::npos) << errors;
                EXPECT_EQ(boxes().front().details, "");
            }
            // Nothing extracted: the game folder as it was, no channel folder.
            EXPECT_EQ(game.read("game.bin"), "installed before");
            EXPECT_EQ(game.read("version"), c.local);
            // Nothing in this method removes the Beta folder, so a table must not put a private
            // install that succeeds ahead of a case that is refused.
            EXPECT_FALSE(std::filesystem::exists(game.path / "Beta"));
            // A download unlike its signature goes with its record: the next run starts clean.
            EXPECT_FALSE(std::filesystem::exists(game.path / c.archive));
            EXPECT_FALSE(std::filesystem::exists(game.path / ("." + c.archive + ".kestrin-download")));
        }
        testsupport::resetProgram();
        testsupport::clearBoxes();
        // Returns false without an error when the file is already gone, as it is after checks that
        // passed. After a failed one it keeps the leftover archive out of the next case.
        std::filesystem::remove(game.path / c.archive);
    }

    // Two independent pairs: the builds under test are given the public text of `release`, and
    // `other` stands for a key they do not accept by itself.
    const Keys release = testsupport::makeReleaseKey();
    const Keys other = testsupport::makeReleaseKey();
    // The version member is what moves the installed version on, so it has to agree with the
    // version published in the case.
    const std::string core19 = makeZip({zipFile("game.bin", "binary v19"), zipFile("version", "19")});
    const std::string core18 = makeZip({zipFile("game.bin", "binary v18"), zipFile("version", "18")});
    const std::string patch = makeZip({zipFile("game.bin", "binary v19.5"), zipFile("version", "19.5")});
    const std::string beta = makeZip({zipFile("bin/beta.bin", "beta core")});
    Reply signedCore() const { return {.body = signFor(release, Kind::Core, "core-lnx.zip", "19", core19)}; }
};

TEST_F(SignedRelease, ArchivesSignedByTheReleaseKeyInstall)
{
    // The key that did not sign comes first, so the install succeeds only if the program goes on
    // to the second key.
    const std::string both = other.publicText + " " + release.publicText;
    // Each signature matches its archive in key, kind, name, label and bytes. The last case has
    // neither key nor signature, so run expects a single request, the archive's, and a .sig
    // request would fail it.
    const Case cases[] = {
        Case{.what = "core",
            .releaseKey = release.publicText,
            .archive = "core-lnx.zip",
            .served = core19,
            .signature = signedCore()},
        Case{.what = "patch, with the decimal version",
            .local = "19",
            .remote = "19.5",
            .releaseKey = release.publicText,
            .archive = "patch.zip",
            .served = patch,
            .signature = Reply{.body = signFor(release, Kind::Patch, "patch.zip", "19.5", patch)}},
        Case{.what = "two keys, signed by the second",
            .releaseKey = both,
            .archive = "core-lnx.zip",
            .served = core19,
            .signature = signedCore()},
        Case{.what = "private core, with the channel's name",
            .entry = Entry::PrivateCore,
            .local = "19",
            .releaseKey = release.publicText,
            .archive = "beta-core.zip",
            .served = beta,
            .signature = Reply{.body = signFor(release, Kind::PrivateCore, "beta-core.zip", "Beta", beta)}},
        Case{
            .what = "unsigned build: no signature is asked for", .archive = "core-lnx.zip", .served = core19},
    };
    for (const Case& c : cases)
        run(c);
}

TEST_F(SignedRelease, ASignatureThatDoesNotHoldRefusesTheArchiveBeforeItsRequest)
{
    const std::string key = release.publicText;
    // The base for two bad files: its first half is the damaged one, and with signatureFileLimit
    // more characters behind it, it exceeds the limit by its own length.
    const std::string good = signedCore().body;
    // Most rows spoil one property of an otherwise valid signature. In the roll-back row the
    // signature is genuine and fits core18 exactly; only its version, 18 where 19 is published,
    // gives it away. The core's signature offered for the patch differs in kind, name and version
    // at once, and the expected reason shows that the kind is reported first. A 404 is no verdict
    // on a signature, so that row expects the request's own box and no reason.
    const Case cases[] = {
        Case{.what = "another key",
            .releaseKey = key,
            .archive = "core-lnx.zip",
            .served = core19,
            .signature = Reply{.body = signFor(other, Kind::Core, "core-lnx.zip", "19", core19)},
            .box = corruptedCore,
            .reason = "not signed by the release key",
            .archiveFetched = false},
        Case{.what = "another archive's name",
            .releaseKey = key,
            .archive = "core-lnx.zip",
            .served = core19,
            .signature = Reply{.body = signFor(release, Kind::Core, "core-win.zip", "19", core19)},
            .box = corruptedCore,
            .reason = "'core-win.zip'",
            .archiveFetched = false},
        Case{.what = "an older version: a roll-back",
            .releaseKey = key,
            .archive = "core-lnx.zip",
            .served = core18,
            .signature = Reply{.body = signFor(release, Kind::Core, "core-lnx.zip", "18", core18)},
            .box = corruptedCore,
            .reason = "'18', not '19'",
            .archiveFetched = false},
        Case{.what = "the core's signature offered for the patch",
            .local = "19",
            .remote = "19.5",
            .releaseKey = key,
            .archive = "patch.zip",
            .served = core19,
            .signature = signedCore(),
            .box = corruptedPatch,
            .reason = "signed as a core archive, not as a patch archive",
            .archiveFetched = false},
        Case{.what = "a private core signed as the private patch",
            .entry = Entry::PrivateCore,
            .local = "19",
            .releaseKey = key,
            .archive = "beta-core.zip",
            .served = beta,
            .signature = Reply{.body = signFor(release, Kind::PrivatePatch, "beta-core.zip", "Beta", beta)},
            .box = corruptedBeta,
            .reason = "not as a private core archive",
            .archiveFetched = false},
        Case{.what = "missing: the request's own box",
            .releaseKey = key,
            .archive = "core-lnx.zip",
            .served = core19,
            .signature = Reply{.status = 404},
            .box = "HTTP error: #404 Not Found." + std::string(contact),
            .archiveFetched = false},
        Case{.what = "damaged",
            .releaseKey = key,
            .archive = "core-lnx.zip",
            .served = core19,
            .signature = Reply{.body = good.substr(0, good.size() / 2)},
            .box = corruptedCore,
            .reason = "",
            .archiveFetched = false},
        Case{.what = "larger than a signature file may be",
            .releaseKey = key,
            .archive = "core-lnx.zip",
            .served = core19,
            .signature = Reply{.body = good + std::string(signature::signatureFileLimit, '#')},
            .box = corruptedCore,
            .reason = "larger than",
            .archiveFetched = false},
    };
    for (const Case& c : cases)
        run(c);
}

// No private roll-back: by the signing times the channel's record holds, a private core signed
// before the installed core, and a private patch signed before the installed core or patch, are
// refused with the corrupted box before the archive is asked for; one signed as late or later
// installs, and the record then holds its time.
TEST_F(SignedRelease, PrivateArchiveSignedBeforeTheInstalledOneIsRefusedBeforeItsDownload)
{
    using std::chrono::days;
    // Ten days back, which puts patchAt eight days back. The latest time used below, patchAt plus
    // one day, is then still seven days in the past, so no row depends on a signature from the
    // future.
    const signature::Time coreAt
        = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - days(10);
    const signature::Time patchAt = coreAt + days(2);
    const std::string betaPatch = makeZip({zipFile("bin/beta.bin", "beta patch")});
    // One installed state of the channel and one archive offered to it. The name, kind and key are
    // right in every row, so the signing time alone decides.
    struct RollBack {
        std::string what;
        Entry entry;
        bool complete; // the record's state; Core is offered only over one that is not
        bool patched;  // the record names a patch signed at patchAt
        signature::Time signedAt;
        std::string reason; // empty: it installs
    };
    // In the first row the patch is signed at coreAt plus one day: newer than the core, so only
    // the installed patch can refuse it. In the third it is older than both, and the core is the
    // one named. Equal times install, because only an earlier one is refused. The last row's core
    // is two days older than the installed patch and still installs: a core is measured against
    // the installed core alone.
    const std::vector<RollBack> cases = {
        {"patch older than the installed patch", Entry::PrivatePatch, true, true, patchAt - days(1),
            "is older than the installed patch beta-patch.zip"},
        {"patch older than the installed core", Entry::PrivatePatch, true, false, coreAt - days(1),
            "is older than the installed core beta-core.zip"},
        {"patch older than the core, the installed patch newer", Entry::PrivatePatch, true, true,
            coreAt - days(1), "is older than the installed core"},
        {"patch signed with the installed patch", Entry::PrivatePatch, true, true, patchAt, ""},
        {"newer patch", Entry::PrivatePatch, true, true, patchAt + days(1), ""},
        {"core older than the core of a patch cut short", Entry::PrivateCore, false, true, coreAt - days(1),
            "is older than the installed core beta-core.zip"},
        {"core signed with the installed core", Entry::PrivateCore, false, true, coreAt, ""},
    };
    for (const RollBack& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rows leave their own files and record here, and each row has to start from
        // exactly the record it describes.
        std::filesystem::remove_all(game.path / "Beta");
        buildRecord::Record installed{
            .complete = c.complete, .core = {"beta-core.zip", coreAt}, .patch = std::nullopt};
        if (c.patched)
            installed.patch = buildRecord::Installed{"beta-patch.zip", patchAt};
        game.write("Beta/bin/beta.bin", "installed");
        // Written in the program's own format, so the install reads it as the record of an earlier
        // run.
        game.write("Beta/.kestrin-channel", buildRecord::format(installed));
        const bool isPatch = c.entry == Entry::PrivatePatch;
        const std::string archive = isPatch ? "beta-patch.zip" : "beta-core.zip";
        const std::string& served = isPatch ? betaPatch : beta;
        server.reply("/" + archive, {.body = served});
        // Signs exactly the bytes served, with the row's time as the last argument.
        server.reply("/" + archive + ".sig",
            {.body = testsupport::signBytes(release, isPatch ? Kind::PrivatePatch : Kind::PrivateCore,
                 archive, "Beta", served, c.signedAt)});
        config::Settings settings = testsupport::channelSettings(server.url());
        settings.releaseKey = release.publicText;
        versionKey = &release;
        // Installed and published versions are equal, so the game itself has no update pending and
        // the private entry is the only work.
        start("19", "19", settings);
        const std::size_t before = server.requests().size();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(testsupport::choose(c.entry));
        std::ignore = testing::internal::GetCapturedStderr();
        std::size_t archiveFetches = 0;
        // Compares the whole path, so the request for the .sig is not counted, unlike the prefix
        // match in run.
        for (std::size_t i = before; i < server.requests().size(); ++i)
            archiveFetches += server.requests()[i].path == "/" + archive ? 1 : 0;
        if (c.reason.empty()) {
            EXPECT_TRUE(boxes().empty()) << boxes().front().text;
            EXPECT_EQ(archiveFetches, 1u);
            // What the record must say afterwards. A patch replaces the patch entry and keeps the
            // core's; a core drops the patch entry, since the new core has no patch on it. Either
            // way the record ends up complete, even if it was not before.
            buildRecord::Record now{.complete = true, .core = installed.core, .patch = installed.patch};
            if (isPatch)
                now.patch = buildRecord::Installed{archive, c.signedAt};
            else
                now = {.complete = true, .core = {archive, c.signedAt}, .patch = std::nullopt};
            EXPECT_EQ(game.read("Beta/.kestrin-channel"), buildRecord::format(now));
        } else {
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(
                boxes().front().text, "Local archive " + archive + " is corrupted." + std::string(contact));
            EXPECT_NE(boxes().front().details.find(c.reason), std::string::npos) << boxes().front().details;
            EXPECT_EQ(archiveFetches, 0u);
            EXPECT_EQ(game.read("Beta/bin/beta.bin"), "installed");
            // A refusal leaves the record byte for byte as it was, including the state of one that
            // was not complete.
            EXPECT_EQ(game.read("Beta/.kestrin-channel"), buildRecord::format(installed));
        }
        testsupport::resetProgram();
        testsupport::clearBoxes();
    }
}

TEST_F(SignedRelease, ADownloadUnlikeItsSignatureIsDeletedUnopened)
{
    std::string changed = core19;
    // Flips the lowest bit of the middle byte. The length stays the same, so only the hash can
    // tell the difference.
    changed[changed.size() / 2] ^= 0x01;
    // Every row fetches the archive, because the signature itself is good. With a length
    // announced, a wrong size is caught by comparing the numbers; chunked framing announces none,
    // so an excess shows only as the bytes arrive, and a changed byte only once the whole is
    // hashed. The expected reasons tell these ways apart.
    const Case cases[] = {
        Case{.what = "one changed byte",
            .releaseKey = release.publicText,
            .archive = "core-lnx.zip",
            .served = changed,
            .signature = signedCore(),
            .box = corruptedCore,
            .reason = "the archive's SHA-256 is "},
        // A length announced unlike the signed size is refused before anything is written.
        Case{.what = "one byte short",
            .releaseKey = release.publicText,
            .archive = "core-lnx.zip",
            .served = core19.substr(1),
            .signature = signedCore(),
            .box = corruptedCore,
            .reason = "the server announces " + std::to_string(core19.size() - 1) + " bytes, the signature "
                + std::to_string(core19.size())},
        Case{.what = "more bytes than signed",
            .releaseKey = release.publicText,
            .archive = "core-lnx.zip",
            .served = core19 + std::string(1000, 'x'),
            .signature = signedCore(),
            .box = corruptedCore,
            .reason = "the server announces " + std::to_string(core19.size() + 1000) + " bytes"},
        // Without a length, stopped once more bytes arrive than signed.
        Case{.what = "more bytes than signed, unannounced",
            .releaseKey = release.publicText,
            .archive = "core-lnx.zip",
            .served = core19 + std::string(1000, 'x'),
            .framing = Reply::Framing::Chunked,
            .signature = signedCore(),
            .box = corruptedCore,
            .reason = "larger than the " + std::to_string(core19.size()) + " bytes signed"},
        Case{.what = "one changed byte, unannounced",
            .releaseKey = release.publicText,
            .archive = "core-lnx.zip",
            .served = changed,
            .framing = Reply::Framing::Chunked,
            .signature = signedCore(),
            .box = corruptedCore,
            .reason = "the archive's SHA-256 is "},
    };
    for (const Case& c : cases)
        run(c);
}

// The file that was written and hashed is the file extracted: the name replaced while the
// download runs (here while the disk space warning is up, the file made already) changes
// nothing, and that name, no longer the archive's, is left as it is and reported as not found.
TEST_F(SignedRelease, TheVerifiedFileIsExtractedWhateverItsNameLeadsTo)
{
    // Has the same version as the genuine core but another game.bin, so the content of that file
    // shows which archive was extracted.
    const std::string swapped = makeZip({zipFile("game.bin", "swapped in"), zipFile("version", "19")});
    config::Settings settings = testsupport::channelSettings(server.url());
    settings.releaseKey = release.publicText;
    server.reply("/core-lnx.zip", {.body = core19});
    server.reply("/core-lnx.zip.sig", signedCore());
    // No free space at all brings up the warning box, which is the moment the swap below needs.
    updater::setFreeSpaceProbe([] { return std::optional<std::uint64_t>(0); });
    // Captures locals by reference, which holds because the box appears during choose, inside this
    // test. The check on the text keeps the swap to the warning.
    whileBoxUp = [&](const testsupport::RecordedBox& box) {
        if (!box.text.starts_with("Warning: your hard drive"))
            return;
        testsupport::writeBinary(game.path / "swap.zip", swapped);
        // Renaming points the name at another file and leaves the one already open untouched.
        // Writing straight to core-lnx.zip would change the bytes of the open file itself, which
        // is a different case from the one tested here.
        std::filesystem::rename(game.path / "swap.zip", game.path / "core-lnx.zip");
    };
    versionKey = &release;
    start("0", "19", settings);
    ASSERT_TRUE(testsupport::choose(Entry::Update));

    // The first box is only a warning and the install goes on; the second comes from the name,
    // which no longer leads to the downloaded file.
    ASSERT_EQ(boxes().size(), 2u);
    EXPECT_EQ(boxes()[0].text, "Warning: your hard drive may not have enough space for this download.");
    EXPECT_EQ(boxes()[1].text, "Local archive core-lnx.zip cannot be found." + std::string(contact));
    EXPECT_EQ(game.read("game.bin"), "binary v19");
    EXPECT_EQ(game.read("version"), "19");
    // The swapped file is neither extracted nor deleted.
    EXPECT_EQ(game.read("core-lnx.zip"), swapped);
}

} // namespace
