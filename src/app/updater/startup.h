#pragma once

#include "config/settings.h"

namespace updater {

// The program: start-up, then the event loop until the program ends. Always returns 0.
int main(int argc, char* argv[], config::Settings settings);

// The start-up sequence on the GUI thread of an existing application: settings, window,
// settings check, the game folder's lock, commands, versions, channel status, messages,
// initial offer. Returns false when the program ended during it.
bool start(config::Settings settings);

// Tests: lets go of the game folder's lock, so that another process may start there.
void releaseGameFolder();

} // namespace updater
