#pragma once

#include "support/console.h"

#include <string>

// A failure a command reports: what is wrong and, when there is one, how to put it right.
namespace publish::support {

struct Problem {
    std::string text;
    std::string fix; // may be empty
};

// "kestrin-publish: <text>" and an indented "fix: <fix>" line, on the error stream.
void printProblem(support::Console& console, const Problem& problem);

} // namespace publish::support
