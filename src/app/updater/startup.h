#pragma once

#include "config/settings.h"

namespace updater {

// The program: start-up, then the event loop until the program ends. Always returns 0.
int main(int argc, char* argv[], config::Settings settings);

// The start-up sequence on the GUI thread of an existing application: settings, window,
// settings check, commands, versions, channel status, messages, initial offer. Returns
// false when the program ended during it.
bool start(config::Settings settings);

} // namespace updater
