// Checks that a settings file reaches the program byte for byte: the generated config::builtIn()
// of one case (KESTRIN_SETTINGS_CASE) against the values written here as C++ literals.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct Field {
    const char* name;
    std::string config::Settings::*member;
    std::string expected;
};

// Every field appears in each table; a new setting must be added here too.
static_assert(sizeof(config::Settings) == 20 * sizeof(std::string));

// No settings file: the defaults, with the deployment's own values empty.
std::vector<Field> defaults()
{
    using S = config::Settings;
    return {
        {"gameTitle", &S::gameTitle, "Tarrowind"},
        {"urlPath", &S::urlPath, ""},
        {"versionFile", &S::versionFile, "version"},
        {"coreArchive", &S::coreArchive, "core-lnx.zip"},
        {"patchArchive", &S::patchArchive, "patch.zip"},
        {"gameURL", &S::gameURL, ""},
        {"changelogURL", &S::changelogURL, ""},
        {"iconPath", &S::iconPath, "tarrowindiconstack.ico"},
        {"installMessage", &S::installMessage, ""},
        {"messageFile", &S::messageFile, "message"},
        {"authMethod", &S::authMethod, "password"},
        {"privateBuildChannelName", &S::privateBuildChannelName, "Private"},
        {"privateCoreArchive", &S::privateCoreArchive, "private-core-lnx.zip"},
        {"privatePatchArchive", &S::privatePatchArchive, "private-patch.zip"},
        {"privateMessageFile", &S::privateMessageFile, "privateMessage"},
        {"passwordFile", &S::passwordFile, "passwords"},
        {"tokenFile", &S::tokenFile, "authtoken"},
        {"encKey", &S::encKey, ""},
        {"discordWebhookURL", &S::discordWebhookURL, ""},
        {"releaseKey", &S::releaseKey, ""},
    };
}

// cases/tricky.json (CR LF lines): values that a careless generator would mangle, and absent
// keys that take their defaults (gameURL, privateMessageFile, tokenFile).
std::vector<Field> tricky()
{
    using S = config::Settings;
    return {
        {"gameTitle", &S::gameTitle, "T\303\244rrow\303\257nd \342\234\223"}, // Tärrowïnd ✓
        {"urlPath", &S::urlPath, ""},
        {"versionFile", &S::versionFile, " "},
        {"coreArchive", &S::coreArchive, "say \"hi\" 'there'"},
        {"patchArchive", &S::patchArchive, "C:\\games\\patch.zip\\"},
        {"gameURL", &S::gameURL, ""},
        {"changelogURL", &S::changelogURL, "line one\nline two\n"},
        {"iconPath", &S::iconPath, "\ttab\tseparated\t"},
        {"installMessage", &S::installMessage, "a;b;;c\\;d"},
        {"messageFile", &S::messageFile, "${x} $ENV{HOME} @x@ $<1:y> [[z]] ]=]"},
        {"authMethod", &S::authMethod, "Password"},
        {"privateBuildChannelName", &S::privateBuildChannelName, "crlf\r\nline"},
        {"privateCoreArchive", &S::privateCoreArchive,
            "\303\244\342\234\223 and \360\237\246\205"}, // ä✓ and 🦅
        {"privatePatchArchive", &S::privatePatchArchive, "#include \"x\" // not a comment /* */ ?\?="},
        {"privateMessageFile", &S::privateMessageFile, "privateMessage"},
        {"passwordFile", &S::passwordFile, "\\n is not a newline"},
        {"tokenFile", &S::tokenFile, "authtoken"},
        {"encKey", &S::encKey, "not a key; authMethod is not exactly \"password\""},
        {"discordWebhookURL", &S::discordWebhookURL, "\177\001 control"},
        {"releaseKey", &S::releaseKey, // two keys, the first written with JSON's escaped '/'
            "eLbdDswCi9V4pS78kEtW/AK6xqUuuhe2zl+q2gJUf6s= QRmNA+FgvxjcuIvMZnQyR7oGehCkAZ2oZx0J3vBW6AU="},
    };
}

std::vector<Field> expectedFor(std::string_view settingsCase)
{
    if (settingsCase == "defaults")
        return defaults();
    if (settingsCase == "tricky")
        return tricky();
    return {};
}

TEST(BuiltInSettings, HoldTheSettingsFileByteForByte)
{
    const std::vector<Field> fields = expectedFor(KESTRIN_SETTINGS_CASE);
    ASSERT_EQ(fields.size(), 20u) << "no expectations for case " << KESTRIN_SETTINGS_CASE;

    const config::Settings settings = config::builtIn();
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(settings.*field.member, field.expected);
    }
}

} // namespace
