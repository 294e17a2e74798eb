#pragma once

#include "cli/console.h"

// `kestrin-publish keygen`: a new key for the encKey setting.
namespace keygen {

// Prints 32 random bytes from OpenSSL in URL-safe Base64 with padding, and returns the exit
// status.
int run(console::Console& console);

} // namespace keygen
