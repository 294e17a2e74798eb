#pragma once

namespace updater {

// The welcome text, the developer message and the channel message that apply, each fetched
// afresh; fetch failures are shown and the program goes on.
void displayMessages();

} // namespace updater
