/*
 * Makes key pairs, writes them to files and reads them back, and signs byte strings or files on
 * disk, all through the signature namespace. makeReleaseKey is the base: makeReleaseKeyFile stores
 * its private key, which publicTextOf and signFile can later read. Failures are mostly recorded
 * with EXPECT_TRUE, which lets the test go on, so the functions still return a value, often an
 * empty string.
 */
#include "release_keys.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testsupport {

ReleaseKey makeReleaseKey()
{
    auto key = signature::generatePrivateKey();
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // key that exists.
    EXPECT_TRUE(key) << key.error();
    const auto publicKey = key ? signature::publicKeyOf(*key) : std::unexpected(key.error());
    EXPECT_TRUE(publicKey) << publicKey.error();
    return {key ? std::move(*key) : signature::PrivateKey{},
        publicKey ? signature::publicKeyText(*publicKey) : std::string()};
}

std::string makeReleaseKeyFile(const std::filesystem::path& file)
{
    std::filesystem::create_directories(file.parent_path());
    ReleaseKey made = makeReleaseKey();
    const auto written = signature::writePrivateKeyFile(file, made.key);
    EXPECT_TRUE(written) << written.error();
    return made.publicText;
}

std::string publicTextOf(const std::filesystem::path& file)
{
    const auto key = signature::readPrivateKeyFile(file);
    const auto publicKey = key ? signature::publicKeyOf(*key) : std::unexpected(key.error());
    return publicKey ? signature::publicKeyText(*publicKey) : std::string();
}

signature::Time now()
{
    // Rounds down: 12:00:05.9 becomes 12:00:05, so the result is not ahead of the clock.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string signBytes(const ReleaseKey& key, signature::Kind kind, const std::string& name,
    const std::string& label, std::string_view bytes, signature::Time signedAt,
    std::optional<signature::Time> expires)
{
    const auto digest = signature::sha256(bytes);
    EXPECT_TRUE(digest) << digest.error();
    const auto file = signature::sign({.kind = kind,
                                          .archive = name,
                                          .label = label,
                                          .size = bytes.size(),
                                          .sha256 = digest.value_or(signature::Digest{}),
                                          .signedAt = signedAt,
                                          .expires = expires},
        key.key);
    EXPECT_TRUE(file) << file.error();
    return file.value_or("");
}

std::string signFile(const std::filesystem::path& keyFile, const std::filesystem::path& file,
    signature::Kind kind, const std::string& name, const std::string& label)
{
    const auto key = signature::readPrivateKeyFile(keyFile);
    auto statement = signature::describeArchive(file, kind, name, label);
    // A failed EXPECT_TRUE does not leave the function, hence the separate return before either
    // result is dereferenced.
    EXPECT_TRUE(key && statement);
    if (!key || !statement)
        return "";
    statement->signedAt = now();
    return signature::sign(*statement, *key).value_or("");
}

} // namespace testsupport
