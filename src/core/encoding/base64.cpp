#include "encoding/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace base64 {

namespace {

// OpenSSL speaks the standard alphabet; the URL-safe one differs in two symbols.
void toUrlSafe(std::string& text)
{
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
}

} // namespace

bool isSymbol(char c, Alphabet alphabet)
{
    const bool common = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return common || (alphabet == Alphabet::Standard ? (c == '+' || c == '/') : (c == '-' || c == '_'));
}

std::string encode(std::span<const unsigned char> bytes, Alphabet alphabet)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    if (alphabet == Alphabet::UrlSafe)
        toUrlSafe(text);
    return text;
}

std::optional<std::vector<unsigned char>> decode(std::string_view text, Alphabet alphabet)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const std::string_view symbols = text.substr(0, text.size() - padding);
    if (!std::ranges::all_of(symbols, [alphabet](char c) { return isSymbol(c, alphabet); }))
        return std::nullopt;
    std::string standard(text);
    if (alphabet == Alphabet::UrlSafe) {
        std::ranges::replace(standard, '-', '+');
        std::ranges::replace(standard, '_', '/');
    }

    // Whole groups decode to three bytes each, the padding's included.
    std::vector<unsigned char> bytes(standard.size() / 4 * 3);
    if (EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(standard.data()),
            static_cast<int>(standard.size()))
        < 0)
        return std::nullopt;
    bytes.resize(bytes.size() - padding);
    // The bytes must encode back to the same text, which rejects non-zero unused bits.
    if (encode(bytes, alphabet) != text)
        return std::nullopt;
    return bytes;
}

} // namespace base64
