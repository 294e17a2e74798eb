#include "support/console.h"

namespace publish::support {

std::ostream& report(Console& console)
{
    // A stream without a buffer drops what it is given.
    static std::ostream nowhere(nullptr);
    return console.quiet ? nowhere : console.out;
}

} // namespace publish::support
