// CTest labels: threads
// Faults of the machine and of the server: a full disk, read-only folders, a file or a folder in
// the way, a connection that breaks, stalls or never ends, files that cannot be read. Each one
// ends with a clear box and the program's end (status 0, checked on a child process too) and
// writes nothing outside its target. The game directory is a folder "game" inside a fresh
// folder, so anything written beside it shows.
//
// Mounts (a small tmpfs for a full disk, read-only bind mounts) are made in a mount namespace
// of this process alone when the machine allows it; otherwise a full disk is a file size limit
// (RLIMIT_FSIZE with SIGXFSZ ignored, so write() fails with EFBIG) and the read-only cases are
// skipped when running as root, whom permission bits do not stop.
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "platform/exit.h"
#include "program.h"
#include "test_archives.h"
#include "updater/pipeline.h"
#include "updater/startup.h"
#include "updater/state.h"

#include <QAction>
#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using gui::Entry;
using testsupport::boxes;
using testsupport::contact;
using testsupport::makeZip;
using testsupport::Reply;
using testsupport::zipFile;

const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// Whether this process has a mount namespace of its own (set up in main, before any thread).
bool privateMounts = false;

// Bytes that no compressor shrinks, the same in every run.
std::string noise(std::size_t size)
{
    std::mt19937 random(size);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// A mount that is taken down again at the end of its scope.
struct Mount {
    fs::path at;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    explicit Mount(fs::path path) : at(std::move(path)) {}
    ~Mount() { ::umount2(at.c_str(), MNT_DETACH); }
};

// A tmpfs of `size` bytes over `folder`; nothing when mounting is not allowed here.
std::unique_ptr<Mount> mountSmallDisk(const fs::path& folder, std::size_t size)
{
    const std::string options = "size=" + std::to_string(size);
    if (!privateMounts || ::mount("kestrin-faults", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return nullptr;
    return std::make_unique<Mount>(folder);
}

// `folder` seen read-only through a bind mount; nothing when mounting is not allowed here.
std::unique_ptr<Mount> mountReadOnly(const fs::path& folder)
{
    if (!privateMounts || ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return nullptr;
    auto mount = std::make_unique<Mount>(folder);
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return nullptr;
    return mount;
}

// Files written by this process may grow to `size` bytes at most; a write beyond fails with EFBIG
// instead of raising SIGXFSZ. Restored at the end of its scope.
struct FileSizeLimit {
    rlimit previous{};
    explicit FileSizeLimit(rlim_t size)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous);
        const rlimit limit{size, previous.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous); }
};

// This thread checks file access as an unprivileged user, so that permission bits hold for root
// too. Restored at the end of its scope.
struct UnprivilegedFileAccess {
    uid_t previous;
    UnprivilegedFileAccess() : previous(static_cast<uid_t>(::setfsuid(65534))) {}
    UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
    UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;
    ~UnprivilegedFileAccess() { ::setfsuid(previous); }
    static bool works() { return ::access("/", F_OK) == 0; }
};

std::uint64_t fileSize(const fs::path& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The peak resident memory of this process so far, in KiB.
long peakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

std::set<std::string> entriesOf(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::recordBoxes();
        updater::setProgramName("kestrin");
        game = root.path / "game";
        fs::create_directories(game);
        fs::current_path(game);
    }

    void TearDown() override
    {
        testsupport::resetProgram();
        updater::setDownloadLimits(http::downloadLimits());
        fs::current_path(root.path);
        mount.reset();
        // Nothing was ever written beside the game directory.
        EXPECT_EQ(entriesOf(root.path), std::set<std::string>{"game"});
    }

    config::Settings settings() const { return testsupport::channelSettings(server.url()); }

    config::Settings passwordSettings() const { return testsupport::passwordSettings(server.url(), key); }

    void start(const config::Settings& s = {})
    {
        write("version", "0");
        server.reply("/version", {.body = "19"});
        ASSERT_TRUE(updater::start(s.gameTitle.empty() ? settings() : s));
    }

    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream(game / name, std::ios::binary) << content;
    }

    // Runs one archive through the pipeline on a worker, as the update run and the private
    // installs do, and waits until it has ended.
    void install(const std::string& archive)
    {
        gui::startWorker([archive] { updater::updateAction(archive, plan::Share::Single); });
        ASSERT_TRUE(testsupport::waitForOperation());
    }

    // A fresh, empty game directory, made the current directory.
    void freshGame() const
    {
        fs::current_path(root.path);
        fs::remove_all(game);
        fs::create_directories(game);
        fs::current_path(game);
    }

    // The last box is an error box with this beginning and the contact line, and the program ended.
    void expectFailure(const std::string& beginning, const std::string& what, bool contactLine = true)
    {
        ASSERT_FALSE(boxes().empty()) << what;
        const testsupport::RecordedBox box = boxes().back();
        EXPECT_EQ(box.kind, gui::BoxKind::Error) << what;
        EXPECT_EQ(box.title, "Kestrin Error") << what;
        EXPECT_EQ(box.parent, "window") << what;
        EXPECT_EQ(box.text.rfind(beginning, 0), 0u) << what << ": " << box.text;
        if (contactLine) {
            EXPECT_TRUE(box.text.ends_with(contact)) << what << ": " << box.text;
        }
        EXPECT_TRUE(testsupport::programEnded()) << what;
    }

    std::string coreArchive(const std::string& bigMember = {}) const
    {
        std::vector<testsupport::ZipMember> members{
            zipFile("data/level1.pak", "level one"), zipFile("version", "19")};
        if (!bigMember.empty())
            members.push_back(zipFile("big.bin", bigMember, testsupport::ZipMethod::Deflate));
        return makeZip(members);
    }

    testsupport::GameDirectory root;
    fs::path game;
    testsupport::LoopbackServer server;
    std::unique_ptr<Mount> mount;
};

TEST_F(Faults, DiskFillsUpDuringTheDownload)
{
    const std::string archive = makeZip({zipFile("noise.bin", noise(1 << 20)), zipFile("version", "19")});
    for (const Reply::Framing framing : {Reply::Framing::Length, Reply::Framing::Chunked}) {
        mount = mountSmallDisk(game, 256 * 1024);
        std::optional<FileSizeLimit> limit;
        if (!mount)
            limit.emplace(256 * 1024);
        fs::current_path(game);
        start();
        server.reply("/core-lnx.zip", {.body = archive, .framing = framing, .pieces = 16});
        ASSERT_TRUE(testsupport::choose(Entry::Update));

        const std::string what = framing == Reply::Framing::Length ? "with a length" : "without a length";
        expectFailure("The core-lnx.zip archive could not be saved: cannot write the file: ", what);
        const std::string reason = mount ? "No space left on device." : "File too large.";
        EXPECT_TRUE(boxes().back().text.starts_with(
            "The core-lnx.zip archive could not be saved: cannot write the file: " + reason))
            << boxes().back().text;
        // Only the announced length can warn ahead, and only a small disk is short of it.
        EXPECT_EQ(boxes().size(), mount && framing == Reply::Framing::Length ? 2u : 1u) << what;
        EXPECT_GT(fileSize("core-lnx.zip"), 0u) << what;
        EXPECT_LT(fileSize("core-lnx.zip"), archive.size()) << what;
        // The partial archive stays, with the record that lets the next run continue it.
        EXPECT_EQ(entriesOf(game),
            (std::set<std::string>{".core-lnx.zip.kestrin-download", "core-lnx.zip", "version"}))
            << what;
        testsupport::resetProgram();
        limit.reset();
        fs::current_path(root.path);
        mount.reset();
        freshGame();
    }
}

TEST_F(Faults, DiskFillsUpDuringTheExtraction)
{
    mount = mountSmallDisk(game, 512 * 1024);
    std::optional<FileSizeLimit> limit;
    if (!mount)
        limit.emplace(512 * 1024);
    fs::current_path(game);
    start();
    const std::string archive = coreArchive(std::string(4 << 20, 'a'));
    ASSERT_LT(archive.size(), 64u * 1024);
    server.reply("/core-lnx.zip", {.body = archive});
    ASSERT_TRUE(testsupport::choose(Entry::Update));

    ASSERT_EQ(boxes().size(), 1u);
    expectFailure("Local archive core-lnx.zip could not be extracted: ", "extraction");
    EXPECT_NE(boxes().back().text.find("big.bin"), std::string::npos) << boxes().back().text;
    // The complete archive stays; the members before the failing one are in place, but for the
    // version file, which keeps the old version until the install is finished.
    EXPECT_EQ(fileSize("core-lnx.zip"), archive.size());
    std::ifstream version(game / "version");
    std::string installed;
    version >> installed;
    EXPECT_EQ(installed, "0");
    EXPECT_EQ(entriesOf(game),
        (std::set<std::string>{
            ".core-lnx.zip.kestrin-download", "big.bin", "core-lnx.zip", "data", "version"}));
}

TEST_F(Faults, ReadOnlyGameDirectory)
{
    write("version", "0");
    mount = mountReadOnly(game);
    if (!mount) {
        if (::geteuid() == 0)
            GTEST_SKIP() << "no read-only bind mount here, and permission bits do not stop root";
        fs::permissions(game, fs::perms::owner_write, fs::perm_options::remove);
    }
    fs::current_path(game);
    start();
    server.reply("/core-lnx.zip", {.body = coreArchive()});
    ASSERT_TRUE(testsupport::choose(Entry::Update));

    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
        std::string("The core-lnx.zip archive could not be saved: cannot create the file: ")
            + (mount ? "Read-only file system." : "Permission denied.") + contact);
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_EQ(entriesOf(game), std::set<std::string>{"version"});
    if (!mount)
        fs::permissions(game, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Faults, ReadOnlyChannelFolder)
{
    fs::create_directories(game / "Beta");
    write("Beta/old.txt", "old");
    mount = mountReadOnly(game / "Beta");
    if (!mount) {
        if (::geteuid() == 0)
            GTEST_SKIP() << "no read-only bind mount here, and permission bits do not stop root";
        fs::permissions(game / "Beta", fs::perms::owner_write, fs::perm_options::remove);
    }
    start();
    server.reply(
        "/beta-core.zip", {.body = makeZip({zipFile("old.txt", "new"), zipFile("bin/beta", "beta")})});
    install("beta-core.zip");

    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
        std::string("Local archive beta-core.zip contains files currently being used by other "
                    "programs or that the program cannot overwrite (including hidden files).")
            + contact);
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_EQ(entriesOf(game / "Beta"), std::set<std::string>{"old.txt"});
    std::ifstream old(game / "Beta" / "old.txt");
    std::string content;
    old >> content;
    EXPECT_EQ(content, "old");
    // The downloaded archive stays for the user.
    EXPECT_TRUE(fs::exists(game / "beta-core.zip"));
    if (!mount)
        fs::permissions(game / "Beta", fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Faults, SomethingStandsInTheWay)
{
    struct Case {
        const char* what;
        std::string archive; // the archive's name on the server
        std::string blocker; // made in the game directory before the run
        bool blockerIsFolder;
        std::string beginning; // the box text begins with this
    };
    const std::vector<Case> cases = {
        {"a file where a member's folder must go", "core-lnx.zip", "data", false,
            "Local archive core-lnx.zip could not be extracted: \"data\" is a file where member "
            "\"data/level1.pak\" "
            "needs a folder"},
        {"a file where the channel folder must go", "beta-core.zip", "Beta", false,
            "Local archive beta-core.zip could not be extracted: "},
        {"a folder where the archive must be saved", "core-lnx.zip", "core-lnx.zip", true,
            "The core-lnx.zip archive could not be saved: cannot create the file: Is a directory."},
        {"a folder where a member's file must go", "core-lnx.zip", "version", true,
            "Local archive core-lnx.zip could not be extracted: \"version\" is a folder where member "
            "\"version\" needs "
            "a file"},
    };
    for (const Case& c : cases) {
        start();
        if (c.blockerIsFolder) {
            fs::remove_all(game / c.blocker);
            fs::create_directories(game / c.blocker / "inside");
        } else {
            write(c.blocker, "in the way");
        }
        server.reply("/" + c.archive, {.body = coreArchive()});
        install(c.archive);

        ASSERT_EQ(boxes().size(), 1u) << c.what;
        expectFailure(c.beginning, c.what);
        // What stood in the way is untouched.
        if (c.blockerIsFolder) {
            EXPECT_TRUE(fs::is_directory(game / c.blocker / "inside")) << c.what;
        } else {
            std::ifstream blocker(game / c.blocker);
            std::string content;
            std::getline(blocker, content);
            EXPECT_EQ(content, "in the way") << c.what;
        }
        testsupport::resetProgram();
        freshGame();
    }
}

TEST_F(Faults, ServerBreaksOffTheBody)
{
    updater::setDownloadLimits({.connect = std::chrono::milliseconds(2000),
        .stall = std::chrono::milliseconds(300),
        .maxRedirects = 10});
    const std::string archive = coreArchive(noise(200'000));
    const std::size_t half = archive.size() / 2;
    struct Case {
        const char* what;
        Reply reply;
        std::string beginning;
        bool contactLine;
        bool cutShort = true; // less than the whole archive arrived
    };
    const std::vector<Case> cases = {
        {"dropped with a length", {.body = archive, .pieces = 4, .dropAfter = half},
            "The download of the core-lnx.zip archive was interrupted: ", true},
        {"dropped while chunked",
            {.body = archive, .framing = Reply::Framing::Chunked, .pieces = 4, .dropAfter = half},
            "The download of the core-lnx.zip archive was interrupted: ", true},
        {"fewer bytes than announced", {.body = archive, .announcedLength = archive.size() + 1000},
            "The download of the core-lnx.zip archive was interrupted: ", true, false},
        {"stalls past the limit", {.body = archive, .pieces = 2, .gap = std::chrono::seconds(5)},
            "Server connection timed out, try again later.", false},
        // Without a length or chunks a closed connection is the body's end: what came is all
        // there is, and the archive missing its central directory is corrupted.
        {"dropped without a length",
            {.body = archive, .framing = Reply::Framing::ConnectionClose, .pieces = 4, .dropAfter = half},
            "Local archive core-lnx.zip is corrupted.", true},
    };
    // Each break is retried (the server breaks off again every time) before the box.
    for (const Case& c : cases) {
        start();
        server.reply("/core-lnx.zip", c.reply);
        ASSERT_TRUE(testsupport::choose(Entry::Update));

        ASSERT_EQ(boxes().size(), 1u) << c.what;
        expectFailure(c.beginning, c.what, c.contactLine);
        // The partial archive stays with its record; nothing was extracted.
        EXPECT_GT(fileSize("core-lnx.zip"), 0u) << c.what;
        if (c.cutShort) {
            EXPECT_LT(fileSize("core-lnx.zip"), archive.size()) << c.what;
        } else {
            EXPECT_EQ(fileSize("core-lnx.zip"), archive.size()) << c.what;
        }
        EXPECT_EQ(entriesOf(game),
            (std::set<std::string>{".core-lnx.zip.kestrin-download", "core-lnx.zip", "version"}))
            << c.what;
        testsupport::resetProgram();
    }
}

TEST_F(Faults, EndlessBodyGoesToDiskUntilTheUserCloses)
{
    start();
    server.reply("/core-lnx.zip",
        {.body = noise(256 * 1024), .framing = Reply::Framing::ConnectionClose, .endless = true});
    testsupport::entry(Entry::Update)->trigger();
    // Memory settles once the transfer runs; from then on it must not follow the body.
    ASSERT_TRUE(testsupport::waitUntil(
        [] { return fileSize("core-lnx.zip") >= 8u << 20; }, std::chrono::seconds(60)));
    const long before = peakMemoryKiB();
    constexpr std::uint64_t target = 136u << 20;
    ASSERT_TRUE(
        testsupport::waitUntil([] { return fileSize("core-lnx.zip") >= target; }, std::chrono::seconds(120)));
    const long after = peakMemoryKiB();
    EXPECT_LT(after - before, 32 * 1024)
        << "peak memory grew from " << before << " KiB to " << after << " KiB";
    EXPECT_TRUE(gui::busy());
    EXPECT_TRUE(boxes().empty());

    testsupport::entry(Entry::Close)->trigger();
    ASSERT_TRUE(testsupport::waitUntil([] { return !gui::workerRunning(); }));
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_TRUE(boxes().empty());
    EXPECT_GE(fileSize("core-lnx.zip"), target);
    fs::remove("core-lnx.zip");
}

TEST_F(Faults, UnreadableFilesAtStart)
{
    // What stands where the file belongs: a folder, a file that its reader may not open, or a
    // FIFO that nobody writes to (which would hold a reader that waits for good).
    enum class Kind { Folder, Unreadable, Fifo };
    struct Case {
        const char* what;
        bool password;
        std::string file;
        Kind kind;
        std::string beginning;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the version file is a folder", false, "version", Kind::Folder,
            "Local version information file cannot be read", "Is a directory"},
        {"the version file is unreadable", false, "version", Kind::Unreadable,
            "Local version information file cannot be read", "Permission denied"},
        {"the version file is a FIFO", false, "version", Kind::Fifo,
            "Local version information file cannot be read", "not a regular file"},
        {"the token file is a folder", true, "token.dat", Kind::Folder, "Local token.dat file cannot be read",
            ""},
        {"the token file is unreadable", true, "token.dat", Kind::Unreadable,
            "Local token.dat file cannot be read", "Permission denied"},
        {"the token file is a FIFO", true, "token.dat", Kind::Fifo, "Local token.dat file cannot be read",
            "not a regular file"},
    };
    for (const Case& c : cases) {
        const bool asRoot = ::geteuid() == 0;
        if (c.kind == Kind::Unreadable && asRoot && !UnprivilegedFileAccess::works()) {
            ADD_FAILURE() << c.what << ": cannot check files as an unprivileged user";
            continue;
        }
        write("version", "0");
        server.reply("/version", {.body = "19"});
        server.reply("/access.txt", {.body = "secret\r\n"});
        fs::remove(game / c.file);
        if (c.kind == Kind::Folder) {
            fs::create_directories(game / c.file / "inside");
        } else if (c.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo((game / c.file).c_str(), 0600), 0) << c.what;
        } else {
            write(c.file, "19");
            fs::permissions(game / c.file, fs::perms::none);
        }
        std::optional<UnprivilegedFileAccess> unprivileged;
        if (c.kind == Kind::Unreadable && asRoot)
            unprivileged.emplace();
        const bool started = updater::start(c.password ? passwordSettings() : settings());
        unprivileged.reset();

        EXPECT_FALSE(started) << c.what;
        ASSERT_EQ(boxes().size(), 1u) << c.what;
        expectFailure(c.beginning, c.what);
        EXPECT_NE(boxes()[0].text.find(c.reason), std::string::npos) << c.what << ": " << boxes()[0].text;
        // The file stays as it was.
        EXPECT_EQ(fs::is_directory(game / c.file), c.kind == Kind::Folder) << c.what;
        EXPECT_EQ(fs::is_fifo(game / c.file), c.kind == Kind::Fifo) << c.what;
        testsupport::resetProgram();
        freshGame();
    }
}

// The same faults seen from outside: the program runs as a child process, which records its
// boxes in a file beside the game directory, and must end by itself with status 0.
std::string childCase;
fs::path childBoxes;

config::Settings childSettings(const std::string& url)
{
    return childCase == "token-folder" ? testsupport::passwordSettings(url, key)
                                       : testsupport::plainSettings(url);
}

int runChild(char* program, const std::string& url)
{
    gui::setBoxHandler([](const gui::Box& box) {
        std::ofstream(childBoxes, std::ios::app) << box.text.toStdString() << "\n";
    });
    if (childCase == "disk-full" || childCase == "dropped") {
        qAddPreRoutine([] { QTimer::singleShot(50, qApp, [] { gui::entry(Entry::Update)->trigger(); }); });
    }
    char* argv[] = {program, nullptr};
    return updater::main(1, argv, childSettings(url));
}

TEST_F(Faults, TheProgramEndsWithStatusZero)
{
    struct Case {
        const char* which;
        std::string beginning;
    };
    const std::vector<Case> cases = {
        {"disk-full", "The core-lnx.zip archive could not be saved: cannot write the file: File too large."},
        {"dropped", "The download of the core-lnx.zip archive was interrupted: "},
        {"version-folder", "Local version information file cannot be read"},
        {"token-folder", "Local token.dat file cannot be read"},
    };
    const std::string archive = coreArchive(noise(1 << 20));
    server.reply("/version", {.body = "19"});
    server.reply("/access.txt", {.body = "secret\r\n"});
    for (const Case& c : cases) {
        write("version", "0");
        server.reply("/core-lnx.zip",
            {.body = archive,
                .pieces = 8,
                .dropAfter = std::string(c.which) == "dropped"
                    ? std::optional<std::size_t>(archive.size() / 2)
                    : std::nullopt});
        if (std::string(c.which) == "version-folder") {
            fs::remove(game / "version");
            fs::create_directories(game / "version");
        }
        if (std::string(c.which) == "token-folder")
            fs::create_directories(game / "token.dat");

        const fs::path recorded = root.path / "boxes.txt";
        const pid_t child = ::fork();
        if (child == 0) {
            if (std::string(c.which) == "disk-full") {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{256 * 1024, RLIM_INFINITY};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execl("/proc/self/exe", "kestrin", "--child", c.which, server.url().c_str(), recorded.c_str(),
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.which << " ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.which;
        std::ifstream in(recorded);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().rfind(c.beginning, 0), 0u) << c.which << " showed: " << text.str();
        fs::remove(recorded);
        freshGame();
    }
}

} // namespace

int main(int argc, char* argv[])
{
    platform::leaveOpenSslToExit(); // as the program does
    testsupport::useTestTimings();
    if (argc == 5 && std::string(argv[1]) == "--child") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        childCase = argv[2];
        childBoxes = argv[4];
        return runChild(argv[0], argv[3]);
    }
    // A mount namespace of this process's own, entered before any thread exists, keeps the
    // test mounts away from the machine and takes them down with the process.
    privateMounts
        = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
