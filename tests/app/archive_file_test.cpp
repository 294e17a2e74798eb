// CTest labels: threads
// The downloaded archive's own file in the game folder, through the whole program on a loopback
// server: the download makes it anew whatever stands at its name (a link is never written
// through, a hard link never shared, a folder fails the save), and a member of a core or patch
// archive that would land on the archive itself is refused like one named as the updater.
#include "gui/window.h"
#include "program.h"
#include "program_test.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "updater/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

namespace {

using gui::Entry;
using testsupport::boxes;
using testsupport::contact;
using testsupport::makeZip;
using testsupport::zipFile;

namespace fs = std::filesystem;

class ArchiveFile : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        updater::setProgramName("kestrin");
    }

    // Nothing at all stands at `name` in the game folder, not even a dangling link.
    bool absent(const std::string& name) const
    {
        std::error_code error;
        return fs::symlink_status(game.path / name, error).type() == fs::file_type::not_found;
    }

    const std::string core = makeZip({zipFile("game.bin", "binary v19"), zipFile("version", "19")});
};

TEST_F(ArchiveFile, WhatStandsAtTheArchivesNameIsReplacedNeverWrittenThrough)
{
    const testsupport::TempFolder outside{"outside"};
    testsupport::writeBinary(outside.path / "target.bin", "the outside file");
    const auto outsideBefore = testsupport::tree(outside.path);
    const fs::path at = game.path / "core-lnx.zip";
    struct Case {
        std::string what;
        std::function<void()> place; // puts it at the archive's name, before the run
        std::string box;             // empty: the install succeeds
    };
    const std::vector<Case> cases = {
        {"a link to a file outside the game folder",
            [&] { fs::create_symlink(outside.path / "target.bin", at); }, ""},
        {"a dangling link to a name outside the game folder",
            [&] { fs::create_symlink(outside.path / "absent.bin", at); }, ""},
        {"a hard link to another file of the game folder",
            [&] { fs::create_hard_link(game.path / "keep.dat", at); }, ""},
        {"an earlier run's partial download", [&] { game.write("core-lnx.zip", "PK partial"); }, ""},
        {"a folder", [&] { fs::create_directories(at / "inside"); },
            "The core-lnx.zip archive could not be saved: cannot create the file: Is a directory."
                + std::string(contact)},
    };
    server.reply("/core-lnx.zip", {.body = core});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game.write("game.bin", "installed before");
        game.write("keep.dat", "kept as it is");
        start("0", "19", testsupport::plainSettings(server.url()));
        c.place();
        ASSERT_TRUE(testsupport::choose(Entry::Update));
        if (c.box.empty()) {
            EXPECT_TRUE(boxes().empty()) << (boxes().empty() ? "" : boxes().front().text);
            EXPECT_EQ(labels.back(), "Tarrowind is now up to date!");
            EXPECT_EQ(game.read("game.bin"), "binary v19");
            EXPECT_EQ(game.read("version"), "19");
            EXPECT_TRUE(absent("core-lnx.zip"));
        } else {
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(boxes().front().text, c.box);
            EXPECT_TRUE(testsupport::programEnded());
            // Nothing extracted; what stood there is untouched.
            EXPECT_EQ(game.read("game.bin"), "installed before");
            EXPECT_EQ(game.read("version"), "0");
            EXPECT_TRUE(fs::is_directory(at / "inside"));
        }
        // The other name of a hard link keeps its content; nothing outside was written.
        EXPECT_EQ(game.read("keep.dat"), "kept as it is");
        EXPECT_EQ(testsupport::tree(outside.path), outsideBefore);
        testsupport::resetProgram();
        testsupport::clearBoxes();
        fs::remove_all(at);
    }
}

TEST_F(ArchiveFile, AMemberThatWouldLandOnTheArchiveItselfIsRefused)
{
    struct Case {
        std::string member;
        std::string archive = "core-lnx.zip";
        Entry entry = Entry::Update;
        std::string local = "0";
        std::string remote = "19";
        bool refused = true;
        std::string landsAt{}; // where the member is written, when it is not refused
    };
    const std::vector<Case> cases = {
        {.member = "core-lnx.zip"},
        {.member = "./core-lnx.zip"},
        {.member = "../core-lnx.zip"},
        {.member = "patch.zip", .archive = "patch.zip", .local = "19", .remote = "19.5"},
        {.member = "sub/core-lnx.zip", .refused = false, .landsAt = "sub/core-lnx.zip"},
        {.member = "Core-lnx.zip", .refused = false, .landsAt = "Core-lnx.zip"},
        // A private archive is extracted into the channel folder, away from its own file.
        {.member = "beta-core.zip",
            .archive = "beta-core.zip",
            .entry = Entry::PrivateCore,
            .local = "19",
            .refused = false,
            .landsAt = "Beta/beta-core.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive + " holding " + c.member);
        const std::string version = c.entry == Entry::Update ? c.remote : "";
        std::vector<testsupport::ZipMember> members
            = {zipFile("game.bin", "binary v" + c.remote), zipFile(c.member, "a member")};
        if (!version.empty())
            members.push_back(zipFile("version", version));
        const std::string served = makeZip(members);
        server.reply("/" + c.archive, {.body = served});
        game.write("game.bin", "installed before");
        start(c.local, c.remote, testsupport::channelSettings(server.url()));
        ASSERT_TRUE(testsupport::choose(c.entry));
        if (c.refused) {
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(boxes()[0].kind, gui::BoxKind::Warning);
            EXPECT_EQ(boxes()[0].text,
                "Warning: this update must be manually installed. Please extract the " + c.archive
                    + " archive directly into the game directory.");
            EXPECT_TRUE(testsupport::programEnded());
            // Nothing written: the archive stays as it arrived, the game as it was.
            EXPECT_EQ(game.read(c.archive), served);
            EXPECT_EQ(game.read("game.bin"), "installed before");
            EXPECT_EQ(game.read("version"), c.local);
        } else {
            EXPECT_TRUE(boxes().empty()) << (boxes().empty() ? "" : boxes().front().text);
            EXPECT_EQ(game.read(c.landsAt), "a member");
            EXPECT_TRUE(absent(c.archive));
        }
        testsupport::resetProgram();
        testsupport::clearBoxes();
        for (const char* name : {"sub", "Core-lnx.zip", "Beta", "core-lnx.zip", "patch.zip"})
            fs::remove_all(game.path / name);
    }
}

} // namespace
