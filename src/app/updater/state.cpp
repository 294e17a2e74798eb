/*
 * Keeps the two start versions and the program's name in plain variables without a lock, so they
 * must be set before a worker reads them.
 */
#include "updater/state.h"

namespace updater {

namespace {
double localStart = 0;
double remoteStart = 0;
std::string program;
} // namespace

double localVersion()
{
    return localStart;
}

double remoteVersion()
{
    return remoteStart;
}

const std::string& programName()
{
    return program;
}

void setStartValues(double local, double remote)
{
    localStart = local;
    remoteStart = remote;
}

void setProgramName(std::string name)
{
    program = std::move(name);
}

} // namespace updater
