#pragma once

#include "net/http.h"
#include "signature/statement.h"
#include "update/plan.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <string>

namespace updater {

// What a private install adds to an archive's way into place.
struct ChannelSteps {
    std::filesystem::path target; // where it is extracted; empty: the channel folder
    // With signed releases: called with the archive's statement once it holds, before the
    // archive is downloaded; it may refuse the archive (and end the program).
    std::function<void(const signature::Statement& signedFor)> checkSigned;
    // Called once the archive is downloaded, before its first member is written.
    std::function<void()> beforeExtraction;
};

// Brings one archive into place on the calling worker: download into a new file of the
// archive's name in the game directory with the bar advancing (when the build's releases are
// signed, only after its signature file holds, and compared with it once complete), the
// self-update guard, extraction into the game directory (core and patch) or the channel folder
// (private archives; `channel`'s target instead when given), flushed to the disk, deletion. The
// guard and the extraction read the file the download wrote, kept open, never its name opened
// again. Returns only on success; every failure shows its box and ends the program.
void updateAction(const std::string& updateTarget, plan::Share share, const ChannelSteps& channel = {});

// Tests: the free space figure used for the download warning.
void setFreeSpaceProbe(std::function<std::optional<std::uint64_t>()> probe);
// Tests: shorter network limits for the archive download.
void setDownloadLimits(const http::Limits& limits);

} // namespace updater
