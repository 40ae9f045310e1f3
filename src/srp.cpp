// SPDX-License-Identifier: MIT
// srp: SRP-6a for pair-setup with OpenSSL's numbers and SHA-512.
#include "srp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <initializer_list>
#include <string>

namespace
{

using bignum = c_ptr<BIGNUM, BN_clear_free>;
using bn_ctx = c_ptr<BN_CTX, BN_CTX_free>;
using digest = std::array<uint8_t, srp_server::hash_bytes>;
using padded = std::array<uint8_t, srp_server::group_bytes>;

// Used in two forms: as a BIGNUM for the exponentiations and as a single byte in the hash of M1,
// so it has to fit in a byte.
constexpr unsigned generator = 5;

// The bytes of a string, for hashing.
std::span<const uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// SHA-512 of the concatenation of `parts`.
bool sha512(std::initializer_list<std::span<const uint8_t>> parts, digest &out)
{
    c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return false;
    for (const auto &part : parts)
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

// Reads big-endian bytes. The result is null when OpenSSL cannot allocate, so callers test it
// before use.
bignum from_bytes(std::span<const uint8_t> bytes)
{
    return bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// PAD(n): big-endian, left-padded with zeros to the group's 384 bytes (n < N).
bool pad(const BIGNUM *n, padded &out)
{
    // BN_bn2binpad returns -1 for a number that does not fit, which the comparison turns into
    // false.
    return BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

// The group: the 3072-bit prime of RFC 5054 (the same as RFC 3526's) and g.
struct group {
    // With a null argument OpenSSL allocates a new number, which this struct then owns.
    bignum n{BN_get_rfc3526_prime_3072(nullptr)};
    bignum g{BN_new()};
    // Also gives `g` its value, so it must be called, and return true, before the group is used.
    bool ok() { return n && g && BN_set_word(g.get(), generator) == 1; }
};

// Random bytes, or the caller's when given.
bool fill(std::span<const uint8_t> given, size_t random_length, std::vector<uint8_t> &out)
{
    // An empty span means "draw at random"; a given one is taken as it is, whatever its length.
    if (!given.empty()) {
        out.assign(given.begin(), given.end());
        return true;
    }
    out.resize(random_length);
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

} // namespace

// Derives the verifier from the password and the salt, then B from the verifier and b. The server
// keeps b and v, which verify needs; x and the password hash are wiped or freed with clearing
// before the return.
std::optional<srp_server> srp_server::make(std::string_view password, std::span<const uint8_t> salt,
                                           std::span<const uint8_t> b)
try {
    srp_server server;
    std::vector<uint8_t> secret;
    // Holds the vector by reference, so it wipes what `secret` contains when called. The vector's
    // own destructor would free the bytes without clearing them.
    const auto wipe_secret = [&secret] { OPENSSL_cleanse(secret.data(), secret.size()); };
    if (!fill(salt, default_salt_bytes, server.salt_) || !fill(b, default_secret_bytes, secret)) {
        wipe_secret();
        return std::nullopt;
    }
    server.b_ = from_bytes(secret);
    wipe_secret();
    group grp;
    bn_ctx ctx(BN_CTX_new());
    if (!server.b_ || !grp.ok() || !ctx) return std::nullopt;
    // Makes BN_mod_exp take its constant-time path for this exponent; x gets the same flag below,
    // as both are secret.
    BN_set_flags(server.b_.get(), BN_FLG_CONSTTIME);

    // k = H(N | PAD(g)); x = H(salt | H(I ":" P)); v = g^x; B = k*v + g^b.
    padded n_bytes{}, g_bytes{};
    digest k_hash{}, inner{}, x_hash{};
    const std::string credentials = std::string(username) + ":" + std::string(password);
    // Here g is hashed as 383 zero bytes and a 5, while M1 in verify hashes the lone byte 5. The
    // client must arrive at the same k and M1, so the two forms cannot be swapped.
    const bool hashed = pad(grp.n.get(), n_bytes) && pad(grp.g.get(), g_bytes) &&
                        sha512({n_bytes, g_bytes}, k_hash) && sha512({bytes_of(credentials)}, inner) &&
                        sha512({server.salt_, inner}, x_hash);
    // A failed hash gives a null x, so both hash buffers are wiped on either path before the one
    // check that follows.
    bignum x(hashed ? from_bytes(x_hash) : nullptr);
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(x_hash.data(), x_hash.size());
    if (!x) return std::nullopt;
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    bignum k(from_bytes(k_hash)), kv(BN_new()), gb(BN_new()), big_b(BN_new());
    server.verifier_.reset(BN_new());
    // Each result is reduced modulo N, so B fits the 384 bytes of pad. The chain stops at the
    // first failure, and B = 0 counts as one.
    if (!k || !kv || !gb || !big_b || !server.verifier_ ||
        BN_mod_exp(server.verifier_.get(), grp.g.get(), x.get(), grp.n.get(), ctx.get()) != 1 ||
        BN_mod_mul(kv.get(), k.get(), server.verifier_.get(), grp.n.get(), ctx.get()) != 1 ||
        BN_mod_exp(gb.get(), grp.g.get(), server.b_.get(), grp.n.get(), ctx.get()) != 1 ||
        BN_mod_add(big_b.get(), kv.get(), gb.get(), grp.n.get(), ctx.get()) != 1 || BN_is_zero(big_b.get()) ||
        !pad(big_b.get(), server.public_key_))
        return std::nullopt;
    return server;
} catch (const std::bad_alloc &) {
    return std::nullopt;
}

// Only the plain arrays need wiping here; b and the verifier are cleared by their deleter,
// BN_clear_free.
srp_server::~srp_server()
{
    OPENSSL_cleanse(session_key_.data(), session_key_.size());
    OPENSSL_cleanse(server_proof_.data(), server_proof_.size());
}

// Recomputes the key from A and compares the proof that follows from it, so the password is tested
// only through the verifier. Nothing is readable through session_key or server_proof until every
// step has passed.
srp_server::verdict srp_server::verify(std::span<const uint8_t> client_public_key,
                                       std::span<const uint8_t> client_proof)
{
    if (tried_) return verdict::already_verified;
    // Set before any check, so a malformed A also uses up the attempt and the next call gets
    // already_verified.
    tried_ = true;
    if (!b_ || !verifier_) return verdict::failure;
    if (client_public_key.empty() || client_public_key.size() > group_bytes) return verdict::bad_public_key;

    group grp;
    bn_ctx ctx(BN_CTX_new());
    bignum a(from_bytes(client_public_key));
    if (!grp.ok() || !ctx || !a) return verdict::failure;
    // With A a multiple of N, S would be 0 whatever the password. A below N is also what lets pad
    // succeed further on.
    if (BN_is_zero(a.get()) || BN_cmp(a.get(), grp.n.get()) >= 0) return verdict::bad_public_key;

    // u = H(PAD(A) | PAD(B)), which must not be 0.
    padded a_padded{};
    digest u_hash{};
    if (!pad(a.get(), a_padded) || !sha512({a_padded, public_key_}, u_hash)) return verdict::failure;
    bignum u(from_bytes(u_hash));
    if (!u) return verdict::failure;
    if (BN_is_zero(u.get())) return verdict::bad_public_key;

    // S = (A * v^u)^b; K = H(PAD(S)).
    bignum vu(BN_new()), base(BN_new()), s(BN_new());
    padded s_bytes{};
    digest key{};
    // The client reaches the same S from its side: with A = g^a and v = g^x, (A * v^u)^b is g^(b *
    // (a + u * x)). A wrong password changes x, and the difference shows up only in the proof.
    const bool agreed = vu && base && s &&
                        BN_mod_exp(vu.get(), verifier_.get(), u.get(), grp.n.get(), ctx.get()) == 1 &&
                        BN_mod_mul(base.get(), a.get(), vu.get(), grp.n.get(), ctx.get()) == 1 &&
                        BN_mod_exp(s.get(), base.get(), b_.get(), grp.n.get(), ctx.get()) == 1 &&
                        pad(s.get(), s_bytes) && sha512({s_bytes}, key);
    OPENSSL_cleanse(s_bytes.data(), s_bytes.size());
    // From here on `key` holds secret bytes, so each failing return goes through this wipe; a new
    // early return must do so too.
    const auto fail = [&key](verdict v) {
        OPENSSL_cleanse(key.data(), key.size());
        return v;
    };
    if (!agreed) return fail(verdict::failure);

    // M1 = H((H(N) xor H(g)) | H(I) | salt | A | B | K), with g as its single byte.
    padded n_bytes{};
    digest n_hash{}, g_hash{}, user_hash{}, expected{};
    const uint8_t g_byte = generator;
    if (!pad(grp.n.get(), n_bytes) || !sha512({n_bytes}, n_hash) || !sha512({{&g_byte, 1}}, g_hash) ||
        !sha512({bytes_of(username)}, user_hash))
        return fail(verdict::failure);
    for (size_t i = 0; i < n_hash.size(); i++)
        n_hash[i] ^= g_hash[i];
    // A is hashed as received, but padded for u. If the client drops a leading zero byte and sends
    // 383 bytes, M1 covers 383 and u covers 384.
    if (!sha512({n_hash, user_hash, salt_, client_public_key, public_key_, key}, expected))
        return fail(verdict::failure);
    // The size is compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // buffers.
    if (client_proof.size() != expected.size() ||
        CRYPTO_memcmp(client_proof.data(), expected.data(), expected.size()) != 0)
        return fail(verdict::bad_proof);

    // M2 = H(A | M1 | K).
    if (!sha512({client_public_key, expected, key}, server_proof_)) return fail(verdict::failure);
    session_key_ = key;
    OPENSSL_cleanse(key.data(), key.size());
    // Set last: a failure while computing M2 leaves both accessors empty.
    verified_ = true;
    return verdict::accepted;
}

// The span points into this object, so it must not outlive the server or be used after the server
// is moved.
std::span<const uint8_t> srp_server::session_key() const
{
    if (!verified_) return {};
    return session_key_;
}

std::span<const uint8_t> srp_server::server_proof() const
{
    if (!verified_) return {};
    return server_proof_;
}
