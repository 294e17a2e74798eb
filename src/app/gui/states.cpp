/*
 * Switches the controls around a long operation, with the flag and the controls changing in one
 * task on the GUI thread. Private channel entries go off as a group and come back one by one, as
 * the flags in ChannelEntries say.
 */
#include "gui/states.h"

#include "config/settings.h"
#include "gui/lifecycle.h"
#include "gui/window.h"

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

void enable(const plan::ChannelEntries& channel)
{
    // The channel is captured by copy, since a queued task may run after the caller has returned.
    // Inside it showChannelEntries is already on the GUI thread, so it runs at once.
    onGuiThread([channel] {
        switchCommonControls(true);
        showChannelEntries(channel);
    });
}

void showChannelEntries(const plan::ChannelEntries& entries)
{
    onGuiThread([entries] {
        if (entries.core)
            setEntryEnabled(Entry::PrivateCore, true);
        if (entries.patch)
            setEntryEnabled(Entry::PrivatePatch, true);
        if (entries.remove)
            setEntryEnabled(Entry::RemovePrivate, true);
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
