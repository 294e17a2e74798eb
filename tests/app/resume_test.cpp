// CTest labels: threads
// Downloads that survive real networks, through the whole program on a loopback server: a
// partial archive is continued by the next run when its record shows the server still offers
// the same file, a connection that breaks while the body arrives is ridden out, and anything in
// doubt starts from zero. The installed tree is always the release's.
#include "gui/window.h"
#include "program.h"
#include "program_test.h"
#include "release_keys.h"
#include "test_archives.h"
#include "updater/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;
using gui::Entry;
using signature::Kind;
using testsupport::boxes;
using testsupport::makeZip;
using testsupport::Reply;
using testsupport::zipFile;

const std::string record = ".core-lnx.zip.kestrin-download";
const std::string interrupted = "The download of the core-lnx.zip archive was interrupted: ";

// Bytes no compressor shrinks, the same every run.
std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

class Resume : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        updater::setProgramName("kestrin");
    }

    config::Settings settings() const
    {
        config::Settings s = testsupport::plainSettings(server.url());
        if (signedBuild) {
            s.releaseKey = key.publicText;
        }
        return s;
    }

    // The core as served, with its signature when the build checks them.
    void serve(Reply reply)
    {
        if (signedBuild)
            server.reply("/core-lnx.zip.sig",
                {.body = testsupport::signBytes(key, Kind::Core, "core-lnx.zip", "19", reply.body)});
        server.reply("/core-lnx.zip", std::move(reply));
    }

    // One run of the program: install, and what it asked the server for the archive.
    std::vector<testsupport::Request> install()
    {
        versionKey = signedBuild ? &key : nullptr;
        start("0", "19", settings());
        const std::size_t before = server.requests("/core-lnx.zip").size();
        EXPECT_TRUE(testsupport::choose(Entry::Update));
        auto asked = server.requests("/core-lnx.zip");
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
        return asked;
    }

    // The body bytes the server sent for the archive in answer to `asked`, at most.
    static std::uint64_t fileSize(const fs::path& path)
    {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        return error ? 0 : size;
    }

    void expectInstalled(const std::string& what)
    {
        EXPECT_TRUE(boxes().empty()) << what << ": " << (boxes().empty() ? "" : boxes().front().text);
        EXPECT_EQ(labels.back(), "Tarrowind is now up to date!") << what;
        EXPECT_EQ(game.read("game.bin"), payload) << what;
        EXPECT_EQ(game.read("version"), "19") << what;
        EXPECT_FALSE(fs::exists(game.path / "core-lnx.zip")) << what;
        EXPECT_FALSE(fs::exists(game.path / record)) << what;
        // The bar ends where an uninterrupted install ends.
        EXPECT_EQ(gui::progress(), testsupport::expectedSteps(archive.size(), 90) + 10) << what;
    }

    // A first run that ends with the partial archive and its record on disk: five cuts are
    // more than the retries ride out.
    std::uint64_t leavePartial(
        std::size_t cutAt, const std::string& etagSent = "\"core-19\"", const std::string& lastModified = "")
    {
        serve({.body = archive,
            .etag = etagSent,
            .lastModified = lastModified,
            .cuts = std::vector<std::size_t>(5, cutAt)});
        install();
        EXPECT_EQ(boxes().size(), 1u);
        EXPECT_TRUE(!boxes().empty() && boxes().back().text.starts_with(interrupted))
            << (boxes().empty() ? "" : boxes().back().text);
        EXPECT_TRUE(fs::exists(game.path / record));
        const std::uint64_t kept = fileSize(game.path / "core-lnx.zip");
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, archive.size());
        testsupport::resetProgram();
        testsupport::clearBoxes();
        return kept;
    }

    bool signedBuild = false;
    const testsupport::ReleaseKey key = testsupport::makeReleaseKey();
    const std::string payload = noise(120'000, 7);
    const std::string archive = makeZip({zipFile("game.bin", payload), zipFile("version", "19")});
    const std::string etag = "\"core-19\"";
};

TEST_F(Resume, ACutTheRetryRidesOutContinuesWhereItStopped)
{
    const std::size_t third = archive.size() / 3;
    serve({.body = archive, .etag = etag, .cuts = {third}});
    const auto asked = install();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].header("Range"), "");
    EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(third) + "-");
    EXPECT_EQ(asked[1].header("If-Range"), etag);
    EXPECT_EQ(asked[1].header("Accept-Encoding"), "identity");
    EXPECT_EQ(asked[1].header("User-Agent"), "Kestrin/3");
    expectInstalled("one cut");
}

TEST_F(Resume, ThePartialArchiveOfAStoppedRunIsContinuedByTheNext)
{
    struct Case {
        std::string what;
        bool signedBuild = false;
        std::function<Reply()> reply; // the second run's answer
        std::function<void(std::uint64_t kept)> check = {};
    };
    const std::vector<Case> cases{
        {.what = "the same file: only the rest is sent",
            .reply = [this] { return Reply{.body = archive, .etag = etag}; }},
        {.what = "no ETag, a Last-Modified date",
            .reply
            = [this] { return Reply{.body = archive, .lastModified = "Sun, 03 Jan 2027 09:00:00 GMT"}; }},
        {.what = "a signed release: the kept bytes are hashed with the rest",
            .signedBuild = true,
            .reply = [this] { return Reply{.body = archive, .etag = etag}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        signedBuild = c.signedBuild;
        Reply second = c.reply();
        const bool byDate = second.etag.empty();
        const std::uint64_t kept = leavePartial(archive.size() / 8, second.etag, second.lastModified);
        serve(second);
        const auto asked = install();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(asked[0].header("If-Range"), byDate ? second.lastModified : etag);
        expectInstalled(c.what);
        testsupport::resetProgram();
        testsupport::clearBoxes();
    }
}

TEST_F(Resume, AnythingInDoubtStartsFromZero)
{
    struct Case {
        std::string what;
        std::function<void()> before; // what the first run left, changed
        std::function<Reply()> reply; // the second run's answer
        std::size_t requests;         // archive requests of the second run
        bool rangeAsked = true;       // the second run's first request asked for a range
    };
    const std::vector<Case> cases{
        {"a server that ignores ranges", [] {},
            [this] { return Reply{.body = archive, .ranges = Reply::Ranges::Ignore, .etag = etag}; }, 1},
        {"the archive changed between the runs", [] {},
            [this] { return Reply{.body = archive, .etag = "\"core-19-again\""}; }, 1},
        {"416", [] {},
            [this] { return Reply{.body = archive, .ranges = Reply::Ranges::Refuse, .etag = etag}; }, 2},
        {"another range than the one asked for", [] {},
            [this] { return Reply{.body = archive, .etag = etag, .claimedStart = 1}; }, 2},
        {"another total", [] {},
            [this] { return Reply{.body = archive, .etag = etag, .claimedTotal = archive.size() + 1}; }, 2},
        {"a partial file without its record", [this] { fs::remove(game.path / record); },
            [this] { return Reply{.body = archive, .etag = etag}; }, 1, false},
        {"a record for another address",
            [this] {
                std::string text = game.read(record);
                text.replace(text.find("url: ") + 5, 4, "https");
                game.write(record, text);
            },
            [this] { return Reply{.body = archive, .etag = etag}; }, 1, false},
        {"a damaged record", [this] { game.write(record, "kestrin-download 1\nurl\n"); },
            [this] { return Reply{.body = archive, .etag = etag}; }, 1, false},
        {"a link in place of the partial file",
            [this] {
                fs::rename(game.path / "core-lnx.zip", game.path / "elsewhere.bin");
                fs::create_symlink(game.path / "elsewhere.bin", game.path / "core-lnx.zip");
            },
            [this] { return Reply{.body = archive, .etag = etag}; }, 1, false},
        {"a weak ETag", [] {}, [this] { return Reply{.body = archive, .etag = etag}; }, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A weak validator says nothing of the bytes: the record holds none, nothing resumes.
        leavePartial(999, c.what == "a weak ETag" ? "W/" + etag : etag);
        c.before();
        const std::string outside = fs::exists(game.path / "elsewhere.bin") ? game.read("elsewhere.bin") : "";
        serve(c.reply());
        const auto asked = install();
        ASSERT_EQ(asked.size(), c.requests);
        EXPECT_EQ(!asked[0].header("Range").empty(), c.rangeAsked);
        if (c.requests == 2) {
            EXPECT_EQ(asked[1].header("Range"), "");
        }
        expectInstalled(c.what);
        if (!outside.empty()) {
            EXPECT_EQ(game.read("elsewhere.bin"), outside);
            fs::remove(game.path / "elsewhere.bin");
        }
        testsupport::resetProgram();
        testsupport::clearBoxes();
    }
}

TEST_F(Resume, ClosedDuringTheDownloadTheNextRunContinues)
{
    serve({.body = archive, .pieces = 40, .gap = std::chrono::milliseconds(20), .etag = etag});
    versionKey = nullptr;
    start("0", "19", settings());
    testsupport::entry(Entry::Update)->trigger();
    ASSERT_TRUE(testsupport::waitUntil([this] { return fileSize(game.path / "core-lnx.zip") > 10'000; }));
    testsupport::entry(Entry::Close)->trigger();
    ASSERT_TRUE(testsupport::waitForOperation());
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(fs::exists(game.path / record));
    testsupport::resetProgram();

    const std::uint64_t kept = fileSize(game.path / "core-lnx.zip");
    serve({.body = archive, .etag = etag});
    const auto asked = install();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
    expectInstalled("closed, then started again");
}

TEST_F(Resume, FiveCutsShowTheBoxAndLeaveWhatCameForTheNextRun)
{
    const std::uint64_t kept = leavePartial(500);
    // Each retry continued the file: five cuts of 500 bytes each.
    EXPECT_EQ(kept, 2500u);
    serve({.body = archive, .etag = etag});
    const auto asked = install();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Range"), "bytes=2500-");
    expectInstalled("after five cuts");
}

TEST_F(Resume, ASignedReleaseWhoseKeptBytesWereAlteredIsRefusedAndStartsCleanAfter)
{
    signedBuild = true;
    leavePartial(archive.size() / 8);
    std::string partial = game.read("core-lnx.zip");
    partial[partial.size() / 2] ^= 0x01;
    game.write("core-lnx.zip", partial);

    serve({.body = archive, .etag = etag});
    testing::internal::CaptureStderr();
    const auto asked = install();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].header("Range").empty());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(
        boxes()[0].text, "Local archive core-lnx.zip is corrupted." + std::string(testsupport::contact));
    EXPECT_NE(boxes()[0].details.find("SHA-256"), std::string::npos) << boxes()[0].details;
    EXPECT_FALSE(fs::exists(game.path / "core-lnx.zip"));
    EXPECT_FALSE(fs::exists(game.path / record));
    EXPECT_EQ(game.read("version"), "0");
    testsupport::resetProgram();
    testsupport::clearBoxes();

    serve({.body = archive, .etag = etag});
    const auto again = install();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].header("Range"), "");
    expectInstalled("the run after");
}

TEST_F(Resume, NoErrorPageIsEverWrittenIntoTheArchive)
{
    leavePartial(999);
    const std::string kept = game.read("core-lnx.zip");
    serve({.status = 503, .body = "<html>busy</html>"});
    install();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_TRUE(boxes()[0].text.starts_with("HTTP error: #503")) << boxes()[0].text;
    EXPECT_EQ(game.read("core-lnx.zip"), kept);
    EXPECT_TRUE(fs::exists(game.path / record));
}

TEST_F(Resume, ABreakOfARetryBeforeItsBodyIsRetriedToo)
{
    // The first answer is cut a third of the way; the retry's answer ends right after its head.
    const std::size_t third = archive.size() / 3;
    serve({.body = archive, .etag = etag, .cuts = {third, 0}});
    const auto asked = install();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].header("Range"), "bytes=" + std::to_string(third) + "-");
    expectInstalled("a retry cut before its body");
}

TEST_F(Resume, AWholeDownloadLeftByAStoppedExtractionIsNotFetchedAgain)
{
    // A folder where a member's file must go stops the extraction after the whole download.
    serve({.body = archive, .etag = etag});
    game.write("game.bin/in-the-way", "x");
    install();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(fileSize(game.path / "core-lnx.zip"), archive.size());
    ASSERT_TRUE(fs::exists(game.path / record));
    testsupport::resetProgram();
    testsupport::clearBoxes();
    fs::remove_all(game.path / "game.bin");

    // Its last byte is asked for again, which shows the server still offers the same file.
    serve({.body = archive, .etag = etag});
    const auto asked = install();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(archive.size() - 1) + "-");
    expectInstalled("the whole file kept");
}

TEST_F(Resume, AnswersThatAreNoArchiveAreRefusedBeforeTheFileIsTouched)
{
    // A part where the whole was asked for.
    serve({.status = 206, .body = archive.substr(1000), .etag = etag});
    install();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
        "Error: the server sent a part of the archive where the whole was asked for."
            + std::string(testsupport::contact));
    EXPECT_FALSE(fs::exists(game.path / "core-lnx.zip"));
    testsupport::resetProgram();
    testsupport::clearBoxes();

    // A signed release answered with another length (a portal's page) keeps what it had.
    signedBuild = true;
    leavePartial(archive.size() / 8);
    const std::string kept = game.read("core-lnx.zip");
    serve({.body = "<html>Sign in to the hotel's network</html>", .ranges = Reply::Ranges::Ignore});
    server.reply("/core-lnx.zip.sig",
        {.body = testsupport::signBytes(key, Kind::Core, "core-lnx.zip", "19", archive)});
    testing::internal::CaptureStderr();
    install();
    std::ignore = testing::internal::GetCapturedStderr();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(
        boxes()[0].text, "Local archive core-lnx.zip is corrupted." + std::string(testsupport::contact));
    EXPECT_NE(boxes()[0].details.find("the server announces"), std::string::npos) << boxes()[0].details;
    EXPECT_EQ(game.read("core-lnx.zip"), kept);
    EXPECT_TRUE(fs::exists(game.path / record));
}

TEST_F(Resume, ABodyThatEndsShortOfTheSignedSizeIsNeverTakenForTheArchive)
{
    // Unannounced, it ends cleanly one byte short: broken, retried from where it stopped, and the
    // server, which has no such byte, ends the run with its answer.
    signedBuild = true;
    serve({.body = archive.substr(0, archive.size() - 1), .framing = Reply::Framing::Chunked, .etag = etag});
    server.reply("/core-lnx.zip.sig",
        {.body = testsupport::signBytes(key, Kind::Core, "core-lnx.zip", "19", archive)});
    const auto asked = install();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(archive.size() - 1) + "-");
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_NE(boxes()[0].text.rfind("Local archive core-lnx.zip is corrupted.", 0), 0u) << boxes()[0].text;
    EXPECT_EQ(game.read("version"), "0");
    EXPECT_FALSE(fs::exists(game.path / "game.bin"));
}

} // namespace
