#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 over OpenSSL, in the two alphabets Kestrin reads and writes: the standard one ('+' and
// '/') of public keys and signatures, and the URL-safe one ('-' and '_') of Fernet keys and
// tokens. Both always pad with '='.
namespace base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::span<const unsigned char> bytes, Alphabet alphabet = Alphabet::Standard);

// Strict: the alphabet's symbols only, whole groups of four, at most two '=' and only at the
// end, and unused trailing bits zero, so that each byte string has exactly one text.
std::optional<std::vector<unsigned char>> decode(
    std::string_view text, Alphabet alphabet = Alphabet::Standard);

// Whether `c` is one of the alphabet's 64 symbols (the padding '=' is not).
bool isSymbol(char c, Alphabet alphabet = Alphabet::Standard);

} // namespace base64
