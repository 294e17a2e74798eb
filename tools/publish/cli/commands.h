#pragma once

#include "support/console.h"

#include <span>
#include <string>

// The command line of kestrin-publish: the command name, then its options and arguments.
namespace publish::cli {

// Runs one command line (without the program's name) and returns the exit status: 0 done or
// sound, 1 findings or failure, 2 usage error.
int run(std::span<const std::string> arguments, support::Console& console);

// The help text.
std::string usage();

// What --version prints: the tool's version and the game the build's settings name.
std::string versionText();

} // namespace publish::cli
