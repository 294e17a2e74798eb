#pragma once

#include "support/console.h"

#include <cstdint>
#include <optional>
#include <string>

// Progress of long work (zipping a build, downloading an archive). On a terminal one line is
// redrawn in place; otherwise plain lines are written at every tenth of the work.
namespace publish::support {

struct Progress {
    support::Console* console = nullptr; // nothing is shown without one
    std::string label;
    std::optional<std::uint64_t> total; // bytes, when known
    std::uint64_t done = 0;
    int shownStep = -1; // the last percentage (terminal) or tenth (plain lines) shown
};

Progress startProgress(support::Console& console, std::string label, std::optional<std::uint64_t> total);
void advanceProgress(Progress& progress, std::uint64_t bytes);
// Ends the line (terminal) or writes the last plain line.
void finishProgress(Progress& progress);

// "12.3 MiB", "512 bytes".
std::string sizeText(std::uint64_t bytes);

} // namespace publish::support
