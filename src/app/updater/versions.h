#pragma once

// The installed and the published version. Both return only with a number: every failure
// shows its box and ends the program.
namespace updater {

double getLocalVersion();
double getRemoteVersion();

} // namespace updater
