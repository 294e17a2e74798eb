#pragma once

#include "update/plan.h"

// The busy and idle states of the controls around a long operation. Both may be entered from
// a worker; their changes are carried out on the GUI thread, in order.
namespace gui {

// Busy: the entries that start an operation, show the messages or open the downloads are
// disabled, with the update button.
void disable();

// Idle: those controls enabled again, and the channel entries `channel` names.
void enable(const plan::ChannelEntries& channel);

// Enables the channel entries `entries` names; the others keep their state.
void showChannelEntries(const plan::ChannelEntries& entries);

// Whether an operation is between its busy and its idle state (GUI thread).
bool busy();

// Back to neither state, for a new window (tests start the program more than once).
void resetStates();

} // namespace gui
