// SPDX-License-Identifier: MIT
/* identity: the receiver's long-term Ed25519 key pair for AirPlay 2 pairing (RFC 8032), made from
 * the 32-byte seed its host keeps, and the pairing identifier senders know it by (the `pi` of its
 * TXT record). The seed itself is not kept: the private key lives only in OpenSSL's key object,
 * which clears it when it is freed. Never changed once made, so any number of threads may use one
 * at once. No exception leaves it. */
#ifndef RAOP_IDENTITY_H
#define RAOP_IDENTITY_H

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "c_ptr.h"

// The pairing identifier of a public key in UUID form, 36 characters and a NUL: the first 16 bytes
// of SHA-512(public key), with the version (8) and variant bits of RFC 9562 set, in lower-case hex,
// so the same key always gives the same identifier. nullopt when OpenSSL fails.
using pairing_id_text = std::array<char, 37>;
std::optional<pairing_id_text> identity_pairing_id(std::span<const uint8_t, 32> public_key);

class identity
{
  public:
    static constexpr size_t seed_bytes = 32;
    static constexpr size_t public_key_bytes = 32;
    static constexpr size_t signature_bytes = 64;
    using public_key_t = std::array<uint8_t, public_key_bytes>;
    using signature_t = std::array<uint8_t, signature_bytes>;

    // The identity of `seed`; nullopt when it is not 32 bytes or OpenSSL fails (memory).
    static std::optional<identity> from_seed(std::span<const uint8_t> seed);
    // A new identity from the system's random source; nullopt when OpenSSL fails.
    static std::optional<identity> generate();
    // 32 random bytes into `seed` (wiped on failure); false when `seed` is shorter or the random
    // source fails.
    static bool generate_seed(std::span<uint8_t> seed);

    identity(identity &&) noexcept = default;
    identity &operator=(identity &&) noexcept = default;

    const public_key_t &public_key() const { return public_key_; }
    // The pairing identifier of the public key (identity_pairing_id).
    std::string_view pairing_id() const { return {pairing_id_.data(), pairing_id_.size() - 1}; }
    // The Ed25519 signature of `message`; nullopt when OpenSSL fails or this one was moved from.
    std::optional<signature_t> sign(std::span<const uint8_t> message) const;

  private:
    identity() = default;

    c_ptr<EVP_PKEY, EVP_PKEY_free> key_;
    public_key_t public_key_{};
    pairing_id_text pairing_id_{};
};

#endif
