/*
 * Makes a key of one of two kinds and prints what belongs in the settings: run() the whole encKey,
 * runRelease() only the public half of a signing key whose private half goes to a file. Advice
 * goes to the error stream, and only on a terminal, so redirected output holds nothing but the
 * key.
 */
#include "keygen/keygen.h"

#include "signature/keys.h"
#include "token/fernet.h"

namespace publish::keygen {

int run(support::Console& console)
{
    const auto key = fernet::generateKey();
    if (!key) {
        console.err << "kestrin-publish: " << key.error() << ".\n";
        return support::exitStatus::findings;
    }
    console.out << *key << "\n";
    if (console.terminal)
        console.err
            << "Put it in the settings file as \"encKey\" and keep it for good: token files open only under the key that wrote them.\n";
    return support::exitStatus::sound;
}

int runRelease(const std::filesystem::path& file, support::Console& console)
{
    const auto key = signature::generatePrivateKey();
    // Carries a generation error forward, so one test covers both steps and no file is written
    // unless the public key could be derived.
    const auto publicKey = key ? signature::publicKeyOf(*key) : std::unexpected(key.error());
    if (!publicKey) {
        console.err << "kestrin-publish: " << publicKey.error() << "\n";
        return support::exitStatus::findings;
    }
    if (auto written = signature::writePrivateKeyFile(file, *key); !written) {
        console.err << "kestrin-publish: " << written.error() << "\n";
        return support::exitStatus::findings;
    }
    // Comes after the write, so a failed write prints no public key.
    console.out << signature::publicKeyText(*publicKey) << "\n";
    if (console.terminal && !console.quiet)
        console.err
            << "Put it in the settings file as \"releaseKey\". Keep " << file.string()
            << " private and keep a copy in a safe place: whoever holds it can sign releases that players install, and updaters built with this key refuse releases signed by any other. It never goes into the settings, an archive or the server folder.\n";
    return support::exitStatus::sound;
}

} // namespace publish::keygen
