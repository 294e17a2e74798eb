#pragma once

#include "cli/console.h"

#include <cstdint>
#include <optional>
#include <string>

// Progress of long work (zipping a build, downloading an archive). On a terminal one line is
// redrawn in place; otherwise plain lines are written at every tenth of the work.
namespace progress {

struct Progress {
    console::Console* console = nullptr; // nothing is shown without one
    std::string label;
    std::optional<std::uint64_t> total; // bytes, when known
    std::uint64_t done = 0;
    int shownStep = -1; // the last percentage (terminal) or tenth (plain lines) shown
};

Progress start(console::Console& console, std::string label, std::optional<std::uint64_t> total);
void advance(Progress& progress, std::uint64_t bytes);
// Ends the line (terminal) or writes the last plain line.
void finish(Progress& progress);

// "12.3 MiB", "512 bytes".
std::string size(std::uint64_t bytes);

} // namespace progress
