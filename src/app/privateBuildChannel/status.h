#pragma once

namespace privateBuildChannel {

// At start: sets the channel menu from the channel mode, the token file, the access list's
// reset keyword and the login name; carries out a reset and removes a token of another login.
void checkStatus();

} // namespace privateBuildChannel
