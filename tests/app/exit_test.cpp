// The program as a process: every way it ends gives exit status 0. The test executable runs
// itself as the program, with settings and actions chosen by the case name.
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "program.h"
#include "updater/startup.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string childCase;

// Dismisses every box the way a user would, by accepting the real modal dialog.
void acceptRealBoxes()
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->accept();
    });
    timer->start(20);
}

// Runs once the child's QApplication exists.
void arrangeChild()
{
    if (childCase == "incomplete-settings" || childCase == "worker-failure") {
        acceptRealBoxes();
    } else if (childCase == "close-entry") {
        QTimer::singleShot(50, qApp, [] { gui::entry(gui::Entry::Close)->trigger(); });
    } else if (childCase == "window-closed") {
        QTimer::singleShot(50, qApp, [] { gui::mainWindow()->close(); });
    }
    if (childCase == "worker-failure" || childCase == "close-during-download")
        QTimer::singleShot(50, qApp, [] { gui::entry(gui::Entry::Update)->trigger(); });
    if (childCase == "close-during-download") {
        // Close once the download has begun writing the archive.
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, qApp, [] {
            if (std::filesystem::exists("core-lnx.zip") && std::filesystem::file_size("core-lnx.zip") > 0)
                gui::entry(gui::Entry::Close)->trigger();
        });
        timer->start(20);
    }
}

// An X display number with no server behind it, from :99 up.
std::string unusedDisplay()
{
    for (int number = 99;; ++number) {
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
            return ":" + std::to_string(number);
    }
}

int runChild(char* program, const std::string& url)
{
    qAddPreRoutine(arrangeChild);
    config::Settings settings = testsupport::plainSettings(url);
    if (childCase == "incomplete-settings")
        settings.urlPath.clear();
    if (childCase == "unreachable-display" || childCase == "broken-wayland") {
        // No platform forced, and nothing of the desktop the test runs on: only the display
        // variables of the case name a display, and it is not there.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                 "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"})
            unsetenv(name);
        ::mkdir("runtime", 0700);
        setenv("XDG_RUNTIME_DIR", (std::filesystem::current_path() / "runtime").c_str(), 1);
        if (childCase == "unreachable-display")
            setenv("DISPLAY", unusedDisplay().c_str(), 1);
        else
            setenv("WAYLAND_DISPLAY", "kestrin-no-such-compositor", 1);
    }
    char* argv[] = {program, nullptr};
    return updater::main(1, argv, settings);
}

// Runs the program in `directory` as a child process; returns its wait status. What it
// writes to its error stream goes to `errors`.
int runProgram(const std::string& which, const std::string& url, const std::filesystem::path& directory,
    const std::filesystem::path& errors)
{
    const pid_t child = fork();
    if (child == 0) {
        std::filesystem::current_path(directory);
        if (!std::freopen(errors.c_str(), "w", stderr))
            _exit(126);
        execl(
            "/proc/self/exe", "kestrin", "--child", which.c_str(), url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

class ProgramExit : public ::testing::Test {
protected:
    // Runs the program and checks that it ended by itself with status 0 and no warning about threads.
    void expectCleanEnd(const std::string& which)
    {
        const std::filesystem::path errors = game.path / "stderr.txt";
        const int status = runProgram(which, server.url(), game.path, errors);
        ASSERT_TRUE(WIFEXITED(status)) << which << " ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << which;
        const std::string output = game.read("stderr.txt");
        for (const char* warning : {"QThread", "thread", "QObject", "QBasicTimer", "QSocketNotifier"})
            EXPECT_EQ(output.find(warning), std::string::npos) << which << " printed: " << output;
    }

    testsupport::GameDirectory game;
    testsupport::LoopbackServer server;
};

TEST_F(ProgramExit, EveryEndingGivesStatusZero)
{
    game.write("version", "0");
    server.reply("/version", {.body = "19"});
    for (const char* which : {"incomplete-settings", "close-entry", "window-closed", "worker-failure"})
        expectCleanEnd(which);
    // The incomplete build also names what it lacks, for whoever built it.
    expectCleanEnd("incomplete-settings");
    EXPECT_NE(game.read("stderr.txt").find("Kestrin: settings left empty in this build: urlPath\n"),
        std::string::npos)
        << game.read("stderr.txt");
}

TEST_F(ProgramExit, DisplayThatCannotBeOpenedEndsWithStatusZeroAndALine)
{
    game.write("version", "0");
    for (const char* which : {"unreachable-display", "broken-wayland"}) {
        const std::filesystem::path errors = game.path / "stderr.txt";
        const int status = runProgram(which, server.url(), game.path, errors);
        ASSERT_TRUE(WIFEXITED(status)) << which << " ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << which;
        const std::string output = game.read("stderr.txt");
        EXPECT_NE(output.find("Kestrin needs a graphical desktop: the display could not be opened.\n"),
            std::string::npos)
            << which << " printed: " << output;
        EXPECT_TRUE(server.requests().empty()) << which;
    }
}

TEST_F(ProgramExit, CloseDuringDownloadLeavesThePartialArchive)
{
    game.write("version", "0");
    server.reply("/version", {.body = "19"});
    server.reply("/core-lnx.zip", {.body = std::string(64 * 1024, 'x'), .endless = true});
    expectCleanEnd("close-during-download");
    EXPECT_TRUE(std::filesystem::exists(game.path / "core-lnx.zip"));
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::string(argv[1]) == "--child") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        childCase = argv[2];
        return runChild(argv[0], argv[3]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
