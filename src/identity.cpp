// SPDX-License-Identifier: MIT
// identity: Ed25519 through OpenSSL's EVP interface (raw private and public keys, one-shot
// EVP_DigestSign without a digest, as Ed25519 hashes inside), and the pairing identifier.
#include "identity.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace
{

// Turns a seed into a usable identity in one pass: the private key object comes first, the public
// key is read back from it, and the pairing identifier is hashed from that public key. A failure
// at any step gives up the half-made object, so callers only receive a complete one. Signing later
// needs just the key object.
constexpr size_t uuid_bytes = 16;

} // namespace

std::optional<pairing_id_text> identity_pairing_id(std::span<const uint8_t, 32> public_key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(public_key.data(), public_key.size(), digest, &digest_length, EVP_sha512(), nullptr) != 1)
        return std::nullopt;
    uint8_t u[uuid_bytes];
    std::copy_n(digest, uuid_bytes, u);
    // The low four bits of the hash stay: 0xA7 becomes 0x87, so the third group of the text starts
    // with 8.
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x80); // version 8: made by its own rule
    // Only the top two bits are forced, to 10: 0xC5 becomes 0x85, and the fourth group starts with
    // 8, 9, a or b.
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80); // the variant of RFC 9562
    pairing_id_text text{};
    std::snprintf(text.data(), text.size(),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                  u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

std::optional<identity> identity::from_seed(std::span<const uint8_t> seed)
{
    if (seed.size() != seed_bytes) return std::nullopt;
    identity made;
    made.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!made.key_) return std::nullopt;
    // Goes in as the room available and comes back as the bytes written, hence the second check
    // below.
    size_t length = made.public_key_.size();
    if (EVP_PKEY_get_raw_public_key(made.key_.get(), made.public_key_.data(), &length) != 1 ||
        length != public_key_bytes)
        return std::nullopt;
    std::optional<pairing_id_text> id = identity_pairing_id(made.public_key_);
    if (!id) return std::nullopt;
    made.pairing_id_ = *id;
    return made;
}

bool identity::generate_seed(std::span<uint8_t> seed)
{
    if (seed.size() < seed_bytes) return false;
    if (RAND_bytes(seed.data(), static_cast<int>(seed_bytes)) == 1) return true;
    OPENSSL_cleanse(seed.data(), seed_bytes);
    return false;
}

std::optional<identity> identity::generate()
{
    std::array<uint8_t, seed_bytes> seed;
    std::optional<identity> made;
    if (generate_seed(seed)) made = from_seed(seed);
    // Runs on success and failure alike; a plain memset of a dying local could be optimised away.
    OPENSSL_cleanse(seed.data(), seed.size());
    return made;
}

std::optional<identity::signature_t> identity::sign(std::span<const uint8_t> message) const
{
    if (!key_) return std::nullopt;
    // A fresh context for each call keeps signing state out of the shared object.
    c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1)
        return std::nullopt;
    signature_t signature;
    size_t length = signature.size();
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature_bytes)
        return std::nullopt;
    return signature;
}
