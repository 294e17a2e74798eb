/*
 * Checks which settings have to be filled in before a configuration counts as complete, and in
 * what order the empty ones are reported. Each table row starts from one fully filled record,
 * edits it through a callback, and puts the result to both isComplete and missingSettings, which
 * have to agree. The value of authMethod decides how much is required: empty drops the channel and
 * password groups, "none" drops only the password group. A last test covers how a server address
 * is joined.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Fills in everything password mode requires, so that a row clearing one field shows the effect of
// that field alone. Settings not assigned here, such as gameURL, keep the record's own defaults.
config::Settings passwordDefaults()
{
    config::Settings s;
    s.gameTitle = "Tarrowind";
    s.urlPath = "http://127.0.0.1:1";
    s.versionFile = "version";
    s.coreArchive = "core-lnx.zip";
    s.patchArchive = "patch.zip";
    s.iconPath = "tarrowindiconstack.ico";
    s.messageFile = "message";
    s.authMethod = "password";
    s.privateBuildChannelName = "Private";
    s.privateCoreArchive = "private-core-lnx.zip";
    s.privatePatchArchive = "private-patch.zip";
    s.privateMessageFile = "privateMessage";
    s.passwordFile = "passwords";
    s.tokenFile = "authtoken";
    s.encKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
    return s;
}

struct CheckCase {
    const char* what;
    // Edits the row's fresh record in place, before either check runs.
    std::function<void(config::Settings&)> change;
    bool complete;
    std::vector<std::string_view> missing = {}; // the names missingSettings gives, in order
};

TEST(SettingsCheck, EveryGroupAndMode)
{
    const std::vector<CheckCase> cases = {
        {"defaults with a key", [](config::Settings&) {}, true},
        {"defaults without a key", [](config::Settings& s) { s.encKey.clear(); }, false, {"encKey"}},
        {"empty game title", [](config::Settings& s) { s.gameTitle.clear(); }, false, {"gameTitle"}},
        {"empty address", [](config::Settings& s) { s.urlPath.clear(); }, false, {"urlPath"}},
        {"empty version file", [](config::Settings& s) { s.versionFile.clear(); }, false, {"versionFile"}},
        {"empty core archive", [](config::Settings& s) { s.coreArchive.clear(); }, false, {"coreArchive"}},
        {"empty patch archive", [](config::Settings& s) { s.patchArchive.clear(); }, false, {"patchArchive"}},
        {"a single space counts", [](config::Settings& s) { s.gameTitle = " "; }, true},
        {"trailing slash accepted", [](config::Settings& s) { s.urlPath += "/"; }, true},
        {"optional ones empty",
            [](config::Settings& s) {
                // Seven settings are emptied at once and the record is still complete, so none of
                // them is required even in password mode.
                s.gameURL.clear();
                s.changelogURL.clear();
                s.iconPath.clear();
                s.installMessage.clear();
                s.messageFile.clear();
                s.privateMessageFile.clear();
                s.discordWebhookURL.clear();
            },
            true},
        {"password without access list", [](config::Settings& s) { s.passwordFile.clear(); }, false,
            {"passwordFile"}},
        {"password without token file", [](config::Settings& s) { s.tokenFile.clear(); }, false,
            {"tokenFile"}},
        {"password without channel name", [](config::Settings& s) { s.privateBuildChannelName.clear(); },
            false, {"privateBuildChannelName"}},
        {"no channel, channel settings empty",
            [](config::Settings& s) {
                // With no authMethod there is no private channel, so its name, its archives, the
                // password and token files and the key may all be empty together.
                s.authMethod.clear();
                s.privateBuildChannelName.clear();
                s.privateCoreArchive.clear();
                s.privatePatchArchive.clear();
                s.passwordFile.clear();
                s.tokenFile.clear();
                s.encKey.clear();
            },
            true},
        {"none without password settings",
            [](config::Settings& s) {
                // "none" keeps the channel but asks for no password file, token file or key. The
                // next row shows that the channel's archives are still required.
                s.authMethod = "none";
                s.passwordFile.clear();
                s.tokenFile.clear();
                s.encKey.clear();
            },
            true},
        {"none without private patch",
            [](config::Settings& s) {
                s.authMethod = "none";
                s.privatePatchArchive.clear();
            },
            false, {"privatePatchArchive"}},
        {"capital Password needs no key",
            [](config::Settings& s) {
                // The mode is compared with its case: "Password" is not "password", so the key is
                // not demanded, yet any non-empty mode still brings in the channel settings.
                s.authMethod = "Password";
                s.encKey.clear();
            },
            true},
        {"capital Password still needs channel settings",
            [](config::Settings& s) {
                s.authMethod = "Password";
                s.privateCoreArchive.clear();
            },
            false, {"privateCoreArchive"}},
        {"several empty, named in the record's order",
            [](config::Settings& s) {
                // Fields are cleared in a different order from the expected list, which follows
                // the order in which passwordDefaults assigns them.
                s.encKey.clear();
                s.privateCoreArchive.clear();
                s.patchArchive.clear();
                s.urlPath.clear();
            },
            false, {"urlPath", "patchArchive", "privateCoreArchive", "encKey"}},
        {"none names no password settings",
            [](config::Settings& s) {
                s.authMethod = "none";
                s.gameTitle.clear();
                s.privateBuildChannelName.clear();
                // The token file is empty too but must not be reported, because "none" does not
                // need it.
                s.tokenFile.clear();
            },
            false, {"gameTitle", "privateBuildChannelName"}},
    };
    for (const CheckCase& c : cases) {
        // A new record for each row keeps one row's edits from reaching the next.
        config::Settings settings = passwordDefaults();
        c.change(settings);
        EXPECT_EQ(config::isComplete(settings), c.complete) << c.what;
        EXPECT_EQ(config::missingSettings(settings), c.missing) << c.what;
    }
}

TEST(ServerAddress, JoinedAsTheyAre)
{
    config::Settings s = passwordDefaults();
    // The address, a slash and the name are joined with no clean-up: the trailing slash gives
    // "dir//" and the space is not percent-encoded.
    s.urlPath = "http://host/dir/";
    EXPECT_EQ(config::serverAddress(s, "a b.zip"), "http://host/dir//a b.zip");
}

} // namespace
