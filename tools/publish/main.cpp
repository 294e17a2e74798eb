#include "cli/commands.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char* argv[])
{
    // A ZIP member's time is stored in local time too: in UTC, where the tool runs changes no
    // byte of an archive.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    publish::support::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    return publish::cli::run(arguments, console);
}
