#include "cli/console.h"

namespace console {

std::ostream& report(Console& console)
{
    // A stream without a buffer drops what it is given.
    static std::ostream nowhere(nullptr);
    return console.quiet ? nowhere : console.out;
}

} // namespace console
