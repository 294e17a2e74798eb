#pragma once

#include "loopback_server.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// An HTTP proxy on 127.0.0.1, for the system-proxy variables (http_proxy, https_proxy, ...).
// A request in absolute form ("GET http://host:port/path HTTP/1.1") goes to the origin in
// origin form, with "Connection: close"; "CONNECT host:port" opens a tunnel (HTTPS), answered
// "HTTP/1.1 200 Connection established", and bytes then flow both ways until one side closes.
// Every wait for a peer has a deadline; the destructor ends every connection and joins its threads.
class LoopbackProxy {
public:
    LoopbackProxy();
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    // "http://127.0.0.1:PORT", the value for http_proxy and the like.
    std::string url() const;
    int port() const;

    // Every request the proxy received, in order: its method, its target as sent
    // ("http://127.0.0.1:8080/version", or "127.0.0.1:8443" for CONNECT) as `path`, its headers.
    std::vector<Request> requests() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace testsupport
