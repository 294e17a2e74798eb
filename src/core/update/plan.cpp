/*
 * Compares versions as numbers, the whole part standing for the core and the fraction for the
 * patch, and does the sums of the progress bar. Only ChunkCounter keeps state: append is called as
 * bytes arrive, finish once after the last.
 */
#include "update/plan.h"

#include <algorithm>
#include <cmath>

namespace plan {

Offer initialOffer(double localVersion, double remoteVersion)
{
    if (localVersion == 0 && remoteVersion > 0)
        return Offer::Install;
    if (localVersion < remoteVersion)
        return Offer::Update;
    return Offer::Nothing;
}

std::vector<Step> decide(double localVersion, double remoteVersion)
{
    const double localWhole = std::trunc(localVersion);
    const double remoteWhole = std::trunc(remoteVersion);
    // From 1.2 to 2.3 both archives are due, from 1.2 to 2.0 the core alone, from 2.1 to 2.3 the
    // patch alone.
    if (localWhole < remoteWhole) {
        if (remoteWhole != remoteVersion)
            return {{Archive::Core, Share::Both}, {Archive::Patch, Share::Both}};
        return {{Archive::Core, Share::Single}};
    }
    if (localVersion < remoteVersion)
        return {{Archive::Patch, Share::Single}};
    return {};
}

int unannouncedPoints(Share share)
{
    return share == Share::Both ? 40 : 90;
}

std::uint64_t chunkSize(std::uint64_t announcedLength, Share share)
{
    // A length of 50 over 90 points would give 0, and a chunk of 0 cannot be divided by.
    return std::max<std::uint64_t>(1, announcedLength / static_cast<std::uint64_t>(unannouncedPoints(share)));
}

std::uint64_t ChunkCounter::append(std::uint64_t bytes)
{
    filled += bytes;
    // With a chunk of 100 and 70 filled, 250 more bytes complete 3 and leave 20.
    const std::uint64_t completed = filled / chunk;
    filled %= chunk;
    return completed;
}

std::uint64_t ChunkCounter::finish()
{
    const std::uint64_t pending = filled > 0 ? 1 : 0;
    filled = 0;
    return pending;
}

ChannelEntries byChannelFolder(bool installed)
{
    if (installed)
        return {.core = false, .patch = true, .remove = true};
    return {.core = true, .patch = false, .remove = false};
}

bool channelOpen(std::string_view authMethod, bool tokenFileExists)
{
    return authMethod == "none" || (authMethod == "password" && tokenFileExists);
}

} // namespace plan
