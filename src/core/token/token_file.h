#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

// The token file that records that this computer was authorized for the private channel.
namespace tokenFile {

// Plaintext layout: name LF password LF login (no LF after the login).
std::string plaintext(std::string_view name, std::string_view password, std::string_view login);

// Token lines: the plaintext split at every line feed.
std::vector<std::string> lines(std::string_view plaintext);

// The login test: the login equals one of the lines, whole and case-sensitive.
bool loginMatches(const std::vector<std::string>& lines, std::string_view login);

enum class ReadError {
    Missing,     // the file cannot be found
    Unreadable,  // exists but cannot be read (a folder, no access)
    BadKey,      // encKey is not a usable key
    DoesNotOpen, // damaged, made under another key, or not UTF-8
};
struct ReadFailure {
    ReadError kind;
    std::string detail;
};

// Makes the token completely, then writes it to the file in one write.
std::expected<void, std::string> write(const std::filesystem::path& file, const std::string& encKey,
    std::string_view name, std::string_view password, std::string_view login);

// Reads, opens and splits the token file.
std::expected<std::vector<std::string>, ReadFailure> read(
    const std::filesystem::path& file, const std::string& encKey);

} // namespace tokenFile
