#pragma once

#include "net/http.h"
#include "update/plan.h"

#include <cstdint>
#include <functional>
#include <optional>

#include <string>

namespace updater {

// Brings one archive into place on the calling worker: download into the game directory with
// the bar advancing, the self-update guard, extraction into the game directory (core and
// patch) or the channel folder (private archives), deletion. Returns only on success; every
// failure shows its box and ends the program.
void updateAction(const std::string& updateTarget, plan::Share share);

// Tests: the free space figure used for the download warning.
void setFreeSpaceProbe(std::function<std::optional<std::uint64_t>()> probe);
// Tests: shorter network limits for the archive download.
void setDownloadLimits(const http::Limits& limits);

} // namespace updater
