/*
 * Turns a name, a password and a login into an encrypted file, and such a file back into its
 * lines. Writing parses the key, encrypts, and hands the finished token to files::writeAll.
 * Reading loads the file, parses the key, decrypts, checks for UTF-8 and splits. The order of the
 * checks in read decides which ReadError a caller sees when several things are wrong at once.
 */
#include "token/token_file.h"

#include "fs/files.h"
#include "token/fernet.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tokenFile {
namespace {

// A token file is about a hundred bytes; anything far larger is not one of ours.
constexpr std::size_t maxFileSize = 1024 * 1024;

// The error is an errno value, which strerror turns into the reason after the colon.
std::string describe(const std::filesystem::path& file, const char* what, int error)
{
    return std::string(what) + " " + file.string() + ": " + std::strerror(error);
}

// The token file's texts of a failed read: what could not be opened, what could not be read
// once open, and what is no regular file.
ReadFailure unreadable(const std::filesystem::path& file, const files::ReadFailure& failure)
{
    // This case has a text of its own and leaves the errno value out. A file that is not regular
    // but was not opened goes on to the errno texts below.
    if (failure.kind == files::ReadError::NotRegular && failure.opened)
        return {ReadError::Unreadable, file.string() + " is not a regular file"};
    // Only ENOENT counts as missing; a refused access, for one, is Unreadable.
    const auto kind = failure.error == ENOENT ? ReadError::Missing : ReadError::Unreadable;
    return {kind, describe(file, failure.opened ? "Cannot read" : "Cannot open", failure.error)};
}

} // namespace

std::string plaintext(std::string_view name, std::string_view password, std::string_view login)
{
    std::string text;
    // The 2 is for the two line feeds.
    text.reserve(name.size() + password.size() + login.size() + 2);
    text.append(name).append(1, '\n').append(password).append(1, '\n').append(login);
    return text;
}

// The result is never empty: an empty plaintext gives one empty line, and "a" with a line feed
// after it gives "a" and an empty line.
std::vector<std::string> lines(std::string_view plaintext)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end = plaintext.find('\n'); end != std::string_view::npos;
         end = plaintext.find('\n', start)) {
        result.emplace_back(plaintext.substr(start, end - start));
        start = end + 1;
    }
    // What follows the last line feed, which in the layout of plaintext() is the login.
    result.emplace_back(plaintext.substr(start));
    return result;
}

bool loginMatches(const std::vector<std::string>& lines, std::string_view login)
{
    return std::ranges::any_of(lines, [login](const std::string& line) { return line == login; });
}

std::expected<void, std::string> write(const std::filesystem::path& file, const std::string& encKey,
    std::string_view name, std::string_view password, std::string_view login)
{
    const auto key = fernet::parseKey(encKey);
    if (!key) {
        return std::unexpected("The encryption key (encKey) is not usable: " + key.error() + ".");
    }
    const auto token = fernet::encrypt(*key, plaintext(name, password, login));
    if (!token) {
        return std::unexpected("The token could not be made: " + token.error() + ".");
    }

    // The token is complete; only now is the file opened (and an existing one replaced).
    return files::writeAll(file, *token);
}

std::expected<std::vector<std::string>, ReadFailure> read(
    const std::filesystem::path& file, const std::string& encKey)
{
    const auto token = files::readAll(file, maxFileSize);
    // A file that is too large is not reported yet. The key is looked at first, so an unusable key
    // gives BadKey whatever the file's size.
    if (!token && token.error().kind != files::ReadError::TooLarge) {
        return std::unexpected(unreadable(file, token.error()));
    }

    const auto key = fernet::parseKey(encKey);
    if (!key) {
        return std::unexpected(ReadFailure{
            ReadError::BadKey, "The encryption key (encKey) is not usable: " + key.error() + "."});
    }
    // Past the key check, the only error that can be left in token is TooLarge.
    if (!token) {
        return std::unexpected(ReadFailure{ReadError::DoesNotOpen, file.string() + " is too large"});
    }

    // decrypt does not say which check failed, so the message names both likely causes.
    const auto opened = fernet::decrypt(*key, *token);
    if (!opened) {
        return std::unexpected(ReadFailure{ReadError::DoesNotOpen,
            file.string() + " does not open under this key (damaged or another key)"});
    }
    if (!files::isUtf8(*opened)) {
        return std::unexpected(
            ReadFailure{ReadError::DoesNotOpen, file.string() + " does not hold UTF-8 text"});
    }
    return lines(*opened);
}

} // namespace tokenFile
