#pragma once

namespace platform {

// Names the system's time zone in TZ when TZ is unset, before any thread starts. Without TZ,
// glibc checks /etc/localtime for changes on every local-time conversion, and libarchive
// converts each ZIP member's times several times: one stat(2) per conversion, a large share
// of the cost of walking an archive of small files. The zone itself stays the same.
void settleTimeZone();

} // namespace platform
