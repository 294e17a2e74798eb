#include "gui/states.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/lifecycle.h"
#include "gui/window.h"
#include "update/plan.h"

namespace gui {

namespace {

bool busyState = false; // GUI thread only

// What both states switch: the entries that show the messages or open the downloads, and the
// update button.
void switchCommonControls(bool enabled)
{
    busyState = !enabled;
    setEntryEnabled(Entry::DisplayMessages, enabled);
    setEntryEnabled(Entry::DownloadCore, enabled);
    setEntryEnabled(Entry::DownloadPatch, enabled);
    setUpdateButtonEnabled(enabled);
}

} // namespace

void disable()
{
    onGuiThread([] {
        switchCommonControls(false);
        if (!config::get().authMethod.empty()) {
            setEntryEnabled(Entry::PrivateCore, false);
            setEntryEnabled(Entry::PrivatePatch, false);
            setEntryEnabled(Entry::RemovePrivate, false);
        }
    });
}

void enable()
{
    onGuiThread([] {
        switchCommonControls(true);
        const config::Settings& settings = config::get();
        if (settings.authMethod.empty())
            return;
        // Both tests are made afresh each time the idle state is entered.
        if (!plan::channelOpen(settings.authMethod, files::exists(settings.tokenFile)))
            return;
        const plan::ChannelEntries channel
            = plan::byChannelFolder(files::exists(settings.privateBuildChannelName));
        if (channel.patch)
            setEntryEnabled(Entry::PrivatePatch, true);
        if (channel.remove)
            setEntryEnabled(Entry::RemovePrivate, true);
        if (channel.core)
            setEntryEnabled(Entry::PrivateCore, true);
    });
}

bool busy()
{
    return busyState;
}

void resetStates()
{
    busyState = false;
}

} // namespace gui
