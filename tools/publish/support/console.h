#pragma once

#include <ostream>

// Where a command writes: results and reports on `out`, failures, warnings and progress on `err`.
namespace publish::support {

struct Console {
    std::ostream& out;     // results (a key, a JSON report) and reports (findings, summaries)
    std::ostream& err;     // usage errors, failures, warnings, progress
    bool terminal = false; // `err` is a terminal: progress redraws one line in place
    bool quiet = false;    // --quiet: no reports and no progress; results and failures stay
};

// Where reports go: `out`, or nowhere under --quiet.
std::ostream& report(Console& console);

// Exit statuses of every command.
namespace exitStatus {
constexpr int sound = 0;    // done, or the folder is sound
constexpr int findings = 1; // findings, or the work could not be done
constexpr int usage = 2;    // wrong arguments or an unusable settings file
} // namespace exitStatus

} // namespace publish::support
