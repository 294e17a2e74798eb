// CTest labels: threads
// The system's proxy through the whole program: an install over http goes through http_proxy,
// one over https through https_proxy's CONNECT tunnel, and no_proxy reaches the server directly.
#include "gui/window.h"
#include "loopback_proxy.h"
#include "loopback_server.h"
#include "net/http.h"
#include "program.h"
#include "test_archives.h"
#include "updater/startup.h"
#include "updater/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

using gui::Entry;
using testsupport::boxes;
using testsupport::makeZip;
using testsupport::zipFile;

// The proxy variables for one scope; every other one is cleared meanwhile.
class ProxyVariables {
public:
    // Clearing comes first, so a proxy variable inherited from the shell running the tests cannot
    // add to the ones in `set`.
    explicit ProxyVariables(const std::vector<std::pair<const char*, std::string>>& set)
    {
        for (const char* name : names)
            ::unsetenv(name);
        // setenv copies the value, so a caller may pass a temporary list; the 1 makes it
        // overwrite.
        for (const auto& [name, value] : set)
            ::setenv(name, value.c_str(), 1);
    }
    // Nothing is restored: the variables are simply gone afterwards. Only the entries of `names`
    // are unset, so a case that sets a new variable needs it listed there too.
    ~ProxyVariables()
    {
        for (const char* name : names)
            ::unsetenv(name);
    }

private:
    static constexpr const char* names[]
        = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
};

class Proxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::recordBoxes();
        updater::setProgramName("kestrin");
    }
    void TearDown() override
    {
        testsupport::resetProgram();
        // The https cases hand over their server's CA file; the empty path takes it back, so no
        // later test runs with it.
        http::setExtraCaFile({});
    }

    // One install from `server`; true when it ended up to date.
    bool install(testsupport::LoopbackServer& server)
    {
        // A previous case left version 19 here, so it goes back to 0 or there would be nothing to
        // update.
        game.write("version", "0");
        server.reply("/version", {.body = "19"});
        server.reply("/core-lnx.zip", {.body = core});
        if (!updater::start(testsupport::plainSettings(server.url())))
            return false;
        // Read before the reset below, which ends the program whose result this is. The calls run
        // left to right: the boxes and the file are looked at only once the entry was chosen.
        const bool done
            = testsupport::choose(Entry::Update) && boxes().empty() && game.read("game.bin") == "binary";
        testsupport::resetProgram();
        return done;
    }

    testsupport::GameDirectory game;
    const std::string core = makeZip({zipFile("game.bin", "binary"), zipFile("version", "19")});
};

TEST_F(Proxy, AnInstallGoesThroughTheSystemsProxy)
{
    struct Case {
        const char* what;
        bool https;
        // A function, because the proxy's address is known only when the loop has made the proxy.
        std::function<std::vector<std::pair<const char*, std::string>>(const std::string& proxy)> variables;
        bool proxied;
    };
    const std::vector<Case> cases{
        {"http_proxy", false,
            [](const std::string& p) {
                return std::vector<std::pair<const char*, std::string>>{{"http_proxy", p}};
            },
            true},
        {"https_proxy, through CONNECT", true,
            [](const std::string& p) {
                return std::vector<std::pair<const char*, std::string>>{{"https_proxy", p}};
            },
            true},
        {"all_proxy", false,
            [](const std::string& p) {
                return std::vector<std::pair<const char*, std::string>>{{"all_proxy", p}};
            },
            true},
        {"no_proxy for the server's host", false,
            [](const std::string& p) {
                return std::vector<std::pair<const char*, std::string>>{
                    {"http_proxy", p}, {"no_proxy", "127.0.0.1"}};
            },
            false},
        {"no_proxy for another host", true,
            [](const std::string& p) {
                return std::vector<std::pair<const char*, std::string>>{
                    {"https_proxy", p}, {"no_proxy", "example.com"}};
            },
            true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh proxy and server for each case: the request lists compared below start empty.
        testsupport::LoopbackProxy proxy;
        testsupport::LoopbackServer server{{},
            c.https ? testsupport::LoopbackServer::Scheme::Https : testsupport::LoopbackServer::Scheme::Http};
        if (c.https)
            http::setExtraCaFile(server.caFile());
        // Held in an optional so that the variables last for the install alone and are cleared
        // before the checks.
        std::optional<ProxyVariables> variables{std::in_place, c.variables(proxy.url())};
        EXPECT_TRUE(install(server));
        variables.reset();

        std::vector<std::string> through;
        for (const auto& request : proxy.requests())
            through.push_back(request.method + " " + request.path);
        const std::string origin = "127.0.0.1:" + std::to_string(server.port());
        // `through.front()` is evaluated only when the check fails, and then the list has an
        // entry. Through a tunnel the proxy sees just host and port, one CONNECT for the version
        // and one for the archive; over plain http it sees the full address of each request.
        if (!c.proxied)
            EXPECT_TRUE(through.empty()) << through.front();
        else if (c.https)
            EXPECT_EQ(through, (std::vector<std::string>{"CONNECT " + origin, "CONNECT " + origin}));
        else
            EXPECT_EQ(through,
                (std::vector<std::string>{
                    "GET http://" + origin + "/version", "GET http://" + origin + "/core-lnx.zip"}));
        // The server saw each request once, whichever way it came.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

} // namespace
