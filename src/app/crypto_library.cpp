#include "app/crypto_library.h"

#include <gcrypt.h>

#include <mutex>
#include <stdexcept>

namespace veltra {

void EnsureCryptoLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;  // a host program did it
        if (!gcry_check_version(GCRYPT_VERSION)) {
            throw std::runtime_error("The libgcrypt library is older than the one built against.");
        }
        // Keys live briefly in ordinary memory; a locked pool would need privileges players lack.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

}  // namespace veltra
