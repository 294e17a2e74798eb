#pragma once

#include "update/plan.h"

namespace privateBuildChannel {

// Whether the private build is installed: the channel folder holds a record of a finished
// install. A folder of unknown state (an install or removal that did not finish, a folder left
// by an updater without the record, a file of that name) counts as none, so the core is offered
// and its install replaces it.
bool channelInstalled();

// The channel entries the idle state enables, decided afresh from the channel mode, the token
// file and the channel folder: none while the channel is closed to this user.
plan::ChannelEntries idleEntries();

// At start: sets the channel menu from the channel mode, the token file, the access list's
// reset keyword and the login name; carries out a reset and removes a token of another login.
void checkStatus();

} // namespace privateBuildChannel
