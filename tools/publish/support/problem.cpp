#include "support/problem.h"

namespace problem {

void print(console::Console& console, const Problem& problem)
{
    console.err << "kestrin-publish: " << problem.text << "\n";
    if (!problem.fix.empty())
        console.err << "  fix: " << problem.fix << "\n";
}

} // namespace problem
