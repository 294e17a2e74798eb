// CTest labels: threads
// Every ending of a private operation leaves a channel that the next start reports truthfully:
// the program runs as a child process that kills itself (SIGKILL) at one step of a private core
// install, a private patch or a removal; the next start then offers Patch and Remove only for a
// whole build, and otherwise the core, whose install leaves the whole build and nothing beside it.
#include "channel/build_record.h"
#include "gui/lifecycle.h"
#include "gui/window.h"
#include "platform/exit.h"
#include "program_test.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "updater/private_build.h"
#include "updater/startup.h"

#include <QAction>
#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::channelEntries;
using testsupport::makeZip;
using testsupport::zipFile;
using Tree = std::map<std::string, std::string>;

const std::string coreArchive = makeZip({zipFile("bin/beta.bin", "beta core"),
    zipFile("data/a.txt", std::string(2'000, 'a')), zipFile("b.txt", "b")});
const std::string patchArchive
    = makeZip({zipFile("bin/beta.bin", "beta patch"), zipFile("data/new.txt", "new")});

std::string record(bool complete, bool patched)
{
    buildRecord::Record made{.complete = complete, .core = {"beta-core.zip", std::nullopt}, .patch = {}};
    if (patched)
        made.patch = buildRecord::Installed{"beta-patch.zip", std::nullopt};
    return "file:" + buildRecord::format(made);
}

// The game folder with the core installed, and with the patch over it.
Tree coreTree()
{
    return {{"Beta", "folder"}, {"Beta/bin", "folder"}, {"Beta/bin/beta.bin", "file:beta core"},
        {"Beta/data", "folder"}, {"Beta/data/a.txt", "file:" + std::string(2'000, 'a')},
        {"Beta/b.txt", "file:b"}, {"Beta/.kestrin-channel", record(true, false)}, {"version", "file:19"}};
}

Tree patchedTree()
{
    Tree tree = coreTree();
    tree["Beta/bin/beta.bin"] = "file:beta patch";
    tree["Beta/data/new.txt"] = "file:new";
    tree["Beta/.kestrin-channel"] = record(true, true);
    return tree;
}

// The child: the program, which chooses the case's entry once started and kills itself at the
// case's step.
std::string childEntry;

void chooseEntry()
{
    QTimer::singleShot(0, qApp, [] {
        const gui::Entry which = childEntry == "core" ? gui::Entry::PrivateCore
            : childEntry == "patch"                   ? gui::Entry::PrivatePatch
                                                      : gui::Entry::RemovePrivate;
        gui::entry(which)->trigger();
        // A step that never comes: the operation ends, and so does the program.
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, qApp, [] {
            if (!gui::workerRunning())
                gui::entry(gui::Entry::Close)->trigger();
        });
        timer->start(20);
    });
}

int runChild(char* program, const std::string& entry, const std::string& killAt, const std::string& url)
{
    childEntry = entry;
    updater::setStepHook([killAt](std::string_view step) {
        if (step == killAt)
            ::kill(::getpid(), SIGKILL);
    });
    qAddPreRoutine([] { QTimer::singleShot(0, qApp, chooseEntry); });
    char* argv[] = {program, nullptr};
    return updater::main(1, argv, testsupport::channelSettings(url));
}

class ChannelInterruption : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        server.reply("/version", {.body = "19"});
        server.reply("/beta-core.zip", {.body = coreArchive});
        server.reply("/beta-patch.zip", {.body = patchArchive});
    }

    // Runs the program as a child that kills itself at `step` of `entry`'s operation; false when
    // it ended any other way.
    bool killedAt(const std::string& entry, const std::string& step)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", "kestrin", "--child", entry.c_str(), step.c_str(), server.url().c_str(),
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status)
            && WTERMSIG(status) == SIGKILL;
    }

    Tree gameTree() const
    {
        // An archive downloaded before the kill stays for the next run with the record that lets
        // it be continued, as any download does.
        Tree tree = testsupport::tree(game.path);
        for (const char* archive : {"beta-core.zip", "beta-patch.zip"}) {
            tree.erase(archive);
            tree.erase("." + std::string(archive) + ".kestrin-download");
        }
        return tree;
    }

    void installCore() const
    {
        game.write("Beta/bin/beta.bin", "beta core");
        game.write("Beta/data/a.txt", std::string(2'000, 'a'));
        game.write("Beta/b.txt", "b");
        game.write("Beta/.kestrin-channel", record(true, false).substr(5));
    }
};

TEST_F(ChannelInterruption, NextStartReportsTheChannelTruthfullyAfterAKillAtEveryStep)
{
    enum class Before { Nothing, UnknownFolder, Core };
    struct Case {
        std::string entry;
        Before before;
        std::string step;
        std::string offered; // the next start's channel entries
        Tree tree;           // the game folder then, when the build is whole or gone
    };
    const Tree noBuild{{"version", "file:19"}};
    const std::vector<Case> cases = {
        {"core", Before::Nothing, "staging made", "core", {}},
        {"core", Before::Nothing, "downloaded", "core", {}},
        {"core", Before::Nothing, "extracted", "core", {}},
        {"core", Before::Nothing, "recorded", "core", {}},
        {"core", Before::Nothing, "put in place", "patch remove", coreTree()},
        {"core", Before::Nothing, "game folder flushed", "patch remove", coreTree()},
        {"core", Before::UnknownFolder, "recorded", "core", {}},
        {"core", Before::UnknownFolder, "moved aside", "core", {}},
        {"core", Before::UnknownFolder, "put in place", "patch remove", coreTree()},
        {"patch", Before::Core, "started", "patch remove", coreTree()},
        {"patch", Before::Core, "downloaded", "patch remove", coreTree()},
        {"patch", Before::Core, "marked in progress", "core", {}},
        {"patch", Before::Core, "extracted", "core", {}},
        {"patch", Before::Core, "recorded", "patch remove", patchedTree()},
        {"remove", Before::Core, "leftover cleared", "patch remove", coreTree()},
        {"remove", Before::Core, "moved aside", "core", {}},
        {"remove", Before::Core, "flushed", "core", {}},
        {"remove", Before::Core, "deleted", "core", noBuild},
    };
    for (const Case& c : cases) {
        const std::string what = c.entry + " killed at " + c.step;
        SCOPED_TRACE(what);
        for (const auto& entry : std::filesystem::directory_iterator(game.path))
            std::filesystem::remove_all(entry.path());
        game.write("version", "19");
        if (c.before == Before::UnknownFolder)
            game.write("Beta/old.txt", "left by an updater without the record");
        if (c.before == Before::Core)
            installCore();
        ASSERT_TRUE(killedAt(c.entry, c.step));

        start("19", "19", testsupport::channelSettings(server.url()));
        EXPECT_EQ(channelEntries(), c.offered);
        if (!c.tree.empty()) {
            Tree tree = gameTree();
            // A removal killed after its rename leaves a hidden folder that the next operation removes.
            std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".Beta.removing"); });
            EXPECT_EQ(tree, c.tree);
        }
        // Whatever is offered, the next operation leaves a whole build, or none, and nothing beside it.
        if (c.offered == "core") {
            ASSERT_TRUE(testsupport::choose(gui::Entry::PrivateCore));
            EXPECT_TRUE(testsupport::boxes().empty()) << testsupport::boxes()[0].text;
            EXPECT_EQ(gameTree(), coreTree());
        } else {
            ASSERT_TRUE(testsupport::choose(gui::Entry::RemovePrivate));
            EXPECT_TRUE(testsupport::boxes().empty()) << testsupport::boxes()[0].text;
            EXPECT_EQ(gameTree(), noBuild);
        }
        testsupport::resetProgram();
    }
}

} // namespace

int main(int argc, char* argv[])
{
    platform::leaveOpenSslToExit(); // as the program does
    if (argc == 5 && std::string(argv[1]) == "--child") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!std::freopen("/dev/null", "w", stderr))
            return 126;
        return runChild(argv[0], argv[2], argv[3], argv[4]);
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
