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

#include <filesystem>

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

// Where the private core is unpacked before it becomes the channel folder: beside it, so that
// one rename on one file system puts it in place, hidden by its leading dot, and by its
// ".staging" never the name of the channel folder itself.
std::filesystem::path stagingFolder()
{
    std::filesystem::path channel = config::get().privateBuildChannelName;
    if (!channel.has_filename())
        channel = channel.parent_path(); // "Beta/"
    return channel.parent_path() / ("." + channel.filename().string() + ".staging");
}

// The private core goes to the staging folder, which becomes the channel folder only once the
// archive is unpacked and deleted: the channel folder, the record of an installed private
// build, never holds a partial one. What an interrupted install left is cleared first.
void installPrivateCore()
{
    const config::Settings& settings = config::get();
    const std::filesystem::path staging = stagingFolder();
    if (const auto cleared = files::removeTree(staging); !cleared)
        failFolder("could not be prepared", cleared.error());
    if (const auto made = files::makeFolder(staging); !made)
        failFolder("could not be created", made.error());
    updateAction(settings.privateCoreArchive, plan::Share::Single, staging);
    // On disk before its name says it is complete, so that not even a power cut shows a partial one.
    if (const auto synced = files::syncFileSystem(staging); !synced)
        failFolder("could not be written to disk", synced.error());
    if (const auto placed = files::renameWithoutReplacing(staging, settings.privateBuildChannelName); !placed)
        failFolder("could not be put in place", placed.error());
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
        installPrivateCore();
        installedLabel(config::get().privateCoreArchive);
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
