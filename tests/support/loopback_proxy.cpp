#include "loopback_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testsupport {

namespace {

// The longest any connection waits for a byte before the proxy closes it.
constexpr int idleLimitMs = 10'000;

// A socket closed when its owner goes away. A send that cannot go on within the idle limit
// (a peer that stopped reading) fails.
struct Socket {
    int fd = -1;
    explicit Socket(int descriptor) : fd{descriptor}
    {
        const timeval limit{idleLimitMs / 1000, 0};
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// Waits until one of `fds` can be read. -1 when the proxy is stopping or nothing came within
// the idle limit, else the index of a readable descriptor.
int waitReadable(std::initializer_list<int> fds, int stopFd)
{
    std::vector<pollfd> polled;
    for (const int fd : fds)
        polled.push_back({fd, POLLIN, 0});
    polled.push_back({stopFd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), idleLimitMs) <= 0 || polled.back().revents != 0)
        return -1;
    for (std::size_t at = 0; at + 1 < polled.size(); ++at) {
        if (polled[at].revents != 0)
            return static_cast<int>(at);
    }
    return -1;
}

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads a request head up to its empty line: the head, and the bytes that came after it.
std::optional<std::pair<std::string, std::string>> readHead(int fd, int stopFd)
{
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
        if (received.size() > 64 * 1024 || waitReadable({fd}, stopFd) != 0)
            return std::nullopt;
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            return std::nullopt;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    const std::size_t end = received.find("\r\n\r\n") + 4;
    return std::pair{received.substr(0, end), received.substr(end)};
}

// A connection to host:port, or -1.
int connectTo(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* address = found; address && fd < 0; address = address->ai_next) {
        fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd >= 0 && ::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// "host:port" split at its last colon; the port is `fallback` when none is given.
std::pair<std::string, std::string> splitAuthority(std::string_view authority, std::string_view fallback)
{
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string{authority}, std::string{fallback}};
    return {std::string{authority.substr(0, colon)}, std::string{authority.substr(colon + 1)}};
}

// Copies bytes both ways until one side closes, the proxy stops or both stay idle too long.
void relay(int client, int origin, int stopFd)
{
    char buffer[64 * 1024];
    while (true) {
        const int ready = waitReadable({client, origin}, stopFd);
        if (ready < 0)
            return;
        const int from = ready == 0 ? client : origin;
        const ssize_t count = ::recv(from, buffer, sizeof buffer, 0);
        if (count <= 0
            || !sendAll(from == client ? origin : client, {buffer, static_cast<std::size_t>(count)}))
            return;
    }
}

std::string failure(int status, std::string_view reason)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason}
    + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The request head as the origin gets it: origin form, without the proxy's own headers, closed
// after one answer so that the proxy can tell where it ends.
std::string originHead(const Request& request, const std::string& path, const std::string& head)
{
    std::istringstream lines{head};
    std::string line;
    std::getline(lines, line);
    std::string version = line.substr(line.rfind(' ') + 1);
    if (!version.empty() && version.back() == '\r')
        version.pop_back();
    std::string out = request.method + " " + path + " " + version + "\r\n";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string name = line.substr(0, line.find(':'));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (line.empty() || name == "proxy-connection" || name == "proxy-authorization"
            || name == "connection" || name == "keep-alive")
            continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

} // namespace

struct LoopbackProxy::State {
    int listener = -1;
    int port = 0;
    int stopPipe[2] = {-1, -1}; // written once at the end: every wait also watches its read end
    std::thread acceptor;

    mutable std::mutex mutex;
    std::vector<std::thread> connections;
    std::vector<Request> requests;

    void serve(int client);
};

void LoopbackProxy::State::serve(int clientFd)
{
    const Socket client{clientFd};
    const int stopFd = stopPipe[0];
    auto head = readHead(client.fd, stopFd);
    if (!head)
        return;
    const Request request = parseRequestHead(head->first);
    {
        std::lock_guard lock{mutex};
        requests.push_back(request);
    }
    if (request.method == "CONNECT") {
        const auto [host, service] = splitAuthority(request.path, "443");
        const Socket origin{connectTo(host, service)};
        if (origin.fd < 0) {
            sendAll(client.fd, failure(502, "Bad Gateway"));
            return;
        }
        if (!sendAll(client.fd, "HTTP/1.1 200 Connection established\r\n\r\n")
            || !sendAll(origin.fd, head->second))
            return;
        relay(client.fd, origin.fd, stopFd);
        return;
    }
    constexpr std::string_view scheme = "http://";
    if (!request.path.starts_with(scheme)) {
        sendAll(client.fd, failure(400, "Bad Request"));
        return;
    }
    const std::string_view rest = std::string_view{request.path}.substr(scheme.size());
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const auto [host, service] = splitAuthority(rest.substr(0, slash), "80");
    const std::string path = slash < rest.size() ? std::string{rest.substr(slash)} : "/";
    const Socket origin{connectTo(host, service)};
    if (origin.fd < 0) {
        sendAll(client.fd, failure(502, "Bad Gateway"));
        return;
    }
    if (!sendAll(origin.fd, originHead(request, path, head->first) + head->second))
        return;
    relay(client.fd, origin.fd, stopFd);
}

LoopbackProxy::LoopbackProxy() : state_{std::make_unique<State>()}
{
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (state_->listener < 0 || ::pipe2(state_->stopPipe, O_CLOEXEC) != 0
        || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(state_->listener, 16) != 0
        || ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot start the loopback proxy");
    state_->port = ntohs(address.sin_port);

    State* state = state_.get();
    state_->acceptor = std::thread{[state] {
        while (true) {
            pollfd polled[2] = {{state->listener, POLLIN, 0}, {state->stopPipe[0], POLLIN, 0}};
            if (::poll(polled, 2, -1) < 0 || polled[1].revents != 0)
                return;
            const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard lock{state->mutex};
            state->connections.emplace_back([state, client] { state->serve(client); });
        }
    }};
}

LoopbackProxy::~LoopbackProxy()
{
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(state_->stopPipe[1], &byte, 1);
    state_->acceptor.join();
    for (auto& connection : state_->connections)
        connection.join();
    ::close(state_->listener);
    ::close(state_->stopPipe[0]);
    ::close(state_->stopPipe[1]);
}

std::string LoopbackProxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

int LoopbackProxy::port() const
{
    return state_->port;
}

std::vector<Request> LoopbackProxy::requests() const
{
    std::lock_guard lock{state_->mutex};
    return state_->requests;
}

} // namespace testsupport
