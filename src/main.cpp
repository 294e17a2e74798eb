/*
 * Runs updater::main with the built-in settings and returns its exit status.
 */
#include "config/settings.h"
#include "updater/startup.h"

int main(int argc, char* argv[])
{
    return updater::main(argc, argv, config::builtIn());
}
