// The system's proxy, as libcurl reads it from the environment at each request: http_proxy for
// http, https_proxy or HTTPS_PROXY for https (through CONNECT), all_proxy for both, no_proxy to
// bypass it; the upper-case HTTP_PROXY is not read. Requests go through http::get, as the
// program's fetches do.
#include "net/http.h"

#include "loopback_proxy.h"
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::LoopbackProxy;
using testsupport::LoopbackServer;
using testsupport::Reply;

namespace {

// The two durations limit the connection attempt and the silence on a standing connection;
// loopback answers far sooner than either.
const http::Limits loopbackLimits{5s, 5s, 10};

// Sets the proxy variables a case names and unsets the others; puts back what was there.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values)
    {
        // A variable that was not set gets no entry in saved_, which is how the destructor tells
        // it from one set to an empty string. The value is copied before unsetenv, after which
        // getenv's pointer may no longer hold.
        for (const char* name : names) {
            if (const char* old = std::getenv(name))
                saved_[name] = old;
            ::unsetenv(name);
        }
        // This runs only after the whole list has been cleared, so a proxy configured on the
        // machine cannot decide a case. A name missing from the list would be set here and not put
        // back.
        for (const auto& [name, value] : values)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Runs also when a failed ASSERT returns from the test early, so the next test finds the
    // variables as they were.
    ~ProxyEnvironment()
    {
        for (const char* name : names) {
            if (const auto found = saved_.find(name); found != saved_.end())
                ::setenv(name, found->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    // A copy would put the variables back a second time, at the end of its own life.
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    // Both spellings of each variable are listed, because a leftover in the other spelling could
    // decide a request by itself.
    static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
        "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    std::map<std::string, std::string> saved_;
};

// Which variables a case sets ("PROXY" stands for the proxy's address), for which origin, and
// whether the request goes through the proxy.
struct ProxyCase {
    const char* name;
    LoopbackServer::Scheme scheme;
    std::map<std::string, std::string> variables;
    bool proxied;
};

constexpr auto Http = LoopbackServer::Scheme::Http;
constexpr auto Https = LoopbackServer::Scheme::Https;

class SystemProxy : public ::testing::TestWithParam<ProxyCase> {
protected:
    // The extra CA file outlives the test that set it; clearing it here works even after a failed
    // ASSERT.
    void TearDown() override { http::setExtraCaFile({}); }
};

TEST_P(SystemProxy, CarriesTheRequestAsTheVariablesSay)
{
    const ProxyCase& test = GetParam();
    LoopbackProxy proxy;
    LoopbackServer server{{}, test.scheme};
    if (test.scheme == Https)
        http::setExtraCaFile(server.caFile());
    server.reply("/version", {.body = "19"});

    std::map<std::string, std::string> variables;
    for (const auto& [name, value] : test.variables)
        variables[name] = value == "PROXY" ? proxy.url() : value;
    const ProxyEnvironment environment{variables};

    const auto result = http::get(server.url("/version"), loopbackLimits);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(*result, "19");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/version"); // origin form, even through the proxy

    const auto handled = proxy.requests();
    if (!test.proxied) {
        // The message is evaluated only when the expectation fails, so an empty list is not
        // indexed.
        EXPECT_TRUE(handled.empty()) << handled[0].method << " " << handled[0].path;
        return;
    }
    ASSERT_EQ(handled.size(), 1u);
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    if (test.scheme == Https) {
        EXPECT_EQ(handled[0].method, "CONNECT");
        EXPECT_EQ(handled[0].path, authority);
    } else {
        EXPECT_EQ(handled[0].method, "GET");
        EXPECT_EQ(handled[0].path, "http://" + authority + "/version");
    }
}

// The function at the end names the cases: GoogleTest takes only letters, digits and underscores
// there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(HttpProxy, SystemProxy,
    ::testing::Values(ProxyCase{"HttpThroughHttpProxy", Http, {{"http_proxy", "PROXY"}}, true},
        ProxyCase{"HttpsThroughHttpsProxy", Https, {{"https_proxy", "PROXY"}}, true},
        ProxyCase{"HttpsThroughUpperCaseHttpsProxy", Https, {{"HTTPS_PROXY", "PROXY"}}, true},
        ProxyCase{"HttpThroughAllProxy", Http, {{"all_proxy", "PROXY"}}, true},
        ProxyCase{"HttpsThroughAllProxy", Https, {{"all_proxy", "PROXY"}}, true},
        ProxyCase{"HttpIgnoresHttpsProxy", Http, {{"https_proxy", "PROXY"}}, false},
        ProxyCase{"HttpsIgnoresHttpProxy", Https, {{"http_proxy", "PROXY"}}, false},
        ProxyCase{"UpperCaseHttpProxyIsNotRead", Http, {{"HTTP_PROXY", "PROXY"}}, false},
        ProxyCase{"NoProxyBypassesHttp", Http, {{"http_proxy", "PROXY"}, {"no_proxy", "127.0.0.1"}}, false},
        ProxyCase{
            "NoProxyBypassesHttps", Https, {{"https_proxy", "PROXY"}, {"no_proxy", "127.0.0.1"}}, false},
        ProxyCase{
            "NoProxyBypassesAllProxy", Http, {{"all_proxy", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false},
        ProxyCase{
            "NoProxyForAnotherHost", Http, {{"http_proxy", "PROXY"}, {"no_proxy", "example.com"}}, true}),
    [](const ::testing::TestParamInfo<ProxyCase>& item) { return std::string{item.param.name}; });

TEST(HttpProxy, ProxyThatRefusesConnectionsIsAConnectionFailure)
{
    // A bound socket that never listens: connecting to its port is refused.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    LoopbackServer server;
    server.reply("/version", {.body = "19"});
    const ProxyEnvironment environment{
        {{"http_proxy", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))}}};

    // The socket is closed only after the request, so that no other process can take the port and
    // answer on it.
    const auto result = http::get(server.url("/version"), loopbackLimits);
    ::close(socket);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, http::FailureKind::Connection) << result.error().description;
    // The client must not fall back to a direct connection when the proxy is down.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpProxy, ArchiveStreamsThroughTheTunnelWhole)
{
    LoopbackProxy proxy;
    LoopbackServer server{{}, Https};
    http::setExtraCaFile(server.caFile());
    std::string archive(3 << 20, '\0');
    // The bytes repeat every 251 (0, 131, 11, ...). A sixteenth of the archive is 196608 bytes, no
    // multiple of 251, so lost or swapped pieces would show.
    for (std::size_t at = 0; at < archive.size(); ++at)
        archive[at] = static_cast<char>(at * 131 % 251);
    server.reply("/core-lnx.zip", {.body = archive, .pieces = 16});
    const ProxyEnvironment environment{{{"https_proxy", proxy.url()}}};

    const auto result = http::get(server.url("/core-lnx.zip"), loopbackLimits);
    // Cleared before the first ASSERT, which could otherwise leave the test with the CA still set.
    http::setExtraCaFile({});
    ASSERT_TRUE(result) << result.error().description;
    // Compared inside EXPECT_TRUE, so a mismatch does not print 3 MiB of bytes.
    EXPECT_TRUE(*result == archive);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

} // namespace
