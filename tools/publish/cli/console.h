#pragma once

#include <ostream>

// Where a command writes: results on `out`, failures and progress on `err`.
namespace console {

struct Console {
    std::ostream& out;     // keys, findings, summaries
    std::ostream& err;     // usage errors, failures, progress
    bool terminal = false; // `err` is a terminal: progress redraws one line in place
};

// Exit statuses of every command.
namespace exitStatus {
constexpr int sound = 0;    // done, or the folder is sound
constexpr int findings = 1; // findings, or the work could not be done
constexpr int usage = 2;    // wrong arguments or an unusable settings file
} // namespace exitStatus

} // namespace console
