#include "cli/commands.h"

#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char* argv[])
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    console::Console console{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    return cli::run(arguments, console);
}
