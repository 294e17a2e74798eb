// CTest labels: threads
// TLS and redirects as the program meets them: a server whose certificate no trusted CA signed is
// a connection failure for every fetch, and works once its CA is trusted; a redirect to another
// scheme is refused without being followed; a redirect loop ends as too many redirects.
#include "gui/lifecycle.h"
#include "gui/window.h"
#include "loopback_server.h"
#include "net/http.h"
#include "nginx_server.h"
#include "program.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "updater/startup.h"
#include "updater/state.h"

#include <QAction>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using gui::Entry;
using testsupport::boxes;
using testsupport::contact;
using testsupport::makeZip;
using testsupport::Reply;
using testsupport::zipFile;

class Tls : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::recordBoxes();
        updater::setProgramName("kestrin");
        game.write("version", "0");
        server.reply("/version", {.body = "19"});
        server.reply(
            "/core-lnx.zip", {.body = makeZip({zipFile("game.bin", "binary"), zipFile("version", "19")})});
    }
    void TearDown() override
    {
        testsupport::resetProgram();
        http::setExtraCaFile({});
    }

    testsupport::GameDirectory game;
    testsupport::LoopbackServer server{{}, testsupport::LoopbackServer::Scheme::Https};
};

TEST_F(Tls, UntrustedCertificateFailsTheVersionFetch)
{
    ASSERT_TRUE(server.url().starts_with("https://"));
    EXPECT_FALSE(updater::start(testsupport::plainSettings(server.url())));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Kestrin Error");
    const std::string beginning = "Failed to reach the remote server's version information file.\n\n";
    EXPECT_EQ(boxes()[0].text.rfind(beginning, 0), 0u) << boxes()[0].text;
    EXPECT_NE(boxes()[0].text.find("certificate"), std::string::npos) << boxes()[0].text;
    EXPECT_TRUE(testsupport::programEnded());
    // The handshake failed, so no request reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Tls, UntrustedCertificateIsAConnectionErrorForTheArchive)
{
    // Trusted while the program starts, no longer when the archive is fetched.
    http::setExtraCaFile(server.caFile());
    ASSERT_TRUE(updater::start(testsupport::plainSettings(server.url())));
    http::setExtraCaFile({});
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, std::string("Connection error. ") + contact);
    EXPECT_TRUE(testsupport::programEnded());
    EXPECT_FALSE(std::filesystem::exists(game.path / "core-lnx.zip"));
}

TEST_F(Tls, TrustedCertificateInstallsTheGame)
{
    http::setExtraCaFile(server.caFile());
    ASSERT_TRUE(updater::start(testsupport::plainSettings(server.url())));
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    EXPECT_TRUE(boxes().empty()) << boxes()[0].text;
    EXPECT_EQ(game.read("game.bin"), "binary");
    EXPECT_EQ(testsupport::labelText("localVersionLabel"), "19.0");
    EXPECT_FALSE(testsupport::programEnded());
}

// Real HTTPS servers offer HTTP/2, whose answers carry no reason phrase; the program asks for
// HTTP/1.1, so the boxes still show it.
TEST_F(Tls, ServerOfferingHttp2ShowsTheReasonPhraseOfAMissingFile)
{
    const testsupport::TempFolder folder{"http2-game"};
    testsupport::NginxServer nginx{folder.path};
    http::setExtraCaFile(nginx.caFile());
    EXPECT_FALSE(updater::start(testsupport::plainSettings(nginx.url())));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, "Failed to reach the remote server's version information file.\n\nNot Found");
    EXPECT_TRUE(testsupport::programEnded());
}

class Redirects : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::recordBoxes();
        updater::setProgramName("kestrin");
        game.write("version", "0");
        // A file that a followed redirect to file:// would read.
        game.write("secret.txt", "not for the network");
    }
    void TearDown() override { testsupport::resetProgram(); }

    testsupport::GameDirectory game;
    testsupport::LoopbackServer server;
};

TEST_F(Redirects, AnotherSchemeIsRefused)
{
    const std::string file = "file://" + (game.path / "secret.txt").string();
    for (const std::string& target : {file, std::string("ftp://127.0.0.1/core-lnx.zip")}) {
        // The archive.
        server.reply("/version", {.body = "19"});
        server.reply("/core-lnx.zip", Reply::redirect(target));
        ASSERT_TRUE(updater::start(testsupport::plainSettings(server.url())));
        ASSERT_TRUE(testsupport::choose(Entry::Update));
        ASSERT_EQ(boxes().size(), 1u) << target;
        EXPECT_EQ(boxes()[0].text.rfind("Error: ", 0), 0u) << boxes()[0].text;
        EXPECT_TRUE(boxes()[0].text.ends_with(std::string(".") + contact)) << boxes()[0].text;
        EXPECT_NE(boxes()[0].text.find("not supported"), std::string::npos) << boxes()[0].text;
        EXPECT_TRUE(testsupport::programEnded());
        EXPECT_FALSE(std::filesystem::exists(game.path / "core-lnx.zip")) << target;
        testsupport::resetProgram();

        // The version file.
        server.reply("/version", Reply::redirect(target));
        EXPECT_FALSE(updater::start(testsupport::plainSettings(server.url())));
        ASSERT_EQ(boxes().size(), 1u) << target;
        EXPECT_EQ(
            boxes()[0].text.rfind("Failed to reach the remote server's version information file.\n\n", 0), 0u)
            << boxes()[0].text;
        EXPECT_EQ(boxes()[0].text.find("not for the network"), std::string::npos);
        testsupport::resetProgram();
    }
}

TEST_F(Redirects, LoopIsTooManyRedirects)
{
    server.reply("/version", {.body = "19"});
    server.reply("/core-lnx.zip", Reply::redirect("/core-lnx.zip"));
    ASSERT_TRUE(updater::start(testsupport::plainSettings(server.url())));
    ASSERT_TRUE(testsupport::choose(Entry::Update));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(
        boxes()[0].text, std::string("Server connection exceeded maximum number of redirects.") + contact);
    EXPECT_TRUE(testsupport::programEnded());
    testsupport::resetProgram();

    // Between two addresses, for the version file.
    const std::size_t earlier = server.requests().size();
    server.reply("/version", Reply::redirect("/elsewhere"));
    server.reply("/elsewhere", Reply::redirect("/version"));
    EXPECT_FALSE(updater::start(testsupport::plainSettings(server.url())));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(
        boxes()[0].text.rfind("Failed to reach the remote server's version information file.\n\n", 0), 0u)
        << boxes()[0].text;
    EXPECT_NE(boxes()[0].text.find("redirect"), std::string::npos) << boxes()[0].text;
    // The first request and the redirects allowed, not an endless chase.
    EXPECT_EQ(server.requests().size() - earlier, 1u + http::textLimits().maxRedirects);
}

} // namespace
