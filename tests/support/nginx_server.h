#pragma once

#include "loopback_server.h"
#include "temp_folder.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// nginx serving a folder over HTTPS on a free loopback port, offering HTTP/2 as real servers
// do (which cpp-httplib cannot), with a certificate made at start. Runs as a child process.
class NginxServer {
public:
    explicit NginxServer(const std::filesystem::path& root);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // "https://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "") const;
    // PEM file of the certificate, which is its own CA.
    std::string caFile() const;
    // The protocol of each request served, in order ("HTTP/1.1", "HTTP/2.0"), once `count`
    // have been logged (nginx logs a request just after answering it) or 5 seconds passed.
    std::vector<std::string> protocols(std::size_t count) const;

private:
    void writeConfig(const std::filesystem::path& root, const TestCertificate& certificate) const;
    // Starts nginx on port_; false (with its error log in `failure`) when it ended instead.
    bool start(std::string& failure);

    TempFolder folder_{"nginx"};
    std::string caFile_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace testsupport
