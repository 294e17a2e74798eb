#include "platform/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace platform {

void settleTimeZone()
{
    // ":" + a file is the zone read from that file, exactly what an unset TZ means.
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

} // namespace platform
