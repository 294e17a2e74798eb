#pragma once

#include "support/console.h"

// `kestrin-publish keygen`: a new key for the encKey setting.
namespace publish::keygen {

// Prints 32 random bytes from OpenSSL in URL-safe Base64 with padding, and returns the exit
// status.
int run(support::Console& console);

} // namespace publish::keygen
