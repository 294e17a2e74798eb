// The one set of rules for a deployment's settings file: what it refuses (naming the file, the
// line and the key), what it accepts byte for byte, the defaults, and what it warns about.
#include "config/schema.h"

#include "fs/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path caseFolder = fs::path(KESTRIN_SOURCE_DIR) / "tests" / "settings" / "cases";

TEST(SettingsFile, RefusesWithTheFileTheLineAndTheKey)
{
    // Each message begins "Kestrin settings file '<path>'" and holds the fragment.
    const std::map<std::string, std::string> refused{
        {"unknown-key.json", ", line 3, column 5: unknown key 'GameTitle'; did you mean 'gameTitle'?"},
        {"number-value.json", ": the value of key 'urlPath' must be a string, not NUMBER."},
        {"null-value.json", ": the value of key 'messageFile' must be a string, not NULL."},
        {"array-value.json", ": the value of key 'coreArchive' must be a string, not ARRAY."},
        {"boolean-value.json", ": the value of key 'authMethod' must be a string, not BOOLEAN."},
        {"object-value.json", ": the value of key 'gameURL' must be a string, not OBJECT."},
        {"unclosed.json", ": not valid JSON: "},
        {"empty.json", ", line 1, column 1: not valid JSON: "},
        {"top-level-array.json", " must hold one JSON object, not ARRAY."},
        {"top-level-string.json", " must hold one JSON object, not STRING."},
        {"short-enc-key.json", ": key 'encKey' is not the URL-safe Base64 form"},
        {"standard-base64-enc-key.json", ": key 'encKey' is not the URL-safe Base64 form"},
        {"non-canonical-enc-key.json", ": key 'encKey' is not the URL-safe Base64 form"},
        {"no-such-file.json", " does not exist or is not a file."},
        {"trailing-comma.json",
            ", line 1, column 27: not valid JSON: a trailing comma before '}'; remove the comma."},
        {"comment.json", ", line 2, column 5: not valid JSON: "},
        {"duplicate-key.json", ", line 4, column 5: key 'gameTitle' appears twice; keep one of them."},
        {"nul-value.json", ", line 2, column 5: the value of key 'gameTitle' holds a NUL character"},
        {"release-key-short.json",
            ", line 1, column 3: key 'releaseKey' is not one public key, or two separated by a space: the key is 43 characters long instead of 44 (the standard Base64 form of 32 bytes). 'kestrin-publish keygen --release FILE' makes a signing key and prints its public key."},
        {"release-key-enc-key.json",
            ", line 3, column 5: key 'releaseKey' is not one public key, or two separated by a space: the key has '-' at character 26: it is standard Base64 (with '+' and '/'), not the URL-safe form of encKey."},
        {"release-key-three.json",
            ", line 3, column 5: key 'releaseKey' is not one public key, or two separated by a space: it holds one key, or two keys separated by one space, with no other spaces."},
    };
    for (const auto& [name, fragment] : refused) {
        const auto result = config::readSettingsFile(caseFolder / name);
        ASSERT_FALSE(result) << name;
        EXPECT_TRUE(
            result.error().starts_with("Kestrin settings file '" + (caseFolder / name).string() + "'"))
            << result.error();
        EXPECT_NE(result.error().find(fragment), std::string::npos) << result.error();
    }
    const auto folder = config::readSettingsFile(caseFolder);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("is not a file"), std::string::npos) << folder.error();
}

TEST(SettingsFile, UnknownKeyNamesTheSettingItMostLikelyMeant)
{
    // A key and what the error says after the key's position.
    const std::map<std::string, std::string> keys{
        {"gameTitel", "unknown key 'gameTitel'; did you mean 'gameTitle'?"},
        {"GAMETITLE", "unknown key 'GAMETITLE'; did you mean 'gameTitle'?"},
        {"gameTitl", "unknown key 'gameTitl'; did you mean 'gameTitle'?"},
        {"passwordsFile", "unknown key 'passwordsFile'; did you mean 'passwordFile'?"},
        {"coreArchives", "unknown key 'coreArchives'; did you mean 'coreArchive'?"},
        {"urlpaht", "unknown key 'urlpaht'; did you mean 'urlPath'?"},
        {"privatBuildChanelNmae",
            "unknown key 'privatBuildChanelNmae'; did you mean 'privateBuildChannelName'?"},
        // Too far from every name to guess.
        {"title", "unknown key 'title'."},
        {"url", "unknown key 'url'."},
        {"gmeTtl", "unknown key 'gmeTtl'."},
        {"", "unknown key ''."},
    };
    for (const auto& [key, text] : keys) {
        const auto result = config::parseSettingsFile("{\"" + key + "\": \"x\"}", "s.json");
        ASSERT_FALSE(result) << key;
        EXPECT_EQ(result.error(), "Kestrin settings file 's.json', line 1, column 2: " + text);
    }
}

TEST(SettingsFile, TrailingCommaIsNamedWhereTheCommaStands)
{
    // A text and where its error is reported and what it says.
    const std::map<std::string, std::string> refused{
        {R"({ "gameTitle": "T", })",
            "line 1, column 19: not valid JSON: a trailing comma before '}'; remove the comma."},
        {"{\n    \"gameTitle\": \"T\",\r\n\t\n}\n",
            "line 2, column 21: not valid JSON: a trailing comma before '}'; remove the comma."},
        {R"({ "gameTitle": ["T",] })",
            "line 1, column 20: not valid JSON: a trailing comma before ']'; remove the comma."},
        // Not trailing commas: the error stays where the reader stopped, in its words.
        {R"({ "gameTitle": })", "line 1, column 16: not valid JSON: syntax error while parsing value"},
        {R"({ "gameTitle": "T",, })",
            "line 1, column 20: not valid JSON: syntax error while parsing object key"},
    };
    for (const auto& [text, error] : refused) {
        const auto result = config::parseSettingsFile(text, "s.json");
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().starts_with("Kestrin settings file 's.json', " + error)) << result.error();
    }
    // A comma and a brace inside a value are the value's.
    const auto inside = config::parseSettingsFile(R"({ "gameTitle": "T, }" })", "s.json");
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(inside->gameTitle, "T, }");
}

TEST(SettingsFile, AcceptsEveryValueByteForByte)
{
    for (const std::string name : {"empty-object.json", "channel-open-to-all.json",
             "capitalised-password.json", "release-key-two.json"})
        EXPECT_TRUE(config::readSettingsFile(caseFolder / name)) << name;
    EXPECT_TRUE(config::readSettingsFile(fs::path(KESTRIN_SOURCE_DIR) / "deploy" / "demo.json"));

    const auto tricky = config::readSettingsFile(caseFolder / "tricky.json");
    ASSERT_TRUE(tricky) << tricky.error();
    EXPECT_EQ(tricky->gameTitle, "T\303\244rrow\303\257nd \342\234\223");
    EXPECT_EQ(tricky->versionFile, " ");
    EXPECT_EQ(tricky->privateBuildChannelName, "crlf\r\nline");
    EXPECT_EQ(tricky->privateCoreArchive, "\303\244\342\234\223 and \360\237\246\205");
    EXPECT_EQ(tricky->tokenFile, "authtoken"); // absent: the default
}

TEST(SettingsFile, AbsentKeysTakeTheSchemasDefaults)
{
    const auto empty = config::parseSettingsFile("{}", "empty.json");
    ASSERT_TRUE(empty);
    for (const config::Setting& setting : config::schema()) {
        EXPECT_EQ((*empty).*setting.field, setting.fallback) << setting.name;
        EXPECT_EQ(config::defaults().*setting.field, setting.fallback) << setting.name;
    }
    EXPECT_EQ(config::schema().size(), 20u);
}

TEST(SettingsFile, RequiredSettingsFollowTheChannelMode)
{
    // Which settings an empty value leaves missing, by authMethod.
    const std::map<std::string, std::vector<std::string_view>> cases{
        {"", {"gameTitle", "urlPath"}},
        {"none", {"gameTitle", "urlPath", "privateBuildChannelName"}},
        {"password", {"gameTitle", "urlPath", "privateBuildChannelName", "tokenFile", "encKey"}},
        {"Password", {"gameTitle", "urlPath", "privateBuildChannelName"}},
    };
    for (const auto& [method, missing] : cases) {
        config::Settings settings = config::defaults();
        settings.authMethod = method;
        settings.gameTitle.clear();
        settings.privateBuildChannelName.clear();
        settings.tokenFile.clear();
        EXPECT_EQ(config::missingSettings(settings), missing) << '"' << method << '"';
    }
}

TEST(SettingsFile, WarnsAboutWhatBuildsButCannotWork)
{
    const auto good = [] {
        config::Settings settings = config::defaults();
        settings.urlPath = "https://example.com/game";
        settings.encKey = "GVwNrtx9qUKvLHs72JWXflIPK-4yV9haCQWvZO6zFUs=";
        settings.releaseKey = "zz+7yS5nRyTFMqWTZUeSivfLWGVVeia1SPwoYFaE92A=";
        return settings;
    };
    EXPECT_TRUE(config::settingsWarnings(good()).empty());
    const auto texts = [](const config::Settings& settings) {
        std::vector<std::string> lines;
        for (const config::SettingsWarning& warning : config::settingsWarnings(settings))
            lines.push_back(warning.code + " " + warning.setting + ": " + warning.text);
        return lines;
    };

    struct Case {
        const char* what;
        void (*change)(config::Settings&);
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases{
        {"a minimal file", [](config::Settings& s) { s.encKey.clear(); },
            {"settings-empty encKey: setting 'encKey' is empty, which authMethod \"password\" requires: the "
             "program will only "
             "report "
             "that its configuration is incomplete."}},
        {"authMethod in capitals", [](config::Settings& s) { s.authMethod = "Password"; },
            {"settings-auth-method authMethod: setting 'authMethod' is \"Password\", neither \"\", \"none\" "
             "nor \"password\": the channel "
             "menu "
             "will never enable an entry."}},
        {"no scheme", [](config::Settings& s) { s.urlPath = "example.com/game"; },
            {"settings-url-scheme urlPath: setting 'urlPath' is \"example.com/game\", not an http:// or "
             "https:// address: the program "
             "fetches nothing from it."}},
        {"ftp", [](config::Settings& s) { s.urlPath = "ftp://example.com"; },
            {"settings-url-scheme urlPath: setting 'urlPath' is \"ftp://example.com\", not an http:// or "
             "https:// address: the program "
             "fetches nothing from it."}},
        {"trailing slash", [](config::Settings& s) { s.urlPath = "HTTP://example.com/"; },
            {"settings-url-slash urlPath: setting 'urlPath' ends with \"/\": every file is fetched from "
             "\"HTTP://example.com//name\", "
             "with "
             "two slashes."}},
        {"releases not signed", [](config::Settings& s) { s.releaseKey.clear(); },
            {"settings-unsigned releaseKey: setting 'releaseKey' is empty: releases are not signed, and the program installs any archive the server offers. 'kestrin-publish keygen --release FILE' makes a signing key and prints the key to put here."}},
        {"channel off",
            [](config::Settings& s) {
                s.authMethod.clear();
                s.encKey.clear();
                s.tokenFile.clear();
            },
            {}},
        {"private core named like the core",
            [](config::Settings& s) { s.privateCoreArchive = s.coreArchive; },
            {"settings-same-name privateCoreArchive: setting 'privateCoreArchive' names the same file as "
             "'coreArchive' (\"core-lnx.zip\"): the private archive is taken for the core archive and "
             "unpacked into the game folder, not the channel folder."}},
        {"private patch named like the patch",
            [](config::Settings& s) { s.privatePatchArchive = s.patchArchive; },
            {"settings-same-name privatePatchArchive: setting 'privatePatchArchive' names the same file as "
             "'patchArchive' (\"patch.zip\"): the private archive is taken for the patch archive and "
             "unpacked into the game folder, not the channel folder."}},
        {"patch named like the core", [](config::Settings& s) { s.patchArchive = s.coreArchive; },
            {"settings-same-name patchArchive: setting 'patchArchive' names the same file as 'coreArchive' "
             "(\"core-lnx.zip\"): the patch archive is taken for the core archive."}},
        {"the private patch named like the private core",
            [](config::Settings& s) { s.privatePatchArchive = s.privateCoreArchive; },
            {"settings-same-name privatePatchArchive: setting 'privatePatchArchive' names the same file as "
             "'privateCoreArchive' (\"private-core-lnx.zip\"): the private patch installs the private core "
             "again."}},
        {"three of one name, the version file first",
            [](config::Settings& s) {
                s.versionFile = "game.zip";
                s.coreArchive = "game.zip";
                s.privatePatchArchive = "game.zip";
            },
            {"settings-same-name coreArchive: setting 'coreArchive' names the same file as 'versionFile' "
             "(\"game.zip\"): the archive is downloaded over the game folder's version file.",
                "settings-same-name privatePatchArchive: setting 'privatePatchArchive' names the same file "
                "as 'versionFile' (\"game.zip\"): the archive is downloaded over the game folder's version "
                "file."}},
        // The channel's archives are never fetched while the channel is off.
        {"channel off, private core named like the core",
            [](config::Settings& s) {
                s.authMethod.clear();
                s.privateCoreArchive = s.coreArchive;
            },
            {}},
        // Names differ by their bytes: letter case and blanks count.
        {"names that differ only in case", [](config::Settings& s) { s.privateCoreArchive = "Core-lnx.zip"; },
            {}},
    };
    for (const Case& each : cases) {
        config::Settings settings = good();
        each.change(settings);
        EXPECT_EQ(texts(settings), each.warnings) << each.what;
    }
}

TEST(SettingsFile, OnlyUnsignedReleasesAreAWarningAboutSafety)
{
    // Defaults without urlPath, encKey or releaseKey: warnings that break the program, and the
    // one about safety, which kestrin-publish leaves to the build.
    config::Settings settings = config::defaults();
    std::map<std::string, bool> advisory;
    for (const config::SettingsWarning& warning : config::settingsWarnings(settings))
        advisory[warning.code + " " + warning.setting] = warning.advisory;
    EXPECT_EQ(advisory,
        (std::map<std::string, bool>{{"settings-empty encKey", false}, {"settings-empty urlPath", false},
            {"settings-unsigned releaseKey", true}}));
}

} // namespace
