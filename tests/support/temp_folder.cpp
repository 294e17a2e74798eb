/*
 * Creates and removes scratch folders, lists their contents as a map that tests can compare, and
 * runs programs while collecting their output. A TempFolder owns its folder from construction to
 * destruction. The helpers report trouble through their return values, while the constructor
 * throws.
 */
#include "temp_folder.h"

#include "fs/files.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

TempFolder::TempFolder(std::string_view purpose)
{
    std::string pattern
        = (std::filesystem::temp_directory_path() / ("kestrin-" + std::string(purpose) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in the string itself, so the final name is known only afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder for " + std::string(purpose));
    path = pattern;
}

TempFolder::~TempFolder()
{
    // The error_code overloads keep the destructor from throwing when something cannot be changed
    // or removed.
    std::error_code ignored;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::map<std::string, std::string> tree(const std::filesystem::path& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        // Links are tested first because is_directory follows them: a link to a folder would be
        // listed as a folder.
        if (entry.is_symlink()) {
            entries[name] = "link";
        } else if (entry.is_directory()) {
            entries[name] = "folder";
        } else {
            entries[name] = "file:" + readFile(entry.path());
        }
    }
    return entries;
}

bool makeSocket(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, which leaves room for the final zero that the zeroed address
    // supplies.
    if (path.native().size() >= sizeof address.sun_path)
        return false;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const files::Fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    return socket && ::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string readFile(const std::filesystem::path& path)
{
    return files::readAll(path).value_or("");
}

std::optional<std::string> runProgram(const std::filesystem::path& program,
    const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    int ends[2];
    // The child's copies of both ends close at exec; its duplicate on standard output stays open.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const std::string where = folder.string();
    posix_spawn_file_actions_addchdir_np(&actions, where.c_str());
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int started = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string output;
    char buffer[4096];
    // Reads up to end of file, which comes only because the parent has closed its own write end.
    // Reading precedes waitpid, since a child with more output than the pipe holds would otherwise
    // block for ever.
    for (ssize_t got; started == 0 && (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            output.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    ::close(ends[0]);
    int status = 0;
    if (started != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

} // namespace testsupport
