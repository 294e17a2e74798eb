/*
 * Runs a real nginx process that serves a folder over HTTPS, with HTTP/2 enabled, on 127.0.0.1.
 * The constructor writes a certificate and a configuration into the object's own folder, spawns
 * nginx and returns once the port answers, trying another port on failure. pid_ tells whether
 * there is a process to end: start() sets it to -1 once it has reaped a failed one, and the
 * destructor ends a running one. The access log then shows which protocol each request used.
 */
#include "nginx_server.h"

#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// A port nobody listens on now; nginx binds it a moment later.
int freePort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port zero makes the kernel pick a free port, which getsockname reads back. The
    // result is 0 when either call fails.
    const bool found = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    return found ? ntohs(address.sin_port) : 0;
}

bool accepts(int port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only the TCP connection is tried, with no TLS handshake, so this shows that somebody listens
    // on the port and not who it is.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

} // namespace

NginxServer::NginxServer(const std::filesystem::path& root)
{
    const auto& here = folder_.path;
    const TestCertificate certificate = writeTestCertificate(here);
    caFile_ = certificate.cert.string();
    std::filesystem::create_directories(here / "tmp");
    // The free port may be taken by another test before nginx binds it: then nginx ends, and
    // another port is tried.
    std::string failure;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        // The port is part of the configuration, so the file is written anew for each attempt.
        writeConfig(root, certificate);
        if (start(failure))
            return;
    }
    throw std::runtime_error("nginx did not start: " + failure);
}

void NginxServer::writeConfig(const std::filesystem::path& root, const TestCertificate& certificate) const
{
    const auto& here = folder_.path;
    // With "daemon off" and "master_process off" nginx stays a single foreground process, so pid_
    // is the server itself and signals and waitpid reach it. The log format holds only the
    // protocol, giving lines such as "HTTP/2.0". The user line is written only for root, as nginx
    // ignores it otherwise. The temporary stream closes at the end of the statement, so the file
    // is complete before nginx reads it.
    std::ofstream{here / "nginx.conf"} << (::geteuid() == 0 ? "user root;\n" : "")
                                       << "worker_processes 1;\n"
                                          "daemon off;\n"
                                          "master_process off;\n"
                                          "pid "
                                       << (here / "nginx.pid").string() << ";\n"
                                       << "error_log " << (here / "error.log").string() << " warn;\n"
                                       << "events { worker_connections 64; }\n"
                                          "http {\n"
                                          "    log_format protocols '$server_protocol';\n"
                                          "    access_log "
                                       << (here / "access.log").string() << " protocols;\n"
                                       << "    client_body_temp_path " << (here / "tmp").string() << ";\n"
                                       << "    server {\n"
                                          "        listen 127.0.0.1:"
                                       << port_ << " ssl http2;\n"
                                       << "        ssl_certificate " << certificate.cert.string() << ";\n"
                                       << "        ssl_certificate_key " << certificate.key.string() << ";\n"
                                       << "        root " << root.string() << ";\n"
                                       << "    }\n"
                                          "}\n";
}

bool NginxServer::start(std::string& failure)
{
    const auto& here = folder_.path;
    const std::string prefix = here.string() + "/";
    const std::string config = (here / "nginx.conf").string();
    const std::string errors = (here / "error.log").string();
    // Debian keeps nginx in /usr/sbin, which a user's PATH may leave out.
    const char* program = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    // The array points into the strings above, which must outlive the spawn. "-e" sends errors
    // from before the configuration is read to the same log that is read back below.
    const char* argv[] = {program, "-p", prefix.c_str(), "-c", config.c_str(), "-e", errors.c_str(), nullptr};
    if (::posix_spawnp(&pid_, program, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        throw std::runtime_error("cannot start nginx");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        // Still running once the port answers: the answer is nginx's own.
        const bool answers = accepts(port_);
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            std::ostringstream log;
            log << std::ifstream{errors}.rdbuf();
            failure = log.str();
            // waitpid has reaped the process, and the system may reuse its number, so the
            // destructor must not signal it.
            pid_ = -1;
            return false;
        }
        if (answers)
            return true;
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "no answer on port " + std::to_string(port_) + " within 10 seconds";
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            // The process was ended and waited for above, so the next attempt starts with nothing
            // left running.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

NginxServer::~NginxServer()
{
    // Waiting here means nginx has ended before the members, folder_ among them, are destroyed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string NginxServer::url(std::string_view path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string NginxServer::caFile() const
{
    return caFile_;
}

std::vector<std::string> NginxServer::protocols(std::size_t count) const
{
    // nginx may write the log line after the client already has its answer, so the file is read
    // again until it holds enough lines. After 5 seconds the lines found so far are returned,
    // which can be fewer than count; there can also be more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::vector<std::string> lines;
        std::ifstream log{folder_.path / "access.log"};
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        if (lines.size() >= count || std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testsupport
