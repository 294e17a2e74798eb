#include "updater/private_build.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/text.h"
#include "gui/window.h"
#include "privateBuildChannel/status.h"
#include "updater/pipeline.h"
#include "updater/state.h"
#include "updater/versions.h"

namespace updater {

namespace {

const std::string& channelName()
{
    return config::get().privateBuildChannelName;
}

bool privateBuildExists()
{
    return files::exists(config::get().privateBuildChannelName);
}

// Whether the channel's core is installed; when not, the box that asks for it is shown.
bool coreInstalled()
{
    if (privateBuildExists())
        return true;
    gui::showError("Error: please install the " + channelName() + " build core first.");
    return false;
}

// A folder failure the pipeline does not cover: its box names the folder and the reason, and the
// program ends rather than leave the window in the busy state.
[[noreturn]] void failFolder(const std::string& what, const std::string& reason)
{
    gui::fail("The " + config::get().privateBuildChannelName + " build folder " + what + ".\n\n" + reason
        + "." + gui::contactLine());
}

// The end of an operation: the idle state, then the after-operation check's changes to the
// game's own update controls. The installed version is read first, so that a box of that reading
// comes while the operation is still busy; the changes then reach the GUI thread as one step,
// the worker's last, and no entry is enabled while the worker still has work to do.
void finishOperation(bool patchInstalled)
{
    const bool differs = getLocalVersion() != remoteVersion();
    const plan::ChannelEntries channel = privateBuildChannel::idleEntries();
    gui::onGuiThread([patchInstalled, differs, channel] {
        gui::enable(channel);
        if (patchInstalled)
            gui::setEntryEnabled(gui::Entry::PrivatePatch, false);
        if (differs)
            gui::setEntryEnabled(gui::Entry::Update, true);
        else
            gui::setUpdateButtonEnabled(false);
    });
}

void beginInstall()
{
    gui::disable();
    gui::setEntryEnabled(gui::Entry::Update, false);
    gui::setProgress(0);
}

void installedLabel(const std::string& archive)
{
    gui::setProgressLabel("Latest " + channelName() + " build " + archive + " is now installed!");
}

} // namespace

void privateCore()
{
    if (privateBuildExists()) {
        gui::showError("Error: you cannot install the " + channelName()
            + " build without removing the previous version first.");
        return;
    }
    beginInstall();
    gui::startWorker([] {
        const config::Settings& settings = config::get();
        if (const auto made = files::makeFolder(settings.privateBuildChannelName); !made)
            failFolder("could not be created", made.error());
        updateAction(settings.privateCoreArchive, plan::Share::Single);
        installedLabel(settings.privateCoreArchive);
        finishOperation(false);
    });
}

void privatePatch()
{
    if (!coreInstalled())
        return;
    beginInstall();
    gui::startWorker([] {
        const config::Settings& settings = config::get();
        updateAction(settings.privatePatchArchive, plan::Share::Single);
        installedLabel(settings.privatePatchArchive);
        finishOperation(true);
    });
}

void removePrivate()
{
    if (!coreInstalled())
        return;
    gui::disable();
    gui::setProgress(0);
    if (const auto removed = files::removeTree(config::get().privateBuildChannelName); !removed)
        failFolder("could not be removed completely", removed.error());
    gui::setProgressLabel("Successfully removed the " + channelName() + " build.");
    gui::setProgress(100);
    finishOperation(false);
}

} // namespace updater
