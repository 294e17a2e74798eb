#include "signature/private_key_text.h"

#include "fs/files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signature {

namespace {

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\f\v";
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// "-----BEGIN RSA PRIVATE KEY-----", and the SSH2 form "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----".
bool opensPrivateKeyBlock(std::string_view line)
{
    for (const auto& [open, close] :
        {std::pair<std::string_view, std::string_view>{"-----BEGIN ", "-----"}, {"---- BEGIN ", " ----"}}) {
        if (line.size() < open.size() + close.size() || !line.starts_with(open) || !line.ends_with(close))
            continue;
        const std::string_view label = line.substr(open.size(), line.size() - open.size() - close.size());
        // "PRIVATE KEY" ends every label but PGP's "PGP PRIVATE KEY BLOCK".
        if (label.ends_with("PRIVATE KEY") || label == "PGP PRIVATE KEY BLOCK")
            return true;
    }
    return false;
}

} // namespace

bool holdsPrivateKey(std::string_view head)
{
    head = head.substr(0, privateKeyHeadBytes);
    // A key saved by an editor that marks UTF-8.
    if (head.starts_with("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    if (trimmed(head.substr(0, head.find('\n'))).starts_with("PuTTY-User-Key-File-"))
        return true;
    // Any line: a key exported with its attributes ("Bag Attributes", "Key Attributes") or with
    // a comment opens its block a few lines down.
    while (!head.empty()) {
        const auto end = head.find('\n');
        if (opensPrivateKeyBlock(trimmed(head.substr(0, end))))
            return true;
        if (end == std::string_view::npos)
            break;
        head.remove_prefix(end + 1);
    }
    return false;
}

std::expected<bool, std::string> fileHoldsPrivateKey(const std::filesystem::path& path)
{
    // Non-blocking, so that a named pipe is never waited for; a regular file reads as usual.
    const files::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const auto failed
        = [&] { return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno)); };
    if (!file)
        return failed();
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return failed();
    if (!S_ISREG(status.st_mode))
        return false;
    std::array<char, privateKeyHeadBytes> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t read = ::read(file.fd, head.data() + got, head.size() - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return failed();
        if (read == 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    return holdsPrivateKey(std::string_view(head.data(), got));
}

} // namespace signature
