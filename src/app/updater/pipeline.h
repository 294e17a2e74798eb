#pragma once

#include "net/http.h"
#include "update/plan.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <string>

namespace updater {

// Brings one archive into place on the calling worker: download into a new file of the
// archive's name in the game directory with the bar advancing (when the build's releases are
// signed, only after its signature file holds, and compared with it once complete), the
// self-update guard, extraction into the game directory (core and patch) or the channel folder
// (private archives; `privateTarget` instead when given), deletion. The guard and the extraction
// read the file the download wrote, kept open, never its name opened again. Returns only on
// success; every failure shows its box and ends the program.
void updateAction(
    const std::string& updateTarget, plan::Share share, const std::filesystem::path& privateTarget = {});

// Tests: the free space figure used for the download warning.
void setFreeSpaceProbe(std::function<std::optional<std::uint64_t>()> probe);
// Tests: shorter network limits for the archive download.
void setDownloadLimits(const http::Limits& limits);

} // namespace updater
