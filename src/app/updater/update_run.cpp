/*
 * Runs the game update: the window is made busy first, then a worker installs the planned archives
 * one after another. The installed version is then compared with the remote version read at start,
 * which decides between the success label and the error box.
 */
#include "updater/update_run.h"

#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/text.h"
#include "gui/window.h"
#include "privateBuildChannel/status.h"
#include "update/plan.h"
#include "updater/pipeline.h"
#include "updater/state.h"
#include "updater/versions.h"
#include "version/version.h"

namespace updater {

namespace {

void runArchives()
{
    const config::Settings& settings = config::get();
    const std::vector<plan::Step> steps = plan::decide(localVersion(), remoteVersion());
    for (const plan::Step& step : steps)
        updateAction(
            step.archive == plan::Archive::Core ? settings.coreArchive : settings.patchArchive, step.share);
    // With no steps nothing has moved the bar from 0, so it is filled here; the version check
    // below replaces this label.
    if (steps.empty()) {
        gui::setProgress(100);
        gui::setProgressLabel("Error.");
    }

    // Read again from its source, because localVersion() still holds the value from the start and
    // would miss what was just installed.
    const double newVersion = getLocalVersion();
    gui::setLocalVersionLabel(version::display(newVersion));
    if (newVersion == remoteVersion()) {
        gui::setProgressLabel(settings.gameTitle + " is now up to date!");
    } else {
        gui::setProgressLabel("Error: version information out of sync.");
        gui::showError(
            "Error: the local version information file is out of sync with the remote version information file."
            + gui::contactLine());
    }
    // The idle state and the button's change reach the GUI thread as one step, the worker's
    // last: no click can fall between them.
    gui::onGuiThread([channel = privateBuildChannel::idleEntries()] {
        gui::enable(channel);
        gui::setUpdateButtonEnabled(false);
    });
}

} // namespace

void updateGame()
{
    gui::disable();
    gui::setProgress(0);
    gui::setEntryEnabled(gui::Entry::Update, false);
    gui::startWorker(runArchives);
}

} // namespace updater
