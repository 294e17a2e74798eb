#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Pure decisions of an update: what to offer, which archives to fetch, how far the bar moves.
namespace plan {

enum class Offer { Install, Update, Nothing };

// The initial offer made once at start from the installed and the published version.
Offer initialOffer(double localVersion, double remoteVersion);

// How an archive shares the progress bar: "both" when core and patch come in one run.
enum class Share { Both, Single };

enum class Archive { Core, Patch };

struct Step {
    Archive archive;
    Share share;
};

// The archives of one update run, in the order they are installed; empty when none is due.
std::vector<Step> decide(double localVersion, double remoteVersion);

// Bytes per one-point step of the bar when the server announces the archive's length.
std::uint64_t chunkSize(std::uint64_t announcedLength, Share share);

// Points the bar gains when the body arrives without an announced length.
int unannouncedPoints(Share share);

// Counts whole chunks as bytes are appended to the downloaded file.
struct ChunkCounter {
    std::uint64_t chunk;
    std::uint64_t filled = 0;

    // Appends bytes; returns how many chunks were completed by them.
    std::uint64_t append(std::uint64_t bytes);
    // Called once the body has ended: 1 when a last, shorter chunk is pending, else 0.
    std::uint64_t finish();
};

// Which channel entries the idle state and the status check enable.
struct ChannelEntries {
    bool core = false;
    bool patch = false;
    bool remove = false;
};

// Enabling by the channel folder: Patch and Remove when it holds an installed build, otherwise
// Core.
ChannelEntries byChannelFolder(bool installed);

// Whether the private build channel is open to this user: "none", or "password" with a token file.
bool channelOpen(const std::string_view authMethod, bool tokenFileExists);

} // namespace plan
