#pragma once

#include "cli/console.h"

#include <string>
#include <vector>

// What a check found: findings (mistakes the updater would trip over) and notes (things
// worth knowing that break nothing).
namespace report {

struct Finding {
    std::string code;    // a short stable name, such as "passwords-lf"
    std::string file;    // the file of the release folder, or "settings"
    std::string problem; // what is wrong and what players would see
    std::string fix;     // how to put it right
};

struct Report {
    std::vector<Finding> findings;
    std::vector<Finding> notes;
};

void add(Report& report, Finding finding);
void note(Report& report, Finding finding);

// Every finding and note with its fix, then a summary line naming `location`.
void print(const Report& report, const std::string& location, console::Console& console);

// The same as one JSON document on `out` (kept under --quiet):
// {"location": L, "sound": B, "findings": [{"severity": "finding" | "note", "code": C,
//  "what": W, "where": F, "fix": X}, ...]}, findings before notes.
void printJson(const Report& report, const std::string& location, console::Console& console);

// 0 without findings, 1 with.
int exitStatus(const Report& report);

} // namespace report
