#pragma once
// Ed25519 signatures over the exact bytes of index.json (libgcrypt).
//
// Texts, each one line:
//   public key  "ed25519:" + 64 hex (32 bytes), the value pinned in `indexPublicKeys`
//   secret key  "ed25519-secret:" + 64 hex (the 32-byte seed) + 64 hex (its public key)
//   signature   "ed25519:" + 128 hex (64 bytes), the content of the asset "index.json.sig"
// Hex is read in either case and written in lower case; surrounding white space is ignored.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

// A key text that is not one of the forms above, or a failure of the library.
class SignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IndexKeyPair {
    std::string secretKey;  // keep private: whoever holds it can sign releases
    std::string publicKey;
};

// A fresh key pair from the library's strong random source.
IndexKeyPair GenerateIndexKey();

// The signature text of `index` (end it with a line break when writing the asset).
std::string SignIndex(std::string_view index, std::string_view secretKey);

// True when `text` is a well-formed public key text.
bool IsIndexPublicKey(std::string_view text);

enum class SignatureCheck {
    Valid,          // made over these bytes by the secret key of one of the keys
    Malformed,      // the signature text is not a signature
    NoMatchingKey,  // well formed, but no key given verifies it: other bytes, or another key
};

// Checks `signature` over `index` against each of `publicKeys` (malformed keys count as not
// matching; Settings refuses them earlier).
SignatureCheck VerifyIndexSignature(std::string_view index, std::string_view signature,
                                    const std::vector<std::string>& publicKeys);

// The release asset holding the signature of "index.json".
inline constexpr std::string_view kIndexSignatureAssetName = "index.json.sig";

}  // namespace veltra
