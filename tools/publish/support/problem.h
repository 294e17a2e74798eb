#pragma once

#include "cli/console.h"

#include <string>

// A failure a command reports: what is wrong and, when there is one, how to put it right.
namespace problem {

struct Problem {
    std::string text;
    std::string fix; // may be empty
};

// "kestrin-publish: <text>" and an indented "fix: <fix>" line, on the error stream.
void print(console::Console& console, const Problem& problem);

} // namespace problem
