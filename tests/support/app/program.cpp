#include "program.h"

#include "channel/build_record.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "updater/download.h"
#include "updater/startup.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace testsupport {

namespace {

std::vector<RecordedBox> recorded; // GUI thread only

std::string parentName(QWidget* parent)
{
    if (!parent)
        return "none";
    if (parent == gui::mainWindow())
        return "window";
    return parent->objectName().toStdString();
}

} // namespace

void recordBoxes(std::function<void(const RecordedBox&)> onBox)
{
    gui::setBoxHandler([onBox = std::move(onBox)](const gui::Box& box) {
        RecordedBox entry{box.kind, box.title.toStdString(), box.text.toStdString(), parentName(box.parent),
            box.details.toStdString()};
        recorded.push_back(entry);
        if (onBox)
            onBox(entry);
    });
}

std::vector<RecordedBox> boxes()
{
    return recorded;
}

void clearBoxes()
{
    recorded.clear();
}

config::Settings plainSettings(const std::string& urlPath)
{
    config::Settings settings;
    settings.gameTitle = "Tarrowind";
    settings.urlPath = urlPath;
    settings.versionFile = "version";
    settings.coreArchive = "core-lnx.zip";
    settings.patchArchive = "patch.zip";
    settings.messageFile = "";
    settings.authMethod = "";
    return settings;
}

config::Settings channelSettings(const std::string& url)
{
    config::Settings settings = plainSettings(url);
    settings.authMethod = "none";
    settings.privateBuildChannelName = "Beta";
    settings.privateCoreArchive = "beta-core.zip";
    settings.privatePatchArchive = "beta-patch.zip";
    return settings;
}

config::Settings passwordSettings(const std::string& url, const std::string& encKey)
{
    config::Settings settings = channelSettings(url);
    settings.authMethod = "password";
    settings.passwordFile = "access.txt";
    settings.tokenFile = "token.dat";
    settings.encKey = encKey;
    return settings;
}

GameDirectory::GameDirectory()
{
    // Seeded once per process, so later folders continue the same random sequence.
    static std::mt19937_64 random{std::random_device{}()};
    previous = std::filesystem::current_path();
    path = std::filesystem::temp_directory_path() / ("kestrin-test-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    std::filesystem::current_path(path);
}

GameDirectory::~GameDirectory()
{
    std::error_code ignored;
    // Leaves the folder before deleting it, since some platforms refuse to remove the current
    // directory. The error_code overloads keep these calls from reporting failures by throwing out
    // of the destructor.
    std::filesystem::current_path(previous, ignored);
    // A test may have taken permissions away from the folder; remove_all needs them back to list
    // and delete its content.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

void GameDirectory::write(const std::string& name, const std::string& content) const
{
    const std::filesystem::path file = path / name;
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps line endings as given. The temporary stream closes at the end of this
    // statement, so the file is complete on return.
    std::ofstream(file, std::ios::binary) << content;
}

void GameDirectory::installChannel(const std::string& name) const
{
    std::filesystem::create_directories(path / name);
    const buildRecord::Record record{.complete = true, .core = {"beta-core.zip", std::nullopt}, .patch = {}};
    write(name + "/" + std::string(buildRecord::fileName), buildRecord::format(record));
}

std::string GameDirectory::read(const std::string& name) const
{
    // A file that can't be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path / name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds without
    // handling events, even with a zero deadline.
    while (!condition()) {
        if (timer.elapsed() > deadline.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

bool waitForOperation()
{
    if (!waitUntil([] { return !gui::workerRunning(); }))
        return false;
    // The wait stops as soon as the worker is gone, possibly with its last queued events still
    // undelivered.
    QCoreApplication::processEvents();
    return true;
}

bool choose(gui::Entry which)
{
    gui::entry(which)->trigger();
    return waitForOperation();
}

bool programEnded()
{
    return gui::ending();
}

int expectedSteps(std::uint64_t length, std::uint64_t parts)
{
    const std::uint64_t chunk = std::max<std::uint64_t>(1, length / parts);
    return static_cast<int>(length / chunk + (length % chunk ? 1 : 0));
}

void useTestTimings()
{
    updater::setRetryWaits(std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds{20}));
}

void resetProgram()
{
    // A worker may be waiting for the GUI thread (a box), so keep the loop turning until it ends.
    EXPECT_TRUE(waitUntil([] { return !gui::workerRunning(); })) << "an operation did not end";
    gui::finishWorkers();
    // Handles leftover events before teardown, while the window they may concern still exists.
    QCoreApplication::processEvents();
    gui::teardown();
    gui::resetForNextRun();
    gui::resetStates();
    updater::releaseGameFolder();
    clearBoxes();
}

QAction* entry(gui::Entry which)
{
    return gui::entry(which);
}

QLabel* labelNamed(const char* name)
{
    return gui::mainWindow()->findChild<QLabel*>(QString::fromLatin1(name));
}

QPushButton* buttonNamed(const char* name)
{
    return gui::mainWindow()->findChild<QPushButton*>(QString::fromLatin1(name));
}

std::string labelText(const char* name)
{
    QLabel* label = labelNamed(name);
    // The marker tells an absent label from one whose text is empty.
    return label ? label->text().toStdString() : std::string("<missing>");
}

bool entryEnabled(gui::Entry which)
{
    QAction* action = gui::entry(which);
    return action && action->isEnabled();
}

std::string entryText(gui::Entry which)
{
    QAction* action = gui::entry(which);
    return action ? action->text().toStdString() : std::string("<missing>");
}

} // namespace testsupport
