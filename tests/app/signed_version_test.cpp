// The published version of a signed release through the whole program on a loopback server:
// with a releaseKey, the version file counts only as its signature file describes it (name,
// bytes, version, expiry), and anything else ends the program at start with one box, before
// anything is offered. The keys are made at run time.
#include "gui/window.h"
#include "loopback_server.h"
#include "program.h"
#include "release_keys.h"
#include "updater/startup.h"

#include "gui/boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using signature::Kind;
using testsupport::boxes;
using testsupport::contact;
using testsupport::Reply;
using namespace std::chrono_literals;

// The one box text that the refusals below share. It doesn't tell them apart, so each such case
// also gives a reason, which is looked for on standard error and in the box's details.
const std::string unverified
    = "Error: the published version of Tarrowind could not be verified." + std::string(contact);

// Each test builds a game directory and two fresh key pairs, then describes its starts as Case
// values. run() serves one case, starts the updater and checks requests, boxes, labels and the
// Update entry together, so a case only states what differs from a plain signed "19".
class SignedVersion : public ::testing::Test {
protected:
    void SetUp() override { testsupport::recordBoxes(); }
    void TearDown() override { testsupport::resetProgram(); }

    // A start with version 0 installed and `published` served with `signature` beside it.
    struct Case {
        std::string what;
        std::string published = "19";
        std::optional<Reply> signature{}; // the answer for version.sig; none: never asked for
        std::string releaseKey{};         // empty: the test key's public text
        bool signedBuild = true;
        bool signatureAsked = true; // with signedBuild: the signature file is fetched
        std::string box{};          // empty: the start succeeds and offers the install
        std::string reason{};       // a piece of the reason on standard error and in the details
    };

    void run(const Case& c)
    {
        // Many cases go through this one function, so the trace is what names the case in a
        // failure message.
        SCOPED_TRACE(c.what);
        // A server for each case keeps requests() to this case's own fetches, and leaves no
        // signature reply behind from the case before.
        testsupport::LoopbackServer server;
        server.reply("/version", {.body = c.published});
        if (c.signature)
            server.reply("/version.sig", *c.signature);
        config::Settings settings = testsupport::plainSettings(server.url());
        // An empty releaseKey in a Case stands for the test key, so a build without a key has to
        // be asked for with signedBuild = false.
        if (c.signedBuild)
            settings.releaseKey = c.releaseKey.empty() ? key.publicText : c.releaseKey;
        game.write("version", "0");

        // Only the start itself is captured. The capture is closed before the first check, so an
        // early return from a failed assertion cannot leave it open.
        testing::internal::CaptureStderr();
        const bool started = updater::start(settings);
        const std::string errors = testing::internal::GetCapturedStderr();

        std::vector<std::string> asked;
        for (const auto& request : server.requests())
            asked.push_back(request.path);
        // Comparing whole lists checks order and number as well: the version file first, its
        // signature second, and no further request. When the key can't be read, the list must stop
        // after the first.
        if (c.signedBuild && c.signatureAsked)
            EXPECT_EQ(asked, (std::vector<std::string>{"/version", "/version.sig"}));
        else
            EXPECT_EQ(asked, std::vector<std::string>{"/version"});

        if (c.box.empty()) {
            EXPECT_TRUE(started);
            // The streamed text is evaluated only when the check fails, that is when a box exists,
            // so front() is not called on an empty list.
            EXPECT_TRUE(boxes().empty()) << boxes().front().text;
            // The expected label is fixed, so a case that succeeds must publish some spelling of
            // 19: both "19" and "1.9e1\n" come out as 19.0.
            EXPECT_EQ(testsupport::labelText("remoteVersionLabel"), "19.0");
            EXPECT_TRUE(testsupport::entryEnabled(gui::Entry::Update));
        } else {
            EXPECT_FALSE(started);
            EXPECT_TRUE(testsupport::programEnded());
            // Fatal because the next lines read boxes()[0]. It returns from run() only, not from
            // the test that called it.
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(boxes()[0].text, c.box);
            EXPECT_EQ(boxes()[0].title, "Kestrin Error");
            EXPECT_EQ(boxes()[0].parent, "window");
            // Nothing was offered, and the labels never showed the version.
            EXPECT_EQ(testsupport::labelText("remoteVersionLabel"), "0");
            EXPECT_FALSE(testsupport::entryEnabled(gui::Entry::Update));
            if (!c.reason.empty()) {
                // The reason is searched for from this prefix on, so the same words earlier in the
                // output don't count. If the prefix is absent, line is npos and the second search
                // fails too.
                const std::size_t line = errors.find("Kestrin: version.sig: ");
                EXPECT_NE(line, std::string::npos) << errors;
                EXPECT_NE(errors.find(c.reason, line), std::string::npos) << errors;
                EXPECT_TRUE(boxes()[0].details.starts_with("version.sig: ")) << boxes()[0].details;
                EXPECT_NE(boxes()[0].details.find(c.reason), std::string::npos) << boxes()[0].details;
            } else {
                // A box without a reason is the failed fetch (404): the box text already carries
                // the cause, and the details must stay empty.
                EXPECT_EQ(boxes()[0].details, "");
            }
        }
        // The cases of a test share one fixture, and TearDown runs only after the last, so the
        // program and the recorded boxes are cleared here for the next case.
        testsupport::resetProgram();
        testsupport::clearBoxes();
    }

    // Signs bytes under the version label with the test's key and returns the result as a reply.
    // The signed bytes need not be what the case publishes; passing others is how the mismatches
    // are made. The time handed to signBytes lies 48 hours back, so an expiry of now - 48h + 1s
    // still falls just after it.
    Reply signedAs(const std::string& label, const std::string& bytes,
        std::optional<signature::Time> expires = {}, Kind kind = Kind::Version,
        const std::string& name = "version") const
    {
        return {
            .body = testsupport::signBytes(key, kind, name, label, bytes, testsupport::now() - 48h, expires)};
    }

    testsupport::GameDirectory game;
    const testsupport::ReleaseKey key = testsupport::makeReleaseKey();
    // A valid key that the settings don't name, used to sign what must be refused. In the two-key
    // case it comes first in releaseKey, so the match has to be found beyond the first key.
    const testsupport::ReleaseKey other = testsupport::makeReleaseKey();
};

TEST_F(SignedVersion, AVersionSignedByTheReleaseKeyIsOffered)
{
    const auto now = testsupport::now();
    // The statement holds both the version as shown and the exact bytes: "1.9e1\n" is signed with
    // its newline under the label 19.0. The unsigned case leaves signature empty, so the server
    // has nothing at version.sig.
    const Case cases[] = {
        {.what = "signed, no expiry", .signature = signedAs("19.0", "19")},
        {.what = "valid for a week more", .signature = signedAs("19.0", "19", now + 7 * 24h)},
        {.what = "expired an hour ago: within the tolerance for a wrong clock",
            .signature = signedAs("19.0", "19", now - 1h)},
        {.what = "the version as the labels show it, whatever the text",
            .published = "1.9e1\n",
            .signature = signedAs("19.0", "1.9e1\n")},
        {.what = "two release keys, signed by the second",
            .signature = signedAs("19.0", "19"),
            .releaseKey = other.publicText + " " + key.publicText},
        {.what = "unsigned build: no signature is asked for", .signedBuild = false},
    };
    for (const Case& c : cases)
        run(c);
}

TEST_F(SignedVersion, AVersionItsSignatureDoesNotHoldEndsTheProgramAtStart)
{
    const auto now = testsupport::now();
    // A signature that would be accepted, as the base for the spoiled ones: cut in half it can't
    // be read, and with signatureFileLimit characters added it is over the limit however long it
    // was.
    const std::string good = signedAs("19.0", "19").body;
    // Cases mostly spoil one thing, so the reason shows which check refused. "18" and "19" are
    // both two bytes, so size can't separate them and the content must; "19\n" has three bytes
    // against two signed. The web page has 15 bytes and is refused by its signature, not by the
    // invalid-contents box that an unsigned start shows.
    const Case cases[] = {
        {.what = "missing: the fetch-failure box names the signature file",
            .signature = Reply{.status = 404},
            .box = "Failed to reach the remote server's version.sig information file.\n\nNot Found"},
        {.what = "damaged",
            .signature = Reply{.body = good.substr(0, good.size() / 2)},
            .box = unverified,
            .reason = "the signature file"},
        {.what = "larger than a signature file may be",
            .signature = Reply{.body = good + std::string(signature::signatureFileLimit, '#')},
            .box = unverified,
            .reason = "larger than 4096 bytes"},
        {.what = "another key",
            .signature = Reply{.body = testsupport::signBytes(other, Kind::Version, "version", "19.0", "19")},
            .box = unverified,
            .reason = "not signed by the release key"},
        {.what = "another version for the same bytes",
            .signature = signedAs("20.0", "19"),
            .box = unverified,
            .reason = "signed for the version '20.0', not '19.0'"},
        {.what = "other bytes: an older version file kept with its statement",
            .published = "19",
            .signature = signedAs("18.0", "18"),
            .box = unverified,
            .reason = "the signed one is"},
        {.what = "one byte more than signed",
            .published = "19\n",
            .signature = signedAs("19.0", "19"),
            .box = unverified,
            .reason = "the version file has 3 bytes, the signed size is 2"},
        {.what = "another file's statement",
            .signature = signedAs("19.0", "19", std::nullopt, Kind::Version, "version-beta"),
            .box = unverified,
            .reason = "signed for the file 'version-beta', not 'version'"},
        {.what = "an archive's statement",
            .signature = signedAs("19", "19", std::nullopt, Kind::Core, "version"),
            .box = unverified,
            .reason = "signed as a core archive, not as the version file"},
        {.what = "expired two days ago",
            .signature = signedAs("19.0", "19", now - 48h + 1s),
            .box = unverified,
            .reason = "the statement expired at"},
        {.what = "a web page in place of the version, unsigned",
            .published = "<html>19</html>",
            .signature = signedAs("19.0", "19"),
            .box = unverified,
            .reason = "the version file has 15 bytes"},
        {.what = "releaseKey unreadable at run time: refused before the signature is fetched",
            .signature = Reply{.body = good},
            .releaseKey = "not a key",
            .signatureAsked = false,
            .box = unverified,
            .reason = "setting 'releaseKey' cannot be read"},
    };
    for (const Case& c : cases)
        run(c);
}

// The real box: its text as always, and the reason under "Show Details...", as plain text that
// can be selected and copied.
TEST_F(SignedVersion, TheRealBoxCarriesTheReasonAsItsDetails)
{
    testsupport::LoopbackServer server;
    server.reply("/version", {.body = "19"});
    server.reply(
        "/version.sig", {.body = testsupport::signBytes(other, Kind::Version, "version", "19.0", "19")});
    config::Settings settings = testsupport::plainSettings(server.url());
    settings.releaseKey = key.publicText;
    game.write("version", "0");
    // Takes the recording handler away, so that start() opens a real message box and waits in it
    // until something closes it.
    gui::setBoxHandler({});

    std::vector<std::pair<std::string, std::string>> seen; // text, details
    // start() doesn't return while the box is open, so the box has to be read and closed from
    // inside its event loop. The timer looks every 10 ms because the box appears at no fixed
    // moment.
    QTimer dismisser;
    dismisser.setInterval(10);
    QObject::connect(&dismisser, &QTimer::timeout, &dismisser, [&seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ticks before the box is up find no modal message box, or a hidden one, and leave the
        // work to a later tick.
        if (!box || !box->isVisible())
            return;
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        seen.emplace_back(box->text().toStdString(), box->detailedText().toStdString());
        // The texts are copied first, since accepting the box lets start() go on and the box may
        // be gone afterwards.
        box->accept();
    });
    dismisser.start();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(updater::start(settings));
    // Ends the capture and drops the text: the message is expected here, and the table of refusals
    // checks it.
    testing::internal::GetCapturedStderr();
    dismisser.stop();
    testsupport::recordBoxes();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, unverified);
    EXPECT_EQ(seen[0].second, "version.sig: not signed by the release key");
}

} // namespace
