#include "keygen/keygen.h"

#include "token/fernet.h"

namespace publish::keygen {

int run(support::Console& console)
{
    const std::string key = fernet::generateKey();
    // The generator gives nothing when OpenSSL has no random bytes to offer.
    if (key.empty() || !fernet::parseKey(key)) {
        console.err << "kestrin-publish: OpenSSL could not supply random bytes for a key.\n";
        return support::exitStatus::findings;
    }
    console.out << key << "\n";
    if (console.terminal)
        console.err
            << "Put it in the settings file as \"encKey\" and keep it for good: token files open only under the key that wrote them.\n";
    return support::exitStatus::sound;
}

} // namespace publish::keygen
