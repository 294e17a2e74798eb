#include "updater/startup.h"

#include "fs/folder_lock.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "gui/window.h"
#include "platform/exit.h"
#include "platform/time_zone.h"
#include "privateBuildChannel/auth_window.h"
#include "privateBuildChannel/status.h"
#include "texts/box_texts.h"
#include "update/plan.h"
#include "updater/messages.h"
#include "updater/private_build.h"
#include "updater/state.h"
#include "updater/update_run.h"
#include "updater/versions.h"
#include "version/version.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace updater {

namespace {

// Held for the program's life: one updater per game folder.
files::Fd folderLock;

void checkSettings()
{
    const config::Settings& settings = config::get();
    const std::vector<std::string_view> missing = config::missingSettings(settings);
    if (missing.empty())
        return;
    // The box is the player's; the names are for whoever built the program.
    std::string names;
    for (const std::string_view name : missing)
        names += (names.empty() ? "" : ", ") + std::string(name);
    std::fprintf(stderr, "Kestrin: settings left empty in this build: %s\n", names.c_str());
    gui::showBox(gui::BoxKind::Error, "Kestrin Error", boxTexts::incompleteConfiguration(settings.gameTitle),
        nullptr, "settings left empty in this build: " + names);
    gui::close();
}

// A second copy in the same folder would write the same archive as the first: it says so and
// ends before it reads or fetches anything. A folder whose file system takes no locks is used
// without one.
void claimGameFolder()
{
    folderLock = files::Fd(); // a program started again in this process (tests) takes it anew
    auto lock = files::lockFolder(".");
    if (lock) {
        folderLock = std::move(*lock);
        return;
    }
    if (lock.error().kind == files::LockError::Unavailable) {
        std::fprintf(stderr, "Kestrin: %s; a second copy in this folder would not be noticed.\n",
            lock.error().detail.c_str());
        return;
    }
    gui::showWarning("Kestrin is already running in this folder.\n\nSwitch to the " + config::get().gameTitle
        + " Updater window that is open, or close it before you start the updater again.");
    gui::close();
}

void bindCommands()
{
    gui::bindEntry(gui::Entry::Update, updateGame);
    gui::bindUpdateButton(updateGame);
    gui::bindEntry(gui::Entry::DisplayMessages, displayMessages);
    gui::bindEntry(gui::Entry::Authorization, privateBuildChannel::createAuthWindow);
    gui::bindEntry(gui::Entry::PrivateCore, privateCore);
    gui::bindEntry(gui::Entry::PrivatePatch, privatePatch);
    gui::bindEntry(gui::Entry::RemovePrivate, removePrivate);
}

void makeInitialOffer()
{
    switch (plan::initialOffer(localVersion(), remoteVersion())) {
    case plan::Offer::Install:
        gui::setUpdateLabel("Install Game");
        gui::setEntryEnabled(gui::Entry::Update, true);
        gui::setUpdateButtonEnabled(true);
        break;
    case plan::Offer::Update:
        gui::setEntryEnabled(gui::Entry::Update, true);
        gui::setUpdateButtonEnabled(true);
        break;
    case plan::Offer::Nothing:
        break;
    }
}

// Whether Qt can open a window: a platform was chosen, or an X or Wayland display is there.
bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QtMessageHandler qtHandler = nullptr;

// While the application starts: Qt ends the process with a fatal message (and an abort) when no
// platform can open, a display that does not answer among the causes. The program ends with
// status 0 instead, as it does without a display; Qt's other messages pass on unchanged.
void onStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        qtHandler(type, context, message);
        return;
    }
    std::fputs("Kestrin needs a graphical desktop: the display could not be opened.\n", stderr);
    std::fprintf(stderr, "Qt said: %s\n", message.toLocal8Bit().constData());
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace

bool start(config::Settings settings)
{
    try {
        config::load(std::move(settings));
        gui::build();
        checkSettings();
        claimGameFolder();
        bindCommands();
        const double local = getLocalVersion();
        const double remote = getRemoteVersion();
        setStartValues(local, remote);
        gui::setVersionLabels(version::display(local), version::display(remote));
        privateBuildChannel::checkStatus();
        displayMessages();
        makeInitialOffer();
        return true;
    } catch (const gui::ProgramEnd&) {
        return false;
    }
}

int main(int argc, char* argv[], config::Settings settings)
{
    platform::leaveOpenSslToExit();
    gui::catchEndSignals();
    if (!displayAvailable()) {
        std::fputs("Kestrin needs a graphical desktop: no display was found.\n", stderr);
        return 0;
    }
    platform::settleTimeZone();
    // Qt gets the program's name only: the updater reads no command line.
    int qtArgc = argc > 0 ? 1 : 0;
    qtHandler = qInstallMessageHandler(onStartMessage);
    QApplication application(qtArgc, argv);
    qInstallMessageHandler(qtHandler);
    gui::endOnSignals();
    if (argc > 0 && argv[0])
        setProgramName(std::filesystem::path(argv[0]).filename().string());
    // A signal during the start-up (the display's connection included) has ended it already, or
    // ends the loop as soon as it runs.
    if (!gui::ending() && start(std::move(settings)) && !gui::ending())
        QApplication::exec();
    gui::finishWorkers();
    gui::teardown();
    return 0;
}

void releaseGameFolder()
{
    folderLock = files::Fd();
}

} // namespace updater
