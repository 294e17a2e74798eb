/*
 * Gives each test a scratch folder with two small builds, fresh keys and matching settings, and
 * the helpers to publish and verify with them. SetUp must run before the helpers, since request()
 * hands its settings and key to every release. publishFolder() runs four releases through
 * request(), and verify() checks a resulting signature against the same settings. The folders lie
 * side by side under one root, so keys and settings files stay outside what is published.
 */
#pragma once

// The fixture of the signing tests: a core build and its patched build, two signing keys made
// at run time in the scratch folder (never in the output folder), and settings whose releaseKey
// holds the first.
#include "check/check.h"
#include "cli/commands.h"
#include "config/schema.h"
#include "release/release.h"

#include "fs/files.h"
#include "signature/keys.h"
#include "signature/statement.h"
#include "release_keys.h"
#include "temp_folder.h"
#include "token/fernet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

namespace signingtest {

namespace fs = std::filesystem;
using namespace publish;
using signature::Kind;

// The streams are declared before the console that writes to them, so they are built first and
// destroyed last. all() puts out before err, whatever the order of writing was.
struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    support::Console console{out, err, false};
    std::string all() const { return out.str() + err.str(); }
};

// A failed ASSERT leaves only this function; the caller goes on with the test marked as failed.
inline void writeFile(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(files::writeAll(path, content));
}

// KESTRIN_SIGNING_KEY for one scope.
struct SigningKeyVariable {
    // The last argument, 1, makes setenv replace a value that is already there.
    explicit SigningKeyVariable(const std::string& value)
    {
        ::setenv("KESTRIN_SIGNING_KEY", value.c_str(), 1);
    }
    ~SigningKeyVariable() { ::unsetenv("KESTRIN_SIGNING_KEY"); }
};

class SigningTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(base / "bin" / "tarrowind", "#!/bin/sh\necho game\n");
        writeFile(base / "data" / "items.txt", "sword\n");
        // `build` starts as a copy of `base` and then gets a second line in items.txt, so the two
        // differ in exactly one file.
        fs::copy(base, build, fs::copy_options::recursive);
        writeFile(build / "data" / "items.txt", "sword\nrope\n");
        key = makeKey("release.pem");
        otherKey = makeKey("other.pem");
        settings = config::defaults();
        settings.urlPath = "http://127.0.0.1:1";
        settings.encKey = fernet::generateKey().value();
        // Only the first key is listed; a signature made with `otherKey` must therefore fail as
        // not signed by the release key.
        settings.releaseKey = publicKeyOf(key);
    }

    // A new signing key in the scratch folder, never in the output folder.
    fs::path makeKey(const std::string& name) const
    {
        const fs::path file = keys / name;
        testsupport::makeReleaseKeyFile(file);
        return file;
    }

    static std::string publicKeyOf(const fs::path& file) { return testsupport::publicTextOf(file); }

    // Leaves `base` unset; callers that make a patch fill it in themselves.
    release::Request request(const std::string& version, const fs::path& from, const fs::path& to) const
    {
        release::Request request;
        request.settings = settings;
        request.version = version;
        request.build = from;
        request.out = to;
        request.signingKey = key;
        return request;
    }

    // Core, patch and the private archives, signed with `key`, and the files check wants.
    void publishFolder(const fs::path& to, const std::string& core, const std::string& patch)
    {
        Captured captured;
        ASSERT_EQ(release::core(request(core, base, to), captured.console), 0) << captured.all();
        auto patched = request(patch, build, to);
        patched.base = base;
        ASSERT_EQ(release::patch(patched, captured.console), 0) << captured.all();
        auto privateCore = request("", build, to);
        privateCore.privateBuild = true;
        ASSERT_EQ(release::core(privateCore, captured.console), 0) << captured.all();
        // The private patch goes the other way: the private core holds `build`, so that is its
        // base and `base` is the new content. Its items.txt goes from two lines back to one.
        auto privatePatch = request("", base, to);
        privatePatch.privateBuild = true;
        privatePatch.base = build;
        ASSERT_EQ(release::patch(privatePatch, captured.console), 0) << captured.all();
        writeFile(to / "passwords", "hunter2\r\n");
        writeFile(to / "message", "hello");
        writeFile(to / "privateMessage", "hello");
    }

    // Whether the signature beside `archive` in `folder` verifies for it, signed as `kind` and `label`.
    std::expected<void, std::string> verify(
        const fs::path& folder, const std::string& archive, Kind kind, const std::string& label) const
    {
        // The expected statement is computed from the archive on disk, so a changed archive fails
        // as well as a wrong kind or label.
        const auto releaseKeys = signature::parseReleaseKeys(settings.releaseKey);
        const auto expected = signature::describeArchive(folder / archive, kind, archive, label);
        if (!releaseKeys || !expected)
            return std::unexpected("cannot read the key or the archive");
        return signature::verify(testsupport::readFile(folder / (archive + ".sig")), *expected, *releaseKeys);
    }

    std::string settingsFile() const
    {
        const fs::path file = root / "settings.json";
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(files::writeAll(file,
            nlohmann::json{{"urlPath", settings.urlPath}, {"encKey", settings.encKey},
                {"releaseKey", settings.releaseKey}}
                .dump()));
        return file.string();
    }

    // Declaration order matters: `root` takes its path from `scratch`, and the folders below are
    // built from `root`.
    testsupport::TempFolder scratch{"signing-test"};
    fs::path root = scratch.path;
    fs::path base = root / "base";
    fs::path build = root / "build";
    fs::path out = root / "out";
    fs::path keys = root / "keys";
    fs::path key;
    fs::path otherKey;
    config::Settings settings;
};

} // namespace signingtest
