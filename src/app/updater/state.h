#pragma once

#include <string>

// Values read once at start and read-only while the event loop runs.
namespace updater {

double localVersion();
double remoteVersion();

// The file name of the running program: the last component of the path it was started by.
const std::string& programName();

void setStartValues(double local, double remote);
void setProgramName(std::string name);

} // namespace updater
