// SPDX-License-Identifier: MIT
/* srp: the server side of SRP-6a as the sender computes it for pair-setup (the RFC 5054 3072-bit
 * group, g = 5, SHA-512, user "Pair-Setup", the PIN as password, every number padded to 384 bytes
 * where the sender pads it). One srp_server serves one pairing attempt: it owns its salt, its
 * secret b, the verifier and, after a good proof, the session key, and wipes them when it goes.
 * Not shared: one thread at a time (the connection's). No exception leaves it. */
#ifndef RAOP_SRP_H
#define RAOP_SRP_H

#include <openssl/bn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "c_ptr.h"

class srp_server
{
  public:
    static constexpr size_t group_bytes = 384; // N, and every padded number
    static constexpr size_t hash_bytes = 64;   // SHA-512: K, M1 and M2
    static constexpr size_t default_salt_bytes = 16;
    static constexpr size_t default_secret_bytes = 32;
    static constexpr std::string_view username = "Pair-Setup";

    // The server for `password` with `salt` and the secret `b` (big-endian), each drawn at random
    // (16 and 32 bytes) when empty; nullopt when OpenSSL fails or `b` gives B = 0.
    static std::optional<srp_server> make(std::string_view password, std::span<const uint8_t> salt = {},
                                          std::span<const uint8_t> b = {});

    srp_server(srp_server &&) noexcept = default;
    srp_server &operator=(srp_server &&) noexcept = default;
    ~srp_server();

    const std::vector<uint8_t> &salt() const { return salt_; }
    // PAD(B): the 384 bytes sent to the client.
    std::span<const uint8_t> public_key() const { return public_key_; }

    enum class verdict {
        accepted,         // the proof is good: session_key() and server_proof() hold their values
        bad_public_key,   // A is empty, longer than 384 bytes, A % N == 0, A >= N, or u = 0
        bad_proof,        // the client's proof is not the one its A and the password give
        already_verified, // a server answers one proof only
        failure,          // OpenSSL failed
    };
    // Checks the client's A (the bytes received) and proof M1 (constant-time compare) and, when
    // it is good, computes K and the server's proof M2. One call per server.
    verdict verify(std::span<const uint8_t> client_public_key, std::span<const uint8_t> client_proof);

    // K = H(PAD(S)) and M2 after an accepted proof; empty before.
    std::span<const uint8_t> session_key() const;
    std::span<const uint8_t> server_proof() const;

  private:
    srp_server() = default;

    using bignum = c_ptr<BIGNUM, BN_clear_free>;
    std::vector<uint8_t> salt_;
    bignum b_;
    bignum verifier_;
    std::array<uint8_t, group_bytes> public_key_{};
    std::array<uint8_t, hash_bytes> session_key_{};
    std::array<uint8_t, hash_bytes> server_proof_{};
    bool verified_ = false;
    bool tried_ = false;
};

#endif
