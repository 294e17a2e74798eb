#pragma once

#include <string>

namespace privateBuildChannel {

// Tells the developers' webhook of an authorization attempt ("Success"/"Failure") or of a
// token file that belongs to another login (any other second text: that login name).
// Nothing is sent when no webhook is configured; delivery is never reported.
void discordNotification(const std::string& userName, const std::string& outcome);

} // namespace privateBuildChannel
