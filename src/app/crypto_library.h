#pragma once
// libgcrypt must be initialised once per process before its first use; every user of SHA-256 or
// Ed25519 calls this first (it is cheap after the first call).

namespace veltra {

void EnsureCryptoLibrary();

}  // namespace veltra
