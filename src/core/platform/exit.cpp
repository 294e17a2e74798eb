#include "platform/exit.h"

#include <openssl/crypto.h>

namespace platform {

void leaveOpenSslToExit()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace platform
