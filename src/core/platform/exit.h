#pragma once

namespace platform {

// Called first in main, before any thread starts: OpenSSL then leaves its state to the system
// when the process ends, instead of freeing it from an exit handler. That handler runs while a
// worker thread that used OpenSSL may still be ending, and both free the thread's OpenSSL state:
// a corrupted heap and an abort after the work was done.
void leaveOpenSslToExit();

} // namespace platform
