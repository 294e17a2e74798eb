// CTest labels: threads
// The program as a process: every way it ends gives exit status 0. The test executable runs
// itself as the program, with settings and actions chosen by the case name.
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "platform/exit.h"
#include "program.h"
#include "program_test.h"
#include "updater/pipeline.h"
#include "updater/startup.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

// Writes each real box's title and text to the error stream, once, as it comes up; then
// accepts it unless the case holds it up for the test to end the program meanwhile.
void reportRealBoxes(bool accept)
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [accept] {
        static QMessageBox* reported = nullptr;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (box != reported) {
            std::fprintf(stderr, "box: %s: %s\n", box->windowTitle().toUtf8().constData(),
                box->text().toUtf8().constData());
            std::fflush(stderr);
            reported = box;
        }
        if (accept)
            box->accept();
    });
    timer->start(20);
}

// Runs once the child's QApplication exists.
void arrangeChild()
{
    if (childCase == "second-copy") {
        reportRealBoxes(true);
    } else if (childCase == "welcome-box" || childCase == "low-space-box") {
        reportRealBoxes(false);
    } else if (childCase == "incomplete-settings" || childCase == "worker-failure") {
        acceptRealBoxes();
    } else if (childCase == "close-entry") {
        QTimer::singleShot(50, qApp, [] { gui::entry(gui::Entry::Close)->trigger(); });
    } else if (childCase == "window-closed") {
        QTimer::singleShot(50, qApp, [] { gui::mainWindow()->close(); });
    }
    if (childCase == "worker-failure" || childCase == "close-during-download" || childCase == "download"
        || childCase == "low-space-box")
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
// A display number that no X server answers on: neither its socket file nor the abstract socket
// of the same name (which a server in another root, sharing this network, may hold) is there.
std::string unusedDisplay()
{
    std::ifstream in("/proc/net/unix");
    const std::string sockets{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (int number = 99;; ++number) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (!std::filesystem::exists(socket) && sockets.find("@" + socket + "\n") == std::string::npos)
            return ":" + std::to_string(number);
    }
}

int runChild(char* program, const std::string& url)
{
    qAddPreRoutine(arrangeChild);
    config::Settings settings = testsupport::plainSettings(url);
    if (childCase == "incomplete-settings")
        settings.urlPath.clear();
    if (childCase == "welcome-box")
        settings.installMessage = "Welcome, new player.";
    // The free-space warning comes up from inside the download's first piece.
    if (childCase == "low-space-box")
        updater::setFreeSpaceProbe([] { return std::optional<std::uint64_t>(0); });
    if (childCase == "unreachable-display" || childCase == "broken-wayland" || childCase == "held-display") {
        // No platform forced, and nothing of the desktop the test runs on: only the display
        // variables of the case name a display, and it is not there.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                 "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"})
            unsetenv(name);
        ::mkdir("runtime", 0700);
        setenv("XDG_RUNTIME_DIR", (std::filesystem::current_path() / "runtime").c_str(), 1);
        if (childCase == "unreachable-display")
            setenv("DISPLAY", unusedDisplay().c_str(), 1);
        else if (childCase == "held-display")
            setenv("DISPLAY", std::getenv("KESTRIN_TEST_DISPLAY"), 1);
        else
            setenv("WAYLAND_DISPLAY", "kestrin-no-such-compositor", 1);
    }
    char* argv[] = {program, nullptr};
    return updater::main(1, argv, settings);
}

// Starts the program in `directory` as a child process, without waiting for it. What it writes
// to its error stream goes to `errors`.
pid_t startProgram(const std::string& which, const std::string& url, const std::filesystem::path& directory,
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
    return child;
}

// A program started in the background; killed at the end of its scope if it is still running,
// so that a failing test leaves no process behind.
struct Running {
    pid_t pid;
    explicit Running(pid_t started) : pid(started) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Its wait status once it has ended; nothing when it has not ended by the deadline.
    std::optional<int> wait(std::chrono::seconds deadline = std::chrono::seconds(20))
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid = 0;
        return status;
    }
};

// Runs the program in `directory` as a child process; returns its wait status. What it
// writes to its error stream goes to `errors`.
int runProgram(const std::string& which, const std::string& url, const std::filesystem::path& directory,
    const std::filesystem::path& errors)
{
    int status = 0;
    waitpid(startProgram(which, url, directory, errors), &status, 0);
    return status;
}

std::string readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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

// A second copy started in a folder where the program runs says so in a real box, asks the server
// nothing and ends with status 0; the first goes on, and once it has ended the folder is free.
TEST_F(ProgramExit, SecondCopyInTheSameFolderEndsAtOnce)
{
    game.write("version", "19");
    server.reply("/version", {.body = "19"});
    const std::filesystem::path firstErrors = game.path / "first.txt";
    Running first{startProgram("idle", server.url(), game.path, firstErrors)};
    // The first copy asks for the published version only once it holds the folder.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() == 1; }));

    const std::filesystem::path errors = game.path / "stderr.txt";
    const int status = runProgram("second-copy", server.url(), game.path, errors);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string output = readText(errors);
    EXPECT_NE(output.find("box: Kestrin Warning: Kestrin is already running in this folder.\n\nSwitch to "
                          "the Tarrowind Updater window that is open, or close it before you start the "
                          "updater again.\n"),
        std::string::npos)
        << output;
    EXPECT_TRUE(output.ends_with("kestrin: main returned\n")) << output;
    EXPECT_EQ(server.requests().size(), 1u) << "the second copy fetched something";

    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    const auto firstStatus = first.wait();
    ASSERT_TRUE(firstStatus) << "the first copy did not end";
    ASSERT_TRUE(WIFEXITED(*firstStatus));
    EXPECT_EQ(WEXITSTATUS(*firstStatus), 0);

    // The folder is free again: a new copy runs (and is closed).
    expectCleanEnd("close-entry");
    EXPECT_EQ(server.requests().size(), 2u);
}

// A signal while the display connects (an X server that accepts and has not answered yet) ends
// the program with status 0 too: the handlers are in place before the display is opened. The
// server then drops the connection, so the start-up ends as it does without a display.
TEST_F(ProgramExit, SignalWhileTheDisplayConnectsEndsWithStatusZero)
{
    game.write("version", "19");
    server.reply("/version", {.body = "19"});
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string display = unusedDisplay();
        SCOPED_TRACE(std::string(strsignal(signal)) + " on " + display);
        // An X server's abstract socket, which the X client library tries first.
        const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0)
            << strerror(errno);
        ASSERT_EQ(::listen(listener, 4), 0);
        ::setenv("KESTRIN_TEST_DISPLAY", display.c_str(), 1);

        const std::filesystem::path errors = game.path / "stderr.txt";
        Running child{startProgram("held-display", server.url(), game.path, errors)};
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 20'000), 1) << "the program never connected to the display";
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        ASSERT_EQ(kill(child.pid, signal), 0);
        ::close(connection);
        ::close(listener);
        const auto status = child.wait();
        ASSERT_TRUE(status) << "did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_TRUE(server.requests().empty());
    }
}

// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, a closed terminal) end the program as Close
// does: a download held by the server stops at once, the partial archive stays for the next run,
// a box held up at start ends with the program, and the status is 0. The server's reply is held
// until the program has ended, so it cannot have ended by waiting for the server; "main returned"
// shows it ended through the program's own end, not the last resort for a worker that never stops.
TEST_F(ProgramExit, SignalsEndTheProgramAsCloseDoes)
{
    // The server's threads may still wait on the gate while the test returns: they share it.
    const auto gate = std::make_shared<testsupport::Gate>();
    const auto sent = std::make_shared<const std::string>(64 * 1024, 'x');
    server.handle("/core-lnx.zip", [gate, sent](const httplib::Request&, httplib::Response& response) {
        // The length is announced, so that the free-space warning can come up.
        response.set_content_provider(2 * sent->size(), "application/zip",
            [gate, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0)
                    return sink.write(sent->data(), sent->size());
                gate->wait();
                return false;
            });
    });
    struct Case {
        const char* which;
        int signal;
        std::string local;
        std::function<bool()> ready; // the moment to send the signal
        testsupport::Reply version = {.body = "19"};
    };
    const std::filesystem::path archive = game.path / "core-lnx.zip";
    const std::filesystem::path errors = game.path / "stderr.txt";
    const auto downloading = [&] {
        std::error_code error;
        return std::filesystem::file_size(archive, error) == sent->size();
    };
    const auto boxUp = [&] { return readText(errors).find("box: ") != std::string::npos; };
    const auto running = [&] { return !server.requests().empty(); };
    const std::vector<Case> cases = {
        {"download", SIGTERM, "0", downloading},
        {"download", SIGINT, "0", downloading},
        {"download", SIGHUP, "0", downloading},
        {"welcome-box", SIGTERM, "0", boxUp},
        // A box raised from inside the transfer: the end unwinds through it, not through libcurl.
        {"low-space-box", SIGTERM, "0", boxUp},
        {"idle", SIGTERM, "19", running},
        // The start-up's fetch of the published version, held by the server, stops too.
        {"idle", SIGTERM, "19", running, {.body = "19", .delay = std::chrono::minutes(5)}},
    };
    for (const Case& c : cases) {
        server.reply("/version", c.version);
        const std::string what = std::string(c.which) + " " + strsignal(c.signal)
            + (c.version.delay.count() > 0 ? ", version fetch held" : "");
        std::filesystem::remove(archive);
        game.write("version", c.local);
        const std::size_t before = server.requests().size();
        Running child{startProgram(c.which, server.url(), game.path, errors)};
        ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests().size() > before && c.ready(); }))
            << what;
        ASSERT_EQ(kill(child.pid, c.signal), 0) << what;
        const auto status = child.wait();
        ASSERT_TRUE(status) << what << " did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << what << " ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << what;
        const std::string output = readText(errors);
        EXPECT_TRUE(output.ends_with("kestrin: main returned\n")) << what << " printed: " << output;
        for (const char* warning : {"QThread", "thread", "QObject", "QBasicTimer", "QSocketNotifier"})
            EXPECT_EQ(output.find(warning), std::string::npos) << what << " printed: " << output;
        EXPECT_EQ(game.read("version"), c.local) << what;
        if (std::string(c.which) == "download") {
            EXPECT_EQ(game.read("core-lnx.zip"), *sent) << what << ": the partial archive stays";
        }
    }
    gate->open();
}

} // namespace

int main(int argc, char* argv[])
{
    platform::leaveOpenSslToExit(); // as the program does
    testsupport::useTestTimings();
    if (argc == 4 && std::string(argv[1]) == "--child") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        childCase = argv[2];
        const int status = runChild(argv[0], argv[3]);
        std::fputs("kestrin: main returned\n", stderr);
        return status;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
