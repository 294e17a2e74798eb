// kestrin-publish: releases that the updater's own reader installs as the build, a check that
// catches each mistake of a release folder, the access list, keys and the settings file.
#include "check/check.h"
#include "cli/commands.h"
#include "config/schema.h"
#include "passwords/passwords.h"
#include "release/release.h"

#include "fs/files.h"
#include "loopback_server.h"
#include "net/http.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "token/fernet.h"
#include "version/version.h"
#include "zip/zip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using testsupport::makeZip;
using testsupport::zipFile;
using testsupport::ZipMethod;

namespace {

using namespace publish;

using Tree = std::map<std::string, std::string>;
using testsupport::tree;

std::string readFile(const fs::path& path)
{
    return files::readAll(path).value_or("<missing>");
}

void writeFile(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(files::writeAll(path, content));
}

// Output of one command, on streams that are not a terminal.
struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    support::Console console{out, err, false};
    std::string all() const { return out.str() + err.str(); }
};

// Text and bytes past the ZIP reader's 1 MiB buffer, the same on every run.
std::string bigContent()
{
    std::mt19937 random(7);
    std::string data;
    while (data.size() < (1 << 20) + 5000) {
        data += "line " + std::to_string(data.size()) + "\n";
        data += static_cast<char>(random() & 0xFF);
    }
    return data;
}

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = root / "base";
        build = root / "build";
        out = root / "out";
        game = root / "game";
        settings = config::defaults();
        settings.urlPath = "http://127.0.0.1:1";
        settings.encKey = fernet::generateKey().value();

        // Build 1: the core. Build 1.5: one file changed, one added, one removed, a new folder.
        writeFile(base / "bin" / "tarrowind", "#!/bin/sh\necho game\n");
        fs::permissions(base / "bin" / "tarrowind", fs::perms::owner_exec, fs::perm_options::add);
        writeFile(base / "data" / "items.txt", "sword\nlantern\n");
        writeFile(base / "data" / "world" / "map.bin", bigContent());
        writeFile(base / "README.txt", "Tarrowind\n");
        fs::create_directories(base / "saves");
        fs::copy(base, build, fs::copy_options::recursive);
        writeFile(build / "data" / "items.txt", "sword\nlantern\nrope\n");
        writeFile(build / "data" / "spells" / "fire.txt", "fire\n");
        fs::remove(build / "README.txt");
    }

    release::Request request(const std::string& version, const fs::path& from) const
    {
        release::Request request;
        request.settings = settings;
        request.version = version;
        request.build = from;
        request.out = out;
        return request;
    }

    int publishCore(Captured& captured, const std::string& version = "1")
    {
        return release::core(request(version, base), captured.console);
    }

    int publishPatch(
        Captured& captured, const std::string& version = "1.5", const std::optional<fs::path>& from = {})
    {
        auto patch = request(version, build);
        patch.base = from.value_or(base);
        return release::patch(patch, captured.console);
    }

    // A folder as `kestrin-publish` makes it: core 1, patch 1.5, the access list, the messages
    // and the private archives.
    void publishSoundFolder()
    {
        Captured captured;
        ASSERT_EQ(publishCore(captured), 0) << captured.all();
        ASSERT_EQ(publishPatch(captured), 0) << captured.all();
        auto privateCore = request("", build);
        privateCore.privateBuild = true;
        ASSERT_EQ(release::core(privateCore, captured.console), 0) << captured.all();
        auto privatePatch = request("", base);
        privatePatch.privateBuild = true;
        privatePatch.base = build;
        ASSERT_EQ(release::patch(privatePatch, captured.console), 0) << captured.all();
        ASSERT_EQ(passwords::run({out / settings.passwordFile, {"hunter2", "sesame"}, {}, false, false},
                      captured.console),
            0);
        writeFile(out / settings.messageFile, "Version 1.5 brings rope.");
        writeFile(out / settings.privateMessageFile, "Private build: fire spells. \xE2\x9C\x93");
    }

    // Installs an archive as the updater does: the self-update guard, then extraction.
    void install(const std::string& archive, const fs::path& target)
    {
        const auto names = zip::memberNames(out / archive);
        ASSERT_TRUE(names) << names.error().detail;
        for (const std::string& name : *names)
            EXPECT_FALSE(zip::overwritesProgram(name, "kestrin")) << name;
        const auto extracted = zip::extractAll(out / archive, target);
        ASSERT_TRUE(extracted) << extracted.error().detail;
    }

    check::Report check(const std::string& location)
    {
        Captured captured;
        return check::run(settings, location, {}, captured.console);
    }

    testsupport::TempFolder scratch{"publish-test"};
    fs::path root = scratch.path;
    fs::path base;  // the core build, 1
    fs::path build; // the patched build, 1.5
    fs::path out;   // the release folder
    fs::path game;  // a game directory

    config::Settings settings;
};

// ---------------------------------------------------------------------------- releases

TEST_F(PublishTest, CoreThenPatchInstallAsTheBuild)
{
    Captured captured;
    ASSERT_EQ(publishCore(captured), 0) << captured.all();
    ASSERT_EQ(publishPatch(captured), 0) << captured.all();
    EXPECT_EQ(version::parse(readFile(out / "version")), 1.5);

    writeFile(game / "version", "0");
    install("core-lnx.zip", game);
    Tree expected = tree(base);
    expected["version"] = "file:1\n";
    EXPECT_EQ(tree(game), expected);

    install("patch.zip", game);
    expected = tree(build);
    expected["README.txt"] = "file:Tarrowind\n"; // the updater deletes nothing
    expected["version"] = "file:1.5\n";
    EXPECT_EQ(tree(game), expected);
}

TEST_F(PublishTest, ArchivesHoldSortedMembersWithTheirFolders)
{
    Captured captured;
    ASSERT_EQ(publishCore(captured), 0) << captured.all();
    ASSERT_EQ(publishPatch(captured), 0) << captured.all();
    EXPECT_EQ(zip::memberNames(out / "core-lnx.zip"),
        (std::vector<std::string>{"README.txt", "bin/", "bin/tarrowind", "data/", "data/items.txt",
            "data/world/", "data/world/map.bin", "saves/", "version"}));
    EXPECT_EQ(zip::memberNames(out / "patch.zip"),
        (std::vector<std::string>{
            "data/", "data/items.txt", "data/spells/", "data/spells/fire.txt", "version"}));
}

TEST_F(PublishTest, TheVersionFileIsEachArchivesLastMember)
{
    // Names that sort before, among and after the build's; the rest keeps its order.
    const std::vector<std::string> core{"README.txt", "bin/", "bin/tarrowind", "data/", "data/items.txt",
        "data/world/", "data/world/map.bin", "saves/"};
    const std::vector<std::string> patch{"data/", "data/items.txt", "data/spells/", "data/spells/fire.txt"};
    struct Case {
        std::string versionFile;
        std::vector<std::string> newFolders; // in the place the sorted order gives them
    };
    for (const Case& c : std::vector<Case>{{"VERSION", {}}, {"aaa", {}}, {"data/version", {}},
             {"meta/version", {"meta/"}}, {"version", {}}}) {
        SCOPED_TRACE(c.versionFile);
        fs::remove_all(out);
        settings.versionFile = c.versionFile;
        Captured captured;
        ASSERT_EQ(publishCore(captured), 0) << captured.all();
        ASSERT_EQ(publishPatch(captured), 0) << captured.all();
        for (const auto& [archive, members] :
            {std::pair{"core-lnx.zip", core}, std::pair{"patch.zip", patch}}) {
            auto expected = members;
            expected.insert(expected.end(), c.newFolders.begin(), c.newFolders.end());
            std::ranges::sort(expected);
            expected.push_back(c.versionFile);
            EXPECT_EQ(zip::memberNames(out / archive), expected) << archive;
        }
        fs::remove_all(game);
        install("core-lnx.zip", game);
        install("patch.zip", game);
        EXPECT_EQ(readFile(game / c.versionFile), "1.5\n");
    }
}

TEST_F(PublishTest, PatchOverACoreArchiveMatchesPatchOverItsBuild)
{
    Captured captured;
    ASSERT_EQ(publishCore(captured), 0) << captured.all();
    ASSERT_EQ(publishPatch(captured, "1.5", out / "core-lnx.zip"), 0) << captured.all();
    EXPECT_EQ(zip::memberNames(out / "patch.zip"),
        (std::vector<std::string>{
            "data/", "data/items.txt", "data/spells/", "data/spells/fire.txt", "version"}));
}

TEST_F(PublishTest, PatchListsRemovedFilesAndSaysTheyStay)
{
    Captured captured;
    ASSERT_EQ(publishCore(captured), 0);
    ASSERT_EQ(publishPatch(captured), 0) << captured.all();
    EXPECT_NE(captured.out.str().find("  - README.txt\n"), std::string::npos) << captured.out.str();
    EXPECT_NE(captured.out.str().find("never deletes"), std::string::npos);
}

TEST_F(PublishTest, PatchRefusesAVersionThatDoesNotSitOnTheCore)
{
    Captured core;
    ASSERT_EQ(publishCore(core), 0);
    for (const std::string version : {"2.5", "0.5", "1", "1,5", "abc"}) {
        SCOPED_TRACE(version);
        Captured captured;
        EXPECT_EQ(publishPatch(captured, version), 2);
        EXPECT_FALSE(captured.err.str().empty());
        EXPECT_FALSE(fs::exists(out / "patch.zip"));
        EXPECT_EQ(readFile(out / "version"), "1\n");
    }
}

TEST(PublishVersions, TextThatIsNotItsOwnFormIsNamedWithWhatPlayersWouldSee)
{
    struct Case {
        std::string text;
        std::optional<std::string> problem; // the start of the refusal, or nothing
    };
    const std::vector<Case> cases{
        {"19", {}},
        {"19.0", {}},
        {"19.5", {}},
        {"1.25", {}},
        {"1.10",
            "version '1.10' is the number 1.1: players would see 1.1, and the updater compares versions as "
            "numbers (1.10 is 1.1, below 1.9). Write 1.1 if that is the release you mean"},
        {"019", "version '019' is the number 19: players would see 19.0"},
        {"1e1", "version '1e1' is the number 10: players would see 10.0"},
        {" 2.5", "version ' 2.5' is the number 2.5: players would see 2.5"},
        {"19.50", "version '19.50' is the number 19.5"},
    };
    for (const Case& each : cases) {
        const auto value = version::parse(each.text);
        ASSERT_TRUE(value) << each.text;
        const auto problem = release::versionFormProblem(each.text, *value);
        EXPECT_EQ(problem.has_value(), each.problem.has_value()) << each.text;
        if (problem && each.problem) {
            EXPECT_TRUE(problem->starts_with(*each.problem)) << *problem;
        }
    }
}

TEST(PublishVersions, OnlyAVersionAboveThePublishedOneIsSafe)
{
    EXPECT_FALSE(release::publishedVersionProblem(2, std::nullopt));
    EXPECT_FALSE(release::publishedVersionProblem(2, 1.5));
    EXPECT_FALSE(release::publishedVersionProblem(1.6, 1.5));
    EXPECT_EQ(release::publishedVersionProblem(1, 1.5),
        "the folder already publishes 1.5, and 1.0 is not above it: players who have 1.5 would be moved back "
        "to 1.0. Give a version above 1.5");
    EXPECT_EQ(release::publishedVersionProblem(1.5, 1.5),
        "the folder already publishes 1.5, and 1.5 is not above it: players who have 1.5 would get nothing "
        "new. Give a version above 1.5");
}

TEST_F(PublishTest, UnsafeVersionsAreRefusedUnlessForced)
{
    Captured captured;
    ASSERT_EQ(publishCore(captured), 0) << captured.all();
    ASSERT_EQ(publishPatch(captured, "1.5"), 0) << captured.all();
    const std::string before = readFile(out / "core-lnx.zip");

    struct Case {
        const char* what;
        bool core;
        std::string version;
    };
    for (const Case& each : std::vector<Case>{{"core below the published patch", true, "1"},
             {"patch equal to the published one", false, "1.5"}, {"patch below it", false, "1.25"},
             {"patch written with a trailing zero", false, "1.70"}}) {
        Captured refused;
        const int status
            = each.core ? publishCore(refused, each.version) : publishPatch(refused, each.version);
        EXPECT_EQ(status, 2) << each.what;
        EXPECT_NE(refused.err.str().find("--force"), std::string::npos) << refused.all();
        EXPECT_EQ(readFile(out / "version"), "1.5\n") << each.what;
        EXPECT_EQ(readFile(out / "core-lnx.zip"), before) << each.what;
    }

    Captured forced;
    auto request = this->request("1", base);
    request.force = true;
    EXPECT_EQ(release::core(request, forced.console), 0) << forced.all();
    EXPECT_EQ(readFile(out / "version"), "1\n");
}

TEST_F(PublishTest, PatchIntoAFreshFolderTakesTheCoreFromBaseVersion)
{
    fs::remove(base / "version");
    Captured unknown;
    EXPECT_EQ(publishPatch(unknown), 2);
    EXPECT_NE(unknown.err.str().find("--base-version"), std::string::npos) << unknown.all();
    EXPECT_FALSE(fs::exists(out / "patch.zip"));

    for (const auto& [given, status] :
        std::vector<std::pair<std::string, int>>{{"2", 2}, {"1.5", 2}, {"1", 0}}) {
        Captured captured;
        auto request = this->request("1.5", build);
        request.base = base;
        request.baseVersion = given;
        EXPECT_EQ(release::patch(request, captured.console), status) << given << ": " << captured.all();
    }
    EXPECT_EQ(readFile(out / "version"), "1.5\n");
}

TEST_F(PublishTest, PatchRefusesAFileWhereTheCoreHasAFolder)
{
    Captured captured;
    ASSERT_EQ(publishCore(captured), 0);
    fs::remove_all(build / "saves");
    writeFile(build / "saves", "now a file");
    EXPECT_EQ(publishPatch(captured), 1);
    EXPECT_NE(captured.err.str().find("saves"), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "patch.zip"));
}

TEST_F(PublishTest, CoreRefusesWhatTheUpdaterCouldNotInstall)
{
    struct Case {
        std::string name;
        std::string version;
        std::function<void(const fs::path&)> change;
        int status;
    };
    const std::vector<Case> cases{
        {"a fraction", "1.5", {}, 2},
        {"zero", "0", {}, 2},
        {"not a number", "one", {}, 2},
        {"the updater at the top level", "1", [](const fs::path& b) { writeFile(b / "kestrin", "elf"); }, 1},
        {"a link to a folder", "1",
            [](const fs::path& b) { fs::create_directory_symlink(b / "data", b / "more"); }, 1},
        {"the version file as a folder", "1",
            [](const fs::path& b) { fs::create_directories(b / "version"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = root / "copy";
        fs::remove_all(copy);
        fs::copy(base, copy, fs::copy_options::recursive);
        if (c.change)
            c.change(copy);
        Captured captured;
        EXPECT_EQ(release::core(request(c.version, copy), captured.console), c.status) << captured.all();
        EXPECT_FALSE(fs::exists(out / "core-lnx.zip"));
    }
    // Deeper down, the updater's file name is an ordinary file.
    writeFile(base / "bin" / "kestrin", "elf");
    Captured captured;
    EXPECT_EQ(publishCore(captured), 0) << captured.all();
}

// ---------------------------------------------------------------------------- check

TEST_F(PublishTest, CheckFindsAPublishedFolderSound)
{
    publishSoundFolder();
    const auto report = check(out.string());
    for (const auto& finding : report.findings)
        ADD_FAILURE() << finding.code << " " << finding.file << ": " << finding.problem;
    EXPECT_TRUE(report.notes.empty());
}

TEST_F(PublishTest, CheckFindsTheSameFolderSoundOverHttp)
{
    publishSoundFolder();
    testsupport::LoopbackServer server(out);
    const auto report = check(server.url());
    for (const auto& finding : report.findings)
        ADD_FAILURE() << finding.code << " " << finding.file << ": " << finding.problem;
    EXPECT_NE(server.requests().size(), 0u);
}

TEST_F(PublishTest, CheckCatchesEachMistake)
{
    struct Case {
        std::string mistake;
        std::function<void(const fs::path& folder, config::Settings& settings)> make;
        std::string code;
        std::string file;
        bool note = false;
    };
    const auto write = [](const std::string& name, const std::string& content) {
        return [=](const fs::path& folder, config::Settings&) { writeFile(folder / name, content); };
    };
    const auto zip = [](const std::string& name, const std::vector<testsupport::ZipMember>& members) {
        return [=](const fs::path& folder, config::Settings&) { writeFile(folder / name, makeZip(members)); };
    };
    const auto encrypted = [](std::string name) {
        auto member = zipFile(std::move(name), "secret");
        member.encrypted = true;
        return member;
    };
    const std::vector<Case> cases{
        {"version with a decimal comma", write("version", "1,5"), "version-invalid", "version"},
        {"version missing", [](const fs::path& f, auto&) { fs::remove(f / "version"); }, "version-missing",
            "version"},
        {"core not a ZIP", write("core-lnx.zip", "<html>Not Found</html>"), "archive-damaged",
            "core-lnx.zip"},
        {"core missing", [](const fs::path& f, auto&) { fs::remove(f / "core-lnx.zip"); }, "archive-missing",
            "core-lnx.zip"},
        {"core holding the updater",
            zip("core-lnx.zip", {zipFile("version", "1"), zipFile("kestrin", "elf")}), "archive-updater-name",
            "core-lnx.zip"},
        {"patch holding a member named like itself",
            zip("patch.zip", {zipFile("./patch.zip", "PK"), zipFile("version", "1.5")}), "archive-own-name",
            "patch.zip"},
        {"core's version not the whole part", zip("core-lnx.zip", {zipFile("version", "2")}), "core-version",
            "core-lnx.zip"},
        {"core without a version file", zip("core-lnx.zip", {zipFile("bin/game", "elf")}), "core-version",
            "core-lnx.zip"},
        {"patch's version not the published one", zip("patch.zip", {zipFile("version", "1.4")}),
            "patch-version", "patch.zip"},
        {"member escaping the target", zip("patch.zip", {zipFile("version", "1.5"), zipFile("../evil", "x")}),
            "archive-escape", "patch.zip"},
        {"encrypted member", zip("private-core-lnx.zip", {encrypted("data/items.txt")}), "archive-extract",
            "private-core-lnx.zip"},
        {"private archive damaged", write("private-patch.zip", "PK"), "archive-damaged", "private-patch.zip"},
        {"message not UTF-8", write("message", "caf\xE9"), "message-utf8", "message"},
        {"message longer than the updater fetches",
            write("message", std::string(http::maxTextBytes + 1, 'm')), "message-unreachable", "message"},
        {"channel message missing", [](const fs::path& f, auto&) { fs::remove(f / "privateMessage"); },
            "message-missing", "privateMessage"},
        {"access list in lone LF lines", write("passwords", "hunter2\nsesame\n"), "passwords-lf",
            "passwords"},
        {"access list with a byte-order mark", write("passwords", "\xEF\xBB\xBFhunter2\r\n"), "passwords-bom",
            "passwords"},
        {"access list with trailing spaces", write("passwords", "hunter2 \r\nsesame\r\n"), "passwords-spaces",
            "passwords"},
        {"access list with an empty line", write("passwords", "hunter2\r\n\r\nsesame\r\n"),
            "passwords-empty-line", "passwords"},
        {"access list holding reset", write("passwords", "hunter2\r\nreset\r\n"), "passwords-reset",
            "passwords", true},
        {"urlPath ending in a slash", [](const fs::path&, config::Settings& s) { s.urlPath += "/"; },
            "settings-url-slash", "settings"},
        {"core carrying the access list",
            zip("core-lnx.zip", {zipFile("passwords", "hunter2\r\n"), zipFile("version", "1")}),
            "archive-access-list", "core-lnx.zip"},
        {"private patch carrying a token file",
            zip("private-patch.zip", {zipFile("data/authtoken", "gAAAAAB")}), "archive-token-file",
            "private-patch.zip"},
        {"core storing its version file first",
            zip("core-lnx.zip", {zipFile("version", "1"), zipFile("bin/game", "elf")}),
            "archive-version-order", "core-lnx.zip"},
        {"private core carrying a private key under a game file's name",
            zip("private-core-lnx.zip",
                {zipFile(
                    "data/save.dat", "-----BEGIN EC PRIVATE KEY-----\nnot a key\n", ZipMethod::Deflate)}),
            "archive-private-key", "private-core-lnx.zip"},
        {"patch carrying the version file's temporary name",
            zip("patch.zip", {zipFile(".version.kestrin-partial", "1.5"), zipFile("version", "1.5")}),
            "archive-temporary-name", "patch.zip"},
    };
    publishSoundFolder();
    const config::Settings sound = settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mistake);
        const fs::path folder = root / "broken";
        fs::remove_all(folder);
        fs::copy(out, folder, fs::copy_options::recursive);
        settings = sound;
        c.make(folder, settings);
        const auto report = check(folder.string());
        const auto& list = c.note ? report.notes : report.findings;
        const bool found = std::ranges::any_of(
            list, [&](const check::Finding& f) { return f.code == c.code && f.file == c.file; });
        EXPECT_TRUE(found) << "expected " << c.code << " on " << c.file;
        for (const auto& finding : list)
            EXPECT_FALSE(finding.fix.empty()) << finding.code;
        EXPECT_EQ(report.findings.empty(), c.note);
    }
}

// ---------------------------------------------------------------------------- passwords

TEST(Passwords, RefusesWhatCannotStandOnTheList)
{
    for (const std::string password :
        {"", "a\r\nb", "a\nb", "a\rb", "reset", " hunter2", "hunter2\t", "caf\xE9"})
        EXPECT_TRUE(passwords::refusal(password)) << password;
    for (const std::string password : {"hunter2", "Reset", "two words", "caf\xC3\xA9", "-dash"})
        EXPECT_FALSE(passwords::refusal(password)) << password;
}

TEST_F(PublishTest, PasswordsWritesCrLfLinesWithoutAMark)
{
    const fs::path list = root / "passwords";
    const auto run = [&](passwords::Request edit) {
        edit.file = list;
        Captured captured;
        return passwords::run(edit, captured.console);
    };
    EXPECT_EQ(run({{}, {"hunter2", "sesame"}, {}, false, false}), 0);
    EXPECT_EQ(readFile(list), "hunter2\r\nsesame\r\n");
    EXPECT_EQ(run({{}, {"hunter2"}, {"sesame"}, true, false}), 0);
    EXPECT_EQ(readFile(list), "hunter2\r\nreset\r\n");
    EXPECT_EQ(run({{}, {}, {}, false, true}), 0);
    EXPECT_EQ(readFile(list), "hunter2\r\n");
    EXPECT_EQ(run({{}, {}, {}, true, true}), 2);
    for (const std::string refused : {"", "a\nb", "reset"}) {
        EXPECT_EQ(run({{}, {refused}, {}, false, false}), 2);
        EXPECT_EQ(readFile(list), "hunter2\r\n");
    }

    // A list saved by a careless editor is mended.
    writeFile(list, "\xEF\xBB\xBFhunter2\nsesame\n\nopen\r\n");
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(readFile(list), "hunter2\r\nsesame\r\nopen\r\n");
}

TEST_F(PublishTest, PasswordsTellsTheMendsItMadeAndNoOthers)
{
    const fs::path list = root / "passwords";
    struct Case {
        std::string body;
        bool lineEnds;   // lone LF or CR turned into CR LF
        bool emptyLines; // empty lines dropped
    };
    const std::vector<Case> cases = {
        {"hunter2\r\nsesame\r\n", false, false},
        {"hunter2\nsesame\n", true, false},
        {"hunter2\rsesame", true, false},
        {"hunter2\r\n\r\nsesame\r\n", false, true},
        {"hunter2\nsesame\n\nopen\r\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        writeFile(list, c.body);
        passwords::Request edit{};
        edit.file = list;
        Captured captured;
        ASSERT_EQ(passwords::run(edit, captured.console), 0) << captured.all();
        EXPECT_EQ(captured.all().find("lone LF and CR") != std::string::npos, c.lineEnds) << captured.all();
        EXPECT_EQ(captured.all().find("dropped empty lines") != std::string::npos, c.emptyLines)
            << captured.all();
    }
}

// ---------------------------------------------------------------------------- keygen and CLI

TEST(Keygen, KeysOpenTheTokensTheyMake)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        Captured captured;
        const std::vector<std::string> arguments{"keygen"};
        ASSERT_EQ(cli::run(arguments, captured.console), 0);
        std::string key = captured.out.str();
        ASSERT_TRUE(key.ends_with('\n'));
        key.pop_back();
        const auto parsed = fernet::parseKey(key);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto token = fernet::encrypt(*parsed, "name\nhunter2\nplayer");
        ASSERT_TRUE(token);
        EXPECT_EQ(fernet::decrypt(*parsed, *token), "name\nhunter2\nplayer");
        EXPECT_TRUE(config::parseSettingsFile(R"({"encKey": ")" + key + "\"}", "s.json")) << key;
        keys.push_back(key);
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(PublishTest, ExitStatusesOfTheCommandLine)
{
    const fs::path settingsPath = root / "settings.json";
    writeFile(settingsPath, R"({"urlPath": "http://127.0.0.1:1", "encKey": ")" + settings.encKey + "\"}");
    const std::string s = settingsPath.string();
    const auto run = [](std::vector<std::string> arguments) {
        Captured captured;
        return cli::run(arguments, captured.console);
    };
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(run({"publish"}), 2);
    EXPECT_EQ(run({"help"}), 0);
    EXPECT_EQ(run({"core", "--settings", s, base.string(), out.string()}), 2);               // no version
    EXPECT_EQ(run({"core", "--version", "1", base.string(), out.string()}), 2);              // no settings
    EXPECT_EQ(run({"core", "--settings", s, "--version", "1", "--base", "x", "a", "b"}), 2); // not core's
    // A path that cannot be used is a failure of the work, whichever argument names it.
    EXPECT_EQ(run({"check", "--settings", s, (root / "nowhere").string()}), 1);
    EXPECT_EQ(run({"core", "--settings", s, "--version", "1", (root / "nowhere").string(), out.string()}), 1);
    EXPECT_EQ(run({"core", "--settings", s, "--version", "1.10", base.string(), out.string()}), 2);
    EXPECT_EQ(run({"core", "--settings", s, "--version", "1", base.string(), out.string()}), 0);
    EXPECT_EQ(run({"check", "--settings", s, out.string()}), 1); // no patch, messages or access list
    EXPECT_EQ(run({"patch", "--settings", s, "--version", "1.5", "--base", base.string(), build.string(),
                  out.string()}),
        0);
    EXPECT_EQ(run({"passwords", (out / "passwords").string(), "--add", "hunter2"}), 0);
    writeFile(out / "message", "hello");
    writeFile(out / "privateMessage", "hello");
    EXPECT_EQ(run({"core", "--settings", s, "--private", build.string(), out.string()}), 0);
    EXPECT_EQ(
        run({"patch", "--settings", s, "--private", "--base", base.string(), build.string(), out.string()}),
        0);
    EXPECT_EQ(run({"check", "--settings", s, out.string()}), 0);
    EXPECT_EQ(run({"check", "--settings", s, "--updater-name", "tarrowind", out.string()}), 0);
    EXPECT_EQ(run({"check", "--settings", s, "--updater-name", "README.txt", out.string()}), 1);
}

// ---------------------------------------------------------------------------- conventions

TEST_F(PublishTest, HelpVersionQuietAndJsonFollowTheConventions)
{
    const fs::path settingsPath = root / "settings.json";
    writeFile(settingsPath, R"({"urlPath": "http://127.0.0.1:1", "encKey": ")" + settings.encKey + "\"}");
    const std::string s = settingsPath.string();

    Captured version;
    EXPECT_EQ(cli::run(std::vector<std::string>{"--version"}, version.console), 0);
    EXPECT_EQ(version.out.str(), cli::versionText());
    EXPECT_TRUE(version.out.str().starts_with("kestrin-publish " KESTRIN_VERSION ", built for "))
        << version.all();

    // Full help for a command, both ways, and a refusal for a topic that is not one.
    for (const std::vector<std::string>& asked :
        {std::vector<std::string>{"help", "patch"}, std::vector<std::string>{"patch", "--help"}}) {
        Captured help;
        EXPECT_EQ(cli::run(asked, help.console), 0);
        for (const char* part : {"usage: kestrin-publish patch --settings", "--base-version N", "--force",
                 "--quiet", "lists what BUILD_DIR no longer has"})
            EXPECT_NE(help.out.str().find(part), std::string::npos) << part << " in " << help.out.str();
    }
    Captured noTopic;
    EXPECT_EQ(cli::run(std::vector<std::string>{"help", "publish"}, noTopic.console), 2);

    // --quiet: no report and no progress; the key of keygen is a result and stays.
    Captured quiet;
    EXPECT_EQ(cli::run(std::vector<std::string>{"core", "--quiet", "--settings", s, "--version", "1",
                           base.string(), out.string()},
                  quiet.console),
        0);
    EXPECT_EQ(quiet.out.str(), "");
    EXPECT_EQ(quiet.err.str(), "");
    Captured key;
    EXPECT_EQ(cli::run(std::vector<std::string>{"keygen", "-q"}, key.console), 0);
    EXPECT_EQ(key.out.str().size(), 45u) << key.out.str();

    // check --json: one document, findings before notes, each with its five fields.
    Captured json;
    EXPECT_EQ(
        cli::run(std::vector<std::string>{"check", "--json", "--settings", s, out.string()}, json.console),
        1);
    const auto document = nlohmann::json::parse(json.out.str());
    EXPECT_EQ(document["location"], out.string());
    EXPECT_EQ(document["sound"], false);
    ASSERT_FALSE(document["findings"].empty());
    for (const auto& finding : document["findings"]) {
        for (const char* field : {"severity", "code", "what", "where", "fix"})
            EXPECT_TRUE(finding.contains(field) && finding[field].is_string()) << finding.dump();
    }
    EXPECT_EQ(document["findings"][0]["severity"], "finding");
}

TEST_F(PublishTest, FailuresNameTheRealPathAndLeaveNothingHalfMade)
{
    // An output folder that cannot be made: named, with the system's reason.
    writeFile(root / "file", "a file where a folder is asked for");
    Captured blocked;
    auto request = this->request("1", base);
    request.out = root / "file" / "release";
    EXPECT_EQ(release::core(request, blocked.console), 1);
    EXPECT_NE(blocked.err.str().find(
                  "cannot create the output folder " + (root / "file" / "release").string() + ": "),
        std::string::npos)
        << blocked.all();

    // An archive that cannot be written: the error names the archive, not a scratch file.
    Captured unwritable;
    request.out = root / "existing";
    fs::create_directories(request.out / "core-lnx.zip" / "in-the-way");
    EXPECT_EQ(release::core(request, unwritable.console), 1);
    EXPECT_NE(unwritable.err.str().find((request.out / "core-lnx.zip").string()), std::string::npos)
        << unwritable.all();
    EXPECT_EQ(unwritable.err.str().find(".partial-"), std::string::npos) << unwritable.all();
    EXPECT_EQ(tree(request.out),
        (std::map<std::string, std::string>{
            {"core-lnx.zip", "folder"}, {"core-lnx.zip/in-the-way", "folder"}}));

    // A release that fails after making its folders (the version file would go where the
    // archive's folder stands) takes them away again, up to the first that was there.
    Captured made;
    request.settings.coreArchive = "x/core-lnx.zip";
    request.settings.versionFile = "x";
    request.out = root / "fresh" / "deep" / "release";
    EXPECT_EQ(release::core(request, made.console), 1) << made.all();
    EXPECT_FALSE(fs::exists(root / "fresh")) << made.all();
    EXPECT_TRUE(fs::exists(root));

    // A link to nothing on the way is the user's, and stays.
    fs::create_symlink(root / "unmounted", root / "link");
    request.out = root / "link" / "release";
    Captured linked;
    EXPECT_EQ(release::core(request, linked.console), 1);
    EXPECT_TRUE(fs::is_symlink(root / "link")) << linked.all();
}

TEST_F(PublishTest, PrivateBuildIntoAFreshFolder)
{
    Captured captured;
    auto request = this->request("", build);
    request.privateBuild = true;
    request.out = root / "new";
    EXPECT_EQ(release::core(request, captured.console), 0) << captured.all();
    EXPECT_TRUE(fs::is_regular_file(request.out / "private-core-lnx.zip"));
    EXPECT_FALSE(fs::exists(request.out / "version"));
}

TEST_F(PublishTest, PatchCarriesAFileThatOnlyGainedItsExecuteBit)
{
    Captured captured;
    ASSERT_EQ(publishCore(captured), 0) << captured.all();
    fs::permissions(build / "data" / "world" / "map.bin", fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_EQ(publishPatch(captured), 0) << captured.all();
    EXPECT_NE(captured.out.str().find("  ~ data/world/map.bin\n"), std::string::npos) << captured.out.str();
}

// Sets an environment variable for a scope, and puts back what was there.
struct ScopedEnvironment {
    std::string name;
    std::optional<std::string> before;
    ScopedEnvironment(std::string variable, const char* value) : name(std::move(variable))
    {
        if (const char* held = std::getenv(name.c_str()))
            before = held;
        set(value);
    }
    ~ScopedEnvironment() { set(before ? before->c_str() : nullptr); }
    void set(const char* value) const
    {
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST_F(PublishTest, TheSameBuildGivesTheSameArchiveByteForByte)
{
    const ScopedEnvironment noEpoch{"SOURCE_DATE_EPOCH", nullptr};
    const ScopedEnvironment zone{"TZ", nullptr};
    const auto publishInto = [&](const fs::path& folder) {
        Captured captured;
        auto request = this->request("1", base);
        request.out = folder;
        EXPECT_EQ(release::core(request, captured.console), 0) << captured.all();
        return readFile(folder / "core-lnx.zip");
    };
    writeFile(root / "s.json", R"({"urlPath": "http://127.0.0.1:1", "encKey": ")" + settings.encKey + "\"}");
    const std::string first = publishInto(root / "first");
    // Other file times, and a later run: the same bytes.
    for (const auto& entry : fs::recursive_directory_iterator(base))
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1000));
    EXPECT_EQ(publishInto(root / "second"), first);

    // The tool itself, in two time zones (written out, so that no zone database is needed).
    std::vector<std::string> runs;
    for (const char* timeZone : {"UTC0", "JST-9"}) {
        zone.set(timeZone);
        const fs::path folder = root / timeZone;
        fs::create_directories(folder);
        EXPECT_TRUE(testsupport::runProgram(KESTRIN_PUBLISH, root,
            {"core", "-q", "--settings", (root / "s.json").string(), "--version", "1", base.string(),
                folder.string()}));
        runs.push_back(readFile(folder / "core-lnx.zip"));
    }
    EXPECT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[0], runs[1]);

    const ScopedEnvironment epoch{"SOURCE_DATE_EPOCH", "1700000000"};
    const std::string dated = publishInto(root / "third");
    EXPECT_EQ(publishInto(root / "fourth"), dated);
    EXPECT_NE(dated, first);
}

// ---------------------------------------------------------------------------- what a release carries

TEST_F(PublishTest, SwappedFoldersAreRefusedAndNothingIsWritten)
{
    publishSoundFolder();
    writeFile(base / "version", "1\n"); // the game build's own version file
    const fs::path settingsPath = root / "settings.json";
    writeFile(settingsPath, R"({"urlPath": "http://127.0.0.1:1", "encKey": ")" + settings.encKey + "\"}");
    fs::create_directories(root / "tmp");
    const ScopedEnvironment temporary{"TMPDIR", (root / "tmp").c_str()};
    const auto before = tree(root);

    // The server folder given as the build, the game's build folder as the output.
    Captured captured;
    EXPECT_EQ(cli::run(std::vector<std::string>{"core", "--settings", settingsPath.string(), "--version", "1",
                           out.string(), base.string()},
                  captured.console),
        2);
    EXPECT_NE(captured.err.str().find((out / "passwords").string() + " is named like the access list"),
        std::string::npos)
        << captured.all();
    EXPECT_EQ(tree(root), before);
}

TEST_F(PublishTest, ReleasesRefuseWhatBelongsToTheServerOrAPlayer)
{
    // The core to patch over is an archive: a refused patch does not even extract it.
    Captured published;
    ASSERT_EQ(publishCore(published), 0) << published.all();
    fs::create_directories(root / "tmp");
    const ScopedEnvironment temporary{"TMPDIR", (root / "tmp").c_str()};

    enum class Kind { Core, Patch, PrivateCore, PrivatePatch };
    const fs::path copy = root / "copy";
    struct Case {
        std::string what;
        Kind kind;
        std::string file;               // put into the build, when given
        std::optional<fs::path> output; // the output folder, when not `out`
    };
    const std::vector<Case> cases{
        {"the access list", Kind::Core, "passwords", {}},
        {"the token file, deeper down", Kind::Patch, "data/authtoken", {}},
        {"the core archive", Kind::PrivateCore, "core-lnx.zip", {}},
        {"the patch archive", Kind::PrivatePatch, "old/patch.zip", {}},
        {"the private core archive", Kind::Core, "private-core-lnx.zip", {}},
        {"the private patch archive", Kind::Patch, "private-patch.zip", {}},
        {"a signature", Kind::PrivateCore, "core-lnx.zip.sig", {}},
        {"the output folder is the build folder", Kind::Core, "", copy},
        {"the output folder lies inside the build", Kind::PrivatePatch, "", copy / "release"},
        {"the output folder holds the build", Kind::Patch, "", root},
        {"the build folder under another name", Kind::PrivateCore, "", root / "alias"},
    };
    fs::create_directory_symlink(copy, root / "alias");
    const auto run = [&](Kind kind, const fs::path& output, Captured& captured) {
        const bool core = kind == Kind::Core || kind == Kind::PrivateCore;
        const bool own = kind == Kind::Core || kind == Kind::Patch;
        auto request = this->request(own ? (core ? "2" : "1.5") : "", copy);
        request.out = output;
        request.privateBuild = !own;
        if (!core)
            request.base = out / "core-lnx.zip";
        return core ? release::core(request, captured.console) : release::patch(request, captured.console);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(copy);
        fs::copy(build, copy, fs::copy_options::recursive);
        if (!c.file.empty())
            writeFile(copy / c.file, "not the game's");
        const auto before = tree(root);
        Captured captured;
        EXPECT_EQ(run(c.kind, c.output.value_or(out), captured), 2) << captured.all();
        const std::string named = c.file.empty() ? "the output folder " + c.output->string() + " "
                                                 : (copy / c.file).string() + " is named like";
        EXPECT_NE(captured.err.str().find(named), std::string::npos) << captured.all();
        EXPECT_EQ(tree(root), before);
    }

    // Names that only resemble them are the game's own.
    fs::remove_all(copy);
    fs::copy(build, copy, fs::copy_options::recursive);
    for (const char* name : {"passwords.txt", "data/authtoken.png", "sig", "notes.sig.txt", "patch.zip.d/a"})
        writeFile(copy / name, "the game's");
    for (const Kind kind : {Kind::Core, Kind::PrivatePatch}) {
        Captured captured;
        EXPECT_EQ(run(kind, out, captured), 0) << captured.all();
    }
    EXPECT_EQ(fs::directory_iterator(root / "tmp"), fs::directory_iterator());
}

TEST_F(PublishTest, AnOutputFolderIsMadeOnlyInAParentThatExists)
{
    fs::create_symlink(root / "unmounted", root / "link");
    struct Case {
        std::string what;
        fs::path output;
        int status;
        std::optional<fs::path> missingParent; // what the refusal names
        std::function<void(config::Settings&)> change = {};
    };
    const std::vector<Case> cases{
        {"its parent exists", root / "release", 0, {}},
        {"given with a trailing slash", fs::path((root / "slashed").string() + "/"), 0, {}},
        {"its parent does not exist", root / "missing" / "release", 1, root / "missing"},
        {"its parent is a link to nothing", root / "link" / "release", 1, root / "link"},
        // A release that fails after making the folder takes it away again.
        {"the version file would go where the archive's folder stands", root / "fresh", 1, {},
            [](config::Settings& s) {
                s.coreArchive = "x/core-lnx.zip";
                s.versionFile = "x";
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = this->request("1", base);
        request.out = c.output;
        if (c.change)
            c.change(request.settings);
        Captured captured;
        EXPECT_EQ(release::core(request, captured.console), c.status) << captured.all();
        EXPECT_EQ(fs::is_directory(c.output), c.status == 0);
        if (c.missingParent) {
            EXPECT_NE(
                captured.err.str().find("its parent folder " + c.missingParent->string() + " does not exist"),
                std::string::npos)
                << captured.all();
            EXPECT_FALSE(fs::exists(*c.missingParent));
        }
    }
    EXPECT_TRUE(fs::is_symlink(root / "link"));
}

TEST_F(PublishTest, QuietCheckPrintsEachFindingOnOneLine)
{
    const fs::path settingsPath = root / "settings.json";
    writeFile(settingsPath, R"({"urlPath": "http://127.0.0.1:1", "encKey": ")" + settings.encKey + "\"}");
    const auto check = [&](const std::string& option, Captured& captured) {
        return cli::run(
            std::vector<std::string>{"check", option, "--settings", settingsPath.string(), out.string()},
            captured.console);
    };
    // A core alone: the access list and the messages are missing.
    Captured published;
    ASSERT_EQ(publishCore(published), 0) << published.all();
    Captured json;
    ASSERT_EQ(check("--json", json), 1);
    std::vector<nlohmann::json> findings;
    const auto document = nlohmann::json::parse(json.out.str());
    for (const auto& finding : document["findings"])
        if (finding["severity"] == "finding")
            findings.push_back(finding);
    ASSERT_GE(findings.size(), 2u);

    Captured quiet;
    EXPECT_EQ(check("-q", quiet), 1);
    EXPECT_EQ(quiet.err.str(), "");
    std::vector<std::string> lines;
    std::istringstream printed(quiet.out.str());
    for (std::string line; std::getline(printed, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), findings.size()) << quiet.out.str();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string where = findings[i]["where"];
        const std::string what = findings[i]["what"];
        const std::string fix = findings[i]["fix"];
        EXPECT_TRUE(lines[i].starts_with("finding: " + where + ": " + what)) << lines[i];
        EXPECT_NE(lines[i].find(fix), std::string::npos) << lines[i];
    }

    // A sound folder prints nothing.
    fs::remove_all(out);
    publishSoundFolder();
    Captured sound;
    EXPECT_EQ(check("-q", sound), 0) << sound.all();
    EXPECT_EQ(sound.all(), "");
}

} // namespace
