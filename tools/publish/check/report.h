#pragma once

#include "support/console.h"

#include <string>
#include <vector>

// What a check found: findings (mistakes the updater would trip over) and notes (things
// worth knowing that break nothing).
namespace publish::check {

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

void addFinding(Report& report, Finding finding);
void addNote(Report& report, Finding finding);

// Every finding and note with its fix, then a summary line naming `location`; under --quiet,
// each finding and its fix on one line, and nothing else.
void printReport(const Report& report, const std::string& location, support::Console& console);

// The same as one JSON document on `out` (kept under --quiet):
// {"location": L, "sound": B, "findings": [{"severity": "finding" | "note", "code": C,
//  "what": W, "where": F, "fix": X}, ...]}, findings before notes.
void printReportJson(const Report& report, const std::string& location, support::Console& console);

// 0 without findings, 1 with.
int reportStatus(const Report& report);

} // namespace publish::check
