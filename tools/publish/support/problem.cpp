/*
 * Writes a failure to the error stream, even under `quiet`, and leaves out the fix line when there
 * is none.
 */
#include "support/problem.h"

namespace publish::support {

void printProblem(support::Console& console, const Problem& problem)
{
    console.err << "kestrin-publish: " << problem.text << "\n";
    if (!problem.fix.empty())
        console.err << "  fix: " << problem.fix << "\n";
}

} // namespace publish::support
