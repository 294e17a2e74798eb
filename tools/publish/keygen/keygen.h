#pragma once

#include "support/console.h"

#include <filesystem>

// `kestrin-publish keygen`: a new key for the encKey setting, or a release signing key.
namespace publish::keygen {

// Prints 32 random bytes from OpenSSL in URL-safe Base64 with padding, and returns the exit
// status.
int run(support::Console& console);

// `keygen --release FILE`: writes a new Ed25519 private key to FILE (mode 0600, never over an
// existing file) and prints its public key for the releaseKey setting; the private key is
// never printed.
int runRelease(const std::filesystem::path& file, support::Console& console);

} // namespace publish::keygen
