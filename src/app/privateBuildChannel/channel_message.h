#pragma once

namespace privateBuildChannel {

// The channel message, when one is configured and the channel is open to this user.
void messages();

} // namespace privateBuildChannel
