/*
 * Checks index signing and verification, where public keys and signatures are text with an
 * "ed25519:" prefix followed by hex, and secret keys carry "ed25519-secret:" followed by the seed
 * and the public key. Fixed vectors pin the exact output, and fresh keys must round-trip. Altered
 * bytes or a wrong key give NoMatchingKey, while text that cannot be read at all gives Malformed.
 */
#include "release/index_signature.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace veltra {
namespace {

// A fixed case: the seed and public key as hex, the message bytes, and the expected signature as
// hex.
struct Rfc8032Case {
    const char* seed;
    const char* publicKey;
    std::string message;
    const char* signature;
};

// The published Ed25519 test vectors: a signature made here must be byte for byte theirs.
const std::vector<Rfc8032Case> kVectors = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(IndexSignature, MatchesThePublishedVectors) {
    for (const auto& v : kVectors) {
        // A secret key's text is the prefix, then the seed, then the public key.
        const std::string secret = std::string("ed25519-secret:") + v.seed + v.publicKey;
        const std::string pub = std::string("ed25519:") + v.publicKey;
        EXPECT_EQ(SignIndex(v.message, secret), std::string("ed25519:") + v.signature);
        EXPECT_EQ(VerifyIndexSignature(v.message, std::string("ed25519:") + v.signature, {pub}),
                  SignatureCheck::Valid);
    }
}

TEST(IndexSignature, FreshKeysSignAndOnlyTheirOwnBytesVerify) {
    const std::string index =
        R"({"version": 3, "files": [{"name": "gamehost.exe", "hash": "0011223344556677"}]})";
    std::set<std::string> seen;
    // Forty rounds, each key valid and different from every earlier one.
    for (int i = 0; i < 40; ++i) {
        const IndexKeyPair keys = GenerateIndexKey();
        ASSERT_TRUE(IsIndexPublicKey(keys.publicKey)) << keys.publicKey;
        EXPECT_TRUE(seen.insert(keys.publicKey).second) << "keys repeat";
        const std::string sig = SignIndex(index, keys.secretKey);
        EXPECT_EQ(VerifyIndexSignature(index, sig, {keys.publicKey}), SignatureCheck::Valid);
        // A line break after the signature, as the asset is written, is fine.
        EXPECT_EQ(VerifyIndexSignature(index, sig + "\n", {keys.publicKey}), SignatureCheck::Valid);
    }
    const IndexKeyPair keys = GenerateIndexKey();
    const IndexKeyPair other = GenerateIndexKey();
    const std::string sig = SignIndex(index, keys.secretKey);
    // One byte changed at the start, the middle, the end; one byte added.
    for (const std::size_t at : {std::size_t{0}, index.size() / 2, index.size() - 1}) {
        std::string tampered = index;
        // XOR with 1 flips the lowest bit of one byte.
        tampered[at] = static_cast<char>(tampered[at] ^ 1);
        EXPECT_EQ(VerifyIndexSignature(tampered, sig, {keys.publicKey}),
                  SignatureCheck::NoMatchingKey)
            << at;
    }
    EXPECT_EQ(VerifyIndexSignature(index + " ", sig, {keys.publicKey}),
              SignatureCheck::NoMatchingKey);
    // Another key; then that key among several pinned ones, where the right one still verifies.
    EXPECT_EQ(VerifyIndexSignature(index, sig, {other.publicKey}), SignatureCheck::NoMatchingKey);
    EXPECT_EQ(VerifyIndexSignature(index, sig, {other.publicKey, keys.publicKey}),
              SignatureCheck::Valid);
    // An empty list of pinned keys never verifies.
    EXPECT_EQ(VerifyIndexSignature(index, sig, {}), SignatureCheck::NoMatchingKey);
    // A flipped bit in the signature itself.
    std::string badSig = sig;
    // Position 20 lies in the hex after the prefix. Swapping in another hex digit keeps the text
    // well formed, so the result is NoMatchingKey rather than Malformed.
    badSig[20] = badSig[20] == '0' ? '1' : '0';
    EXPECT_EQ(VerifyIndexSignature(index, badSig, {keys.publicKey}), SignatureCheck::NoMatchingKey);
}

TEST(IndexSignature, MalformedTextsAreToldApart) {
    const IndexKeyPair keys = GenerateIndexKey();
    const std::string sig = SignIndex("x", keys.secretKey);
    // These are: empty text, the prefix alone, two characters short, two extra, non-hex digits,
    // the wrong scheme name (substr(8) removes "ed25519:"), and binary bytes.
    for (const std::string& text :
         {std::string(), std::string("ed25519:"), sig.substr(0, sig.size() - 2), sig + "00",
          "ed25519:" + std::string(128, 'g'), "rsa:" + sig.substr(8), std::string("\x00\x01", 2)}) {
        EXPECT_EQ(VerifyIndexSignature("x", text, {keys.publicKey}), SignatureCheck::Malformed)
            << text;
    }
    // Keys cannot stand in for each other: a secret key is not a public key, and a public key
    // cannot sign.
    EXPECT_FALSE(IsIndexPublicKey(keys.secretKey));
    EXPECT_THROW(SignIndex("x", keys.publicKey), SignatureError);
    for (const std::string& text : {std::string(), sig, keys.publicKey.substr(1),
                                    keys.publicKey + "0", "ed25519:" + std::string(64, 'z')}) {
        EXPECT_FALSE(IsIndexPublicKey(text)) << text;
        EXPECT_THROW(SignIndex("x", text), SignatureError) << text;
    }
    // A secret key whose two halves do not belong together is refused rather than used.
    const IndexKeyPair other = GenerateIndexKey();
    // The first 15 + 64 characters are "ed25519-secret:" and one key's seed. The other key's
    // public hex follows, with substr(8) removing its prefix.
    const std::string mixed = keys.secretKey.substr(0, 15 + 64) + other.publicKey.substr(8);
    EXPECT_THROW(SignIndex("x", mixed), SignatureError);
}

}  // namespace
}  // namespace veltra
