/*
 * Generates Ed25519 keys and signs and checks release index text with libgcrypt, passing keys and
 * signatures as text made of a prefix and lowercase hex. A secret key holds the 32-byte scalar d
 * followed by the 32-byte public point q. A signature is r followed by s, 64 bytes, under the same
 * "ed25519:" prefix as a public key, so only its length tells the two apart. Each public entry
 * first calls EnsureCryptoLibrary, and every libgcrypt S-expression is held in a Sexp so that it
 * is released on every exit path, including throws.
 */
#include "release/index_signature.h"

#include <gcrypt.h>

#include <array>
#include <cstring>
#include <optional>

#include "app/crypto_library.h"

namespace veltra {
namespace {

constexpr std::string_view kPublicPrefix = "ed25519:";
constexpr std::string_view kSecretPrefix = "ed25519-secret:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

using Bytes = std::vector<unsigned char>;

// Frees a libgcrypt S-expression when it goes out of scope.
class Sexp {
public:
    Sexp() = default;
    explicit Sexp(gcry_sexp_t s) : s_(s) {}
    ~Sexp() { gcry_sexp_release(s_); }
    // Copying is deleted so that two owners never release the same S-expression.
    Sexp(const Sexp&) = delete;
    Sexp& operator=(const Sexp&) = delete;
    // Gives libgcrypt's build and generate calls the slot to write into; the object takes
    // ownership of the result.
    gcry_sexp_t* Out() { return &s_; }
    gcry_sexp_t Get() const { return s_; }

private:
    gcry_sexp_t s_ = nullptr;
};

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of `prefix` + hex of exactly `size` bytes, or nothing.
std::optional<Bytes> Decode(std::string_view text, std::string_view prefix, std::size_t size) {
    // The total length is checked before any hex is read. For example, a public key must be
    // exactly 8 + 64 = 72 characters after trimming.
    text = Trim(text);
    if (text.size() != prefix.size() + 2 * size || text.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    text.remove_prefix(prefix.size());
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        const int hi = HexDigit(text[2 * i]);
        const int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Both hex cases are accepted here, while Encode writes lowercase.
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return out;
}

std::string Encode(std::string_view prefix, const unsigned char* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(prefix);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first. For example, byte 0xA7 is written as "a7".
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

[[noreturn]] void Fail(const char* what, gcry_error_t err) {
    throw SignatureError(std::string(what) + ": " + gcry_strerror(err));
}

// The raw bytes of the first value of `token` inside `sexp`.
Bytes TokenBytes(gcry_sexp_t sexp, const char* token) {
    Sexp found(gcry_sexp_find_token(sexp, token, 0));
    if (!found.Get()) throw SignatureError(std::string("The key has no '") + token + "'.");
    std::size_t length = 0;
    // Index 1 is the value that follows the token's name in its list.
    const char* data = gcry_sexp_nth_data(found.Get(), 1, &length);
    if (!data) throw SignatureError(std::string("The key's '") + token + "' is empty.");
    return Bytes(data, data + length);
}

// Ed25519 points come as 32 bytes, or with the 0x40 prefix of the compact form.
Bytes Point(Bytes q) {
    // A 33-byte point whose first byte is 0x40 loses that prefix. Any other size than 32 is an
    // error.
    if (q.size() == kKeySize + 1 && q[0] == 0x40) q.erase(q.begin());
    if (q.size() != kKeySize)
        throw SignatureError("The library returned a public key of an unexpected size.");
    return q;
}

// A failure to build any input returns false instead of throwing, so a key that cannot be used
// simply does not match. The signature must hold at least 64 bytes: r is the first 32 and s the
// next 32.
bool VerifyWith(const Bytes& index, const Bytes& signature, const Bytes& publicKey) {
    Sexp key;
    if (gcry_sexp_build(key.Out(), nullptr,
                        "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(publicKey.size()), publicKey.data())) {
        return false;
    }
    Sexp sig;
    if (gcry_sexp_build(sig.Out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))",
                        static_cast<int>(kKeySize), signature.data(), static_cast<int>(kKeySize),
                        signature.data() + kKeySize)) {
        return false;
    }
    Sexp data;
    // The eddsa flag with sha512 makes libgcrypt take the whole message as Ed25519 input, not a
    // digest, matching SignIndex.
    if (gcry_sexp_build(data.Out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(index.size()), index.data())) {
        return false;
    }
    return gcry_pk_verify(sig.Get(), data.Get(), key.Get()) == 0;
}

Bytes AsBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

IndexKeyPair GenerateIndexKey() {
    EnsureCryptoLibrary();
    Sexp params;
    if (const auto err = gcry_sexp_build(params.Out(), nullptr,
                                         "(genkey (ecc (curve Ed25519) (flags eddsa)))")) {
        Fail("Could not describe the key", err);
    }
    Sexp pair;
    if (const auto err = gcry_pk_genkey(pair.Out(), params.Get()))
        Fail("Could not generate a key", err);
    const Bytes q = Point(TokenBytes(pair.Get(), "q"));
    Bytes d = TokenBytes(pair.Get(), "d");
    if (d.size() != kKeySize)
        throw SignatureError("The library returned a secret key of an unexpected size.");
    IndexKeyPair keys;
    // The secret text is d followed by q, the layout SignIndex splits at kKeySize.
    Bytes secret = d;
    secret.insert(secret.end(), q.begin(), q.end());
    keys.secretKey = Encode(kSecretPrefix, secret.data(), secret.size());
    keys.publicKey = Encode(kPublicPrefix, q.data(), q.size());
    // The working copies of d are zeroed before they are freed.
    std::memset(d.data(), 0, d.size());
    std::memset(secret.data(), 0, secret.size());
    return keys;
}

std::string SignIndex(std::string_view index, std::string_view secretKey) {
    EnsureCryptoLibrary();
    const auto secret = Decode(secretKey, kSecretPrefix, 2 * kKeySize);
    if (!secret) throw SignatureError("The secret key is not an index signing key.");
    Sexp key;
    if (const auto err = gcry_sexp_build(
            key.Out(), nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
            static_cast<int>(kKeySize), secret->data() + kKeySize, static_cast<int>(kKeySize),
            secret->data())) {
        Fail("Could not read the secret key", err);
    }
    const Bytes message = AsBytes(index);
    Sexp data;
    if (const auto err = gcry_sexp_build(data.Out(), nullptr,
                                         "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                         static_cast<int>(message.size()), message.data())) {
        Fail("Could not describe the index", err);
    }
    Sexp sig;
    if (const auto err = gcry_pk_sign(sig.Out(), data.Get(), key.Get()))
        Fail("Could not sign the index", err);
    Bytes r = TokenBytes(sig.Get(), "r");
    Bytes s = TokenBytes(sig.Get(), "s");
    if (r.size() != kKeySize || s.size() != kKeySize)
        throw SignatureError("The library returned an odd signature.");
    r.insert(r.end(), s.begin(), s.end());
    // A secret key that does not belong to its stated public key would make signatures no
    // player can check: catch it here, at the team's side.
    const Bytes q(secret->begin() + kKeySize, secret->end());
    // Checks the new signature against the public half stored in the secret key.
    if (!VerifyWith(message, r, q))
        throw SignatureError("The secret key does not match its public key.");
    return Encode(kPublicPrefix, r.data(), r.size());
}

bool IsIndexPublicKey(std::string_view text) {
    // Only the prefix, the length and the hex digits are checked; whether the bytes form a valid
    // curve point is not.
    return Decode(text, kPublicPrefix, kKeySize).has_value();
}

SignatureCheck VerifyIndexSignature(std::string_view index, std::string_view signature,
                                    const std::vector<std::string>& publicKeys) {
    EnsureCryptoLibrary();
    const auto sig = Decode(signature, kPublicPrefix, kSignatureSize);
    if (!sig) return SignatureCheck::Malformed;
    const Bytes message = AsBytes(index);
    // Keys that do not decode are skipped. The first key that verifies gives Valid, and an empty
    // list gives NoMatchingKey.
    for (const auto& text : publicKeys) {
        const auto key = Decode(text, kPublicPrefix, kKeySize);
        if (key && VerifyWith(message, *sig, *key)) return SignatureCheck::Valid;
    }
    return SignatureCheck::NoMatchingKey;
}

}  // namespace veltra
