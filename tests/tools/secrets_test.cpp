// kestrin-publish never packs a secret: the signing key under any name, link or hard link, any
// private key (known by its first bytes), the output folder's files reached from the build,
// names in any letter case and the updater's temporary version name are refused before anything
// is written, in the build and in the output folder; check finds a private key or the temporary
// name in archives made by other tools. Keys are made at run time.
#include "cli/commands.h"

#include "fs/files.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "token/fernet.h"
#include "zip/zip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace publish;

struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    support::Console console{out, err, false};
    std::string all() const { return out.str() + err.str(); }
};

void writeFile(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(files::writeAll(path, content));
}

// An environment variable for one scope.
struct ScopedVariable {
    std::string name;
    ScopedVariable(std::string variable, const std::string& value) : name(std::move(variable))
    {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedVariable() { ::unsetenv(name.c_str()); }
};

// Every entry below `root` by its own path: a file with its content, a link with its target.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        entries[name] = entry.is_symlink() ? "link:" + fs::read_symlink(entry.path()).string()
            : entry.is_directory()         ? "folder"
                                           : "file:" + testsupport::readFile(entry.path());
    }
    return entries;
}

// A private key block of another kind: only the first bytes of a file are judged, so its opening
// line stands for the key.
std::string fakeBlock(const std::string& label)
{
    return "-----BEGIN " + label + "-----\nnot a key, only its opening line\n-----END " + label + "-----\n";
}

// The example public key of RFC 8410, as `openssl pkey -pubout` writes one.
const std::string publicKeyPem = "-----BEGIN PUBLIC KEY-----\n"
                                 "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                                 "-----END PUBLIC KEY-----\n";

// A text that speaks of private keys after its first line, without holding one.
const std::string keyNotes = "How we sign releases\n"
                             "The PRIVATE KEY stays on the build machine.\n"
                             "A key file opens with -----BEGIN PRIVATE KEY----- on a line of its own.\n";

class SecretsTest : public ::testing::Test {
protected:
    enum class Kind { Core, Patch, PrivateCore, PrivatePatch };

    void SetUp() override
    {
        writeFile(base / "bin" / "tarrowind", "#!/bin/sh\necho game\n");
        writeFile(base / "data" / "items.txt", "sword\n");
        writeFile(base / "version", "1\n");
        fs::copy(base, build, fs::copy_options::recursive);
        writeFile(build / "data" / "items.txt", "sword\nrope\n");
        // The access list, where it belongs.
        writeFile(out / "passwords", "hunter2\r\n");

        fs::create_directories(keys);
        Captured made;
        ASSERT_EQ(cli::run(std::vector<std::string>{"keygen", "--release", key.string()}, made.console), 0)
            << made.all();
        std::string releaseKey = made.out.str();
        releaseKey.pop_back();
        writeFile(settings,
            nlohmann::json{{"urlPath", "http://127.0.0.1:1"}, {"encKey", fernet::generateKey().value()},
                {"authMethod", "password"}, {"releaseKey", releaseKey}}
                .dump());
        fs::create_directories(root / "tmp");
    }

    // One release as a studio runs it: core 2, patch 1.5 over the base, or the private pair;
    // `signing` in place of "--signing-key KEY".
    int publish(Kind kind, Captured& captured, std::optional<std::vector<std::string>> signing = {}) const
    {
        std::vector<std::string> arguments;
        switch (kind) {
        case Kind::Core:
            arguments = {"core", "--version", "2"};
            break;
        case Kind::Patch:
            arguments = {"patch", "--version", "1.5", "--base", base.string()};
            break;
        case Kind::PrivateCore:
            arguments = {"core", "--private"};
            break;
        case Kind::PrivatePatch:
            arguments = {"patch", "--private", "--base", base.string()};
            break;
        }
        const auto options = signing.value_or(std::vector<std::string>{"--signing-key", key.string()});
        arguments.insert(arguments.end(), {"--settings", settings.string()});
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {build.string(), out.string()});
        return cli::run(arguments, captured.console);
    }

    nlohmann::json check() const
    {
        Captured captured;
        cli::run(std::vector<std::string>{"check", "--json", "--settings", settings.string(), out.string()},
            captured.console);
        return nlohmann::json::parse(captured.out.str());
    }

    testsupport::TempFolder scratch{"secrets-test"};
    fs::path root = scratch.path;
    fs::path base = root / "builds" / "1";
    fs::path build = root / "builds" / "2";
    fs::path out = root / "release";
    fs::path keys = root / "keys";
    fs::path key = keys / "release.pem";
    fs::path settings = root / "settings.json";
    ScopedVariable temporary{"TMPDIR", (root / "tmp").string()};
};

TEST_F(SecretsTest, EachWayASecretReachesTheFoldersIsRefusedAndNothingIsWritten)
{
    using Place = std::function<void()>;
    const auto copyKey = [this](fs::path to) {
        return [this, to] {
            fs::create_directories(to.parent_path());
            fs::copy_file(key, to);
        };
    };
    const auto linkTo = [](fs::path target, fs::path link) {
        return [=] {
            fs::create_directories(link.parent_path());
            fs::create_symlink(target, link);
        };
    };
    const auto hardLink = [](fs::path target, fs::path link) {
        return [=] {
            fs::create_directories(link.parent_path());
            fs::create_hard_link(target, link);
        };
    };
    const auto write = [](fs::path file, std::string content) { return [=] { writeFile(file, content); }; };
    const std::string realKey = fs::canonical(key).string();
    const std::string realList = fs::canonical(out / "passwords").string();
    const std::string privateKey
        = " holds a private key (a line of its first bytes opens a private key block)";
    const std::string named = " is named like ";

    struct Case {
        std::string what;
        Place place;
        std::string said; // the refusal's words, which name the file
        std::optional<std::vector<std::string>> signing = {};
        std::optional<std::string> variable = {}; // KESTRIN_SIGNING_KEY
    };
    const std::vector<Case> cases{
        // The key file named on the command line.
        {"the key kept in the build folder", copyKey(build / "release.pem"),
            "the signing key " + (build / "release.pem").string() + " lies inside the build folder",
            std::vector<std::string>{"--signing-key", (build / "release.pem").string()}},
        {"the key kept in the build folder, named by the environment", copyKey(build / "release.pem"),
            "the signing key " + (build / "release.pem").string() + " lies inside the build folder",
            std::vector<std::string>{}, (build / "release.pem").string()},
        {"the key named through a link to the build folder",
            [&] {
                copyKey(build / "release.pem")();
                fs::create_directory_symlink(build, root / "alias");
            },
            "the signing key " + (root / "alias" / "release.pem").string() + " lies inside the build folder",
            std::vector<std::string>{"--signing-key", (root / "alias" / "release.pem").string()}},
        {"the key kept in the output folder", copyKey(out / "release.pem"),
            "the signing key " + (out / "release.pem").string() + " lies inside the output folder",
            std::vector<std::string>{"--signing-key", (out / "release.pem").string()}},
        // The key, reached from the build.
        {"a copy under another name", copyKey(build / "data" / "config.dat"),
            (build / "data" / "config.dat").string() + privateKey + ": every player would get it"},
        {"a hidden copy", copyKey(build / ".release.pem"), (build / ".release.pem").string() + privateKey},
        {"a hidden copy deeper down", copyKey(build / "bin" / ".cache" / "k"),
            (build / "bin" / ".cache" / "k").string() + privateKey},
        {"a link to the key", linkTo(key, build / "bin" / "key"),
            (build / "bin" / "key").string() + " is a link to " + realKey + ", which is the signing key "
                + key.string()},
        {"a hard link to the key", hardLink(key, build / "data" / "saved.dat"),
            (build / "data" / "saved.dat").string() + " is a hard link to the signing key " + key.string()},
        // The key, in the output folder, which is uploaded whole.
        {"a copy in the output folder", copyKey(out / "release.pem"),
            (out / "release.pem").string() + privateKey + ": the output folder is uploaded whole"},
        {"a link in the output folder", linkTo(key, out / "current.pem"),
            (out / "current.pem").string() + " is a link to " + realKey + ", which is the signing key"},
        {"a hard link in the output folder", hardLink(key, out / "backup"),
            (out / "backup").string() + " is a hard link to the signing key"},
        // Other private keys, by their first bytes.
        {"a PKCS#1 key", write(build / "data" / "rsa.txt", fakeBlock("RSA PRIVATE KEY")),
            (build / "data" / "rsa.txt").string() + privateKey},
        {"an EC key after blank lines",
            write(build / "data" / "ec", "\n\n  \t" + fakeBlock("EC PRIVATE KEY")),
            (build / "data" / "ec").string() + privateKey},
        {"an encrypted key with CR LF lines",
            write(build / "data" / "sealed.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nMIIF\r\n"),
            (build / "data" / "sealed.key").string() + privateKey},
        {"an OpenSSH key", write(build / "home" / "id_ed25519", fakeBlock("OPENSSH PRIVATE KEY")),
            (build / "home" / "id_ed25519").string() + privateKey},
        {"a key exported with its attributes",
            write(build / "data" / "bundle.pem",
                "Bag Attributes\n    localKeyID: 01 02 03\nKey Attributes: <No Attributes>\n"
                    + fakeBlock("PRIVATE KEY")),
            (build / "data" / "bundle.pem").string() + privateKey},
        {"an OpenSSH key in the output folder", write(out / "id_ed25519", fakeBlock("OPENSSH PRIVATE KEY")),
            (out / "id_ed25519").string() + privateKey},
        // The server's and the players' files, by name in any letter case or by what a link names.
        {"the access list in another letter case", write(build / "Passwords", "hunter2\r\n"),
            (build / "Passwords").string() + named + "the access list"},
        {"the token file in capitals", write(build / "data" / "AUTHTOKEN", "gAAAAAB"),
            (build / "data" / "AUTHTOKEN").string() + named + "the token file"},
        {"an archive name in capitals", write(build / "CORE-LNX.ZIP", "PK"),
            (build / "CORE-LNX.ZIP").string() + named + "an archive of the release"},
        {"a signature in capitals", write(build / "old" / "core.SIG", "kestrin"),
            (build / "old" / "core.SIG").string() + named + "a signature file"},
        {"a link to the output folder's list", linkTo(out / "passwords", build / "data" / "list.txt"),
            (build / "data" / "list.txt").string() + " is a link to " + realList
                + ", which lies in the output folder (" + (out / "passwords").string() + ")"},
        {"a hard link to the output folder's list", hardLink(out / "passwords", build / "data" / "list.txt"),
            (build / "data" / "list.txt").string() + " is the same file as " + (out / "passwords").string()},
        {"the output folder's list, a link to a file of the build",
            [&] {
                writeFile(build / "data" / "team.txt", "hunter2\r\n");
                fs::remove(out / "passwords");
                linkTo(build / "data" / "team.txt", out / "passwords")();
            },
            (build / "data" / "team.txt").string() + " is the file that " + (out / "passwords").string()
                + " of the output folder links to"},
        {"a link to a file named like the access list elsewhere",
            [&] {
                writeFile(root / "server-copy" / "passwords", "hunter2\r\n");
                linkTo(root / "server-copy" / "passwords", build / "data" / "notes.txt")();
            },
            (build / "data" / "notes.txt").string() + " is a link to "
                + (root / "server-copy" / "passwords").string() + ", which is named like the access list"},
        {"the updater's temporary version name", write(build / ".version.kestrin-partial", "2\n"),
            (build / ".version.kestrin-partial").string() + named
                + "the file under which the updater writes the version file"},
        {"the temporary version name in another case, deeper down",
            write(build / "data" / ".VERSION.Kestrin-Partial", "2\n"),
            (build / "data" / ".VERSION.Kestrin-Partial").string() + named
                + "the file under which the updater writes the version file"},
    };

    const fs::path pristineBuild = root / "pristine" / "build";
    const fs::path pristineOut = root / "pristine" / "out";
    fs::create_directories(root / "pristine");
    fs::copy(build, pristineBuild, fs::copy_options::recursive);
    fs::copy(out, pristineOut, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& folder : {build, out, root / "alias", root / "server-copy"})
            fs::remove_all(folder);
        fs::copy(pristineBuild, build, fs::copy_options::recursive);
        fs::copy(pristineOut, out, fs::copy_options::recursive);
        c.place();
        std::optional<ScopedVariable> variable;
        if (c.variable)
            variable.emplace("KESTRIN_SIGNING_KEY", *c.variable);
        const auto before = snapshot(root);
        for (const Kind kind : {Kind::Core, Kind::Patch, Kind::PrivateCore, Kind::PrivatePatch}) {
            SCOPED_TRACE(static_cast<int>(kind));
            Captured captured;
            EXPECT_EQ(publish(kind, captured, c.signing), 2) << captured.all();
            EXPECT_NE(captured.err.str().find(c.said), std::string::npos) << captured.all();
            EXPECT_NE(captured.err.str().find("fix: "), std::string::npos) << captured.all();
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

TEST_F(SecretsTest, LookAlikesArePublished)
{
    writeFile(build / "keys" / "public.pem", publicKeyPem);
    writeFile(build / "keys" / "authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIC8b player@host\n");
    writeFile(build / "docs" / "signing.txt", keyNotes);
    // Far more than the first bytes that are judged.
    std::string big;
    while (big.size() < (3 << 20))
        big += "line " + std::to_string(big.size()) + " of the world, no PRIVATE KEY here\n";
    writeFile(build / "data" / "world.bin", big);
    for (const char* name : {".version", "version.kestrin-partial", "data/.version.kestrin-partial.txt"})
        writeFile(build / name, "the game's");
    writeFile(root / "assets" / "shared.txt", "shared\n");
    fs::create_symlink(root / "assets" / "shared.txt", build / "data" / "shared.txt");
    writeFile(out / "notes" / "signing.txt", keyNotes);

    // The patch first, so that the core's version 2 is above the one it publishes.
    for (const Kind kind : {Kind::Patch, Kind::Core, Kind::PrivateCore, Kind::PrivatePatch}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Captured captured;
        EXPECT_EQ(publish(kind, captured), 0) << captured.all();
    }
    const auto names = zip::memberNames(out / "core-lnx.zip");
    ASSERT_TRUE(names) << names.error().detail;
    for (const char* name : {"keys/public.pem", "keys/authorized_keys", "docs/signing.txt", "data/world.bin",
             "data/shared.txt", "version.kestrin-partial"})
        EXPECT_NE(std::ranges::find(*names, name), names->end()) << name;
}

TEST_F(SecretsTest, CheckFindsAPrivateKeyOrTheTemporaryNameInAnArchiveMadeByAnotherTool)
{
    Captured captured;
    ASSERT_EQ(publish(Kind::Core, captured), 0) << captured.all();
    using testsupport::zipFile;
    // Made by another tool: the key under a game file's name, deflated, and look-alikes.
    writeFile(out / "core-lnx.zip",
        testsupport::makeZip({zipFile("bin/tarrowind", "elf"),
            zipFile("data/config.dat", fakeBlock("OPENSSH PRIVATE KEY"), testsupport::ZipMethod::Deflate),
            zipFile("keys/public.pem", publicKeyPem), zipFile("docs/signing.txt", keyNotes),
            zipFile(".version.kestrin-partial", "2\n"), zipFile("version", "2\n")}));

    const nlohmann::json report = check();
    std::vector<nlohmann::json> found;
    for (const auto& finding : report["findings"])
        if (finding["where"] == "core-lnx.zip")
            found.push_back(finding);
    const auto with = [&](const std::string& code) {
        std::vector<std::string> what;
        for (const auto& finding : found)
            if (finding["code"] == code)
                what.push_back(finding["what"]);
        return what;
    };
    const auto privateKeys = with("archive-private-key");
    ASSERT_EQ(privateKeys.size(), 1u) << report.dump(1);
    EXPECT_NE(privateKeys[0].find("data/config.dat"), std::string::npos) << privateKeys[0];
    const auto partial = with("archive-temporary-name");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_NE(partial[0].find("every player's update fails"), std::string::npos) << partial[0];
    // Installed as the updater installs it, the version file last under that very name: the
    // install fails.
    EXPECT_EQ(with("archive-extract").size(), 1u);
}

} // namespace
