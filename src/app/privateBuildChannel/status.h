#pragma once

#include "update/plan.h"

namespace privateBuildChannel {

// The channel entries the idle state enables, decided afresh from the channel mode, the token
// file and the channel folder: none while the channel is closed to this user.
plan::ChannelEntries idleEntries();

// At start: sets the channel menu from the channel mode, the token file, the access list's
// reset keyword and the login name; carries out a reset and removes a token of another login.
void checkStatus();

} // namespace privateBuildChannel
