/*
 * Stores three values as one encrypted token in a file and gives them back as lines. write joins
 * them with plaintext, encrypts the result and hands the token to files::writeAll. read goes the
 * other way: it opens and checks the file, parses the key, collects the content, decrypts it and
 * splits it with lines. Each failure in read is sorted into a ReadError, with a readable detail
 * beside it.
 */
#include "token/token_file.h"

#include "fs/files.h"
#include "token/fernet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tokenFile {
namespace {

// A token file is about a hundred bytes; anything far larger is not one of ours.
constexpr std::size_t maxFileSize = 1024 * 1024;

std::string describe(const std::filesystem::path& file, const char* what, int error)
{
    return std::string(what) + " " + file.string() + ": " + std::strerror(error);
}

} // namespace

std::string plaintext(std::string_view name, std::string_view password, std::string_view login)
{
    std::string text;
    // The 2 is for the two line feeds between the three values.
    text.reserve(name.size() + password.size() + login.size() + 2);
    text.append(name).append(1, '\n').append(password).append(1, '\n').append(login);
    return text;
}

// The part after the last line feed is always added, so the result is never empty: "a\nb\nc" gives
// three entries, "a\n" gives "a" and an empty one, and an empty text gives one empty entry.
std::vector<std::string> lines(std::string_view plaintext)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end = plaintext.find('\n'); end != std::string_view::npos;
         end = plaintext.find('\n', start)) {
        result.emplace_back(plaintext.substr(start, end - start));
        start = end + 1;
    }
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
    // O_NONBLOCK keeps a FIFO of that name from holding the program; it is refused below.
    const files::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // errno is saved at once, because building the message could overwrite it.
        const int error = errno;
        const auto kind = error == ENOENT ? ReadError::Missing : ReadError::Unreadable;
        return std::unexpected(ReadFailure{kind, describe(file, "Cannot open", error)});
    }
    struct stat status {};
    // Asks about the open descriptor rather than the path, so the file checked is the very one
    // read below, even if the name is replaced meanwhile.
    if (::fstat(fd.fd, &status) != 0) {
        return std::unexpected(ReadFailure{ReadError::Unreadable, describe(file, "Cannot read", errno)});
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(ReadFailure{ReadError::Unreadable, file.string() + " is not a regular file"});
    }

    // The key is parsed after the file is opened, so a missing file is reported as Missing even
    // when the key is unusable too.
    const auto key = fernet::parseKey(encKey);
    if (!key) {
        return std::unexpected(ReadFailure{
            ReadError::BadKey, "The encryption key (encKey) is not usable: " + key.error() + "."});
    }

    std::string token;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(ReadFailure{ReadError::Unreadable, describe(file, "Cannot read", errno)});
        }
        if (got == 0) {
            break;
        }
        token.append(buffer, static_cast<std::size_t>(got));
        // Checked after every piece, so memory use stays bounded for a file that is huge or still
        // growing; the limit is passed by at most one 4096-byte buffer.
        if (token.size() > maxFileSize) {
            return std::unexpected(ReadFailure{ReadError::DoesNotOpen, file.string() + " is too large"});
        }
    }
    // The content is passed on untrimmed. A line feed added by an editor therefore makes the token
    // fail to open, as the strict Base64 decoding refuses it.
    const auto opened = fernet::decrypt(*key, token);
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
