// SPDX-License-Identifier: MIT
/* srp_client: the sender's side of pair-setup's SRP-6a, computed here from the formulas with
 * OpenSSL's numbers and SHA-512, independently of src/srp.cpp, for the tests of the server side. */
#ifndef RAOP_TESTS_SRP_CLIENT_H
#define RAOP_TESTS_SRP_CLIENT_H

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace srp_client
{

using bytes = std::vector<uint8_t>;

struct bn_free {
    void operator()(BIGNUM *n) const { BN_free(n); }
};
using bn = std::unique_ptr<BIGNUM, bn_free>;

inline bn from(const bytes &b)
{
    return bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

inline bytes to(const BIGNUM *n, int length = 384)
{
    bytes out(static_cast<size_t>(length));
    BN_bn2binpad(n, out.data(), length);
    return out;
}

inline bytes sha512(const std::vector<bytes> &parts)
{
    bytes joined;
    for (const bytes &part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    bytes out(64);
    unsigned int length = 0;
    EVP_Digest(joined.data(), joined.size(), out.data(), &length, EVP_sha512(), nullptr);
    return out;
}

inline bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

inline bn prime()
{
    return bn(BN_get_rfc3526_prime_3072(nullptr));
}

struct result {
    bytes a_public;     // PAD(A)
    bytes key;          // K
    bytes proof;        // M1
    bytes server_proof; // the M2 the server must send
};

// A = g^a, then K, M1 and M2 for the server's salt and B (as sent) and `password`.
inline result compute(const bytes &salt, const bytes &b_public, const std::string &password,
                      const bytes &a_secret)
{
    std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> ctx(BN_CTX_new(), BN_CTX_free);
    const bn n = prime(), g(BN_new()), a = from(a_secret), big_b = from(b_public);
    BN_set_word(g.get(), 5);
    const bn big_a(BN_new());
    BN_mod_exp(big_a.get(), g.get(), a.get(), n.get(), ctx.get());
    result r;
    r.a_public = to(big_a.get());
    const bn k = from(sha512({to(n.get()), to(g.get())}));
    const bn x = from(sha512({salt, sha512({text("Pair-Setup:" + password)})}));
    const bn u = from(sha512({r.a_public, to(big_b.get())}));
    // S = (B - k*g^x)^(a + u*x)
    const bn gx(BN_new()), kgx(BN_new()), base(BN_new()), ux(BN_new()), exponent(BN_new()), s(BN_new());
    BN_mod_exp(gx.get(), g.get(), x.get(), n.get(), ctx.get());
    BN_mod_mul(kgx.get(), k.get(), gx.get(), n.get(), ctx.get());
    BN_mod_sub(base.get(), big_b.get(), kgx.get(), n.get(), ctx.get());
    BN_mul(ux.get(), u.get(), x.get(), ctx.get());
    BN_add(exponent.get(), a.get(), ux.get());
    BN_mod_exp(s.get(), base.get(), exponent.get(), n.get(), ctx.get());
    r.key = sha512({to(s.get())});
    bytes hn = sha512({to(n.get())});
    const bytes hg = sha512({bytes{5}});
    for (size_t i = 0; i < hn.size(); i++)
        hn[i] ^= hg[i];
    r.proof = sha512({hn, sha512({text("Pair-Setup")}), salt, r.a_public, b_public, r.key});
    r.server_proof = sha512({r.a_public, r.proof, r.key});
    return r;
}

inline bytes from_hex(const std::string &hex)
{
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace srp_client

#endif
