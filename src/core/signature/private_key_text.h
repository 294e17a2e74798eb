#pragma once

#include "signature/keys.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// What a private key file looks like in its first bytes, whatever its name: the rule that keeps
// keys out of releases and that finds them in archives made by other tools.
namespace signature {

// The bytes of a file's beginning that are judged; the rest is never read. As many as a signing
// key file may hold, so that a copy of any file the tool signs with is known for what it is.
inline constexpr std::size_t privateKeyHeadBytes = signingKeyFileLimit;

// Whether a file beginning with `head` holds a private key: a line of it (blanks at either end
// aside) opens a private key block, "-----BEGIN PRIVATE KEY-----" and the PKCS#1, EC, encrypted,
// OpenSSH and PGP forms of it, or the head is a PuTTY key file.
bool holdsPrivateKey(std::string_view head);

// The same for a file on disk, judged by its first privateKeyHeadBytes (a link by the file it
// names). Anything but a regular file holds none; it is never waited for.
std::expected<bool, std::string> fileHoldsPrivateKey(const std::filesystem::path& path);

} // namespace signature
