// SPDX-License-Identifier: MIT
// rsakey: the key's integers live in an OpenSSL RSA key, and every private-key operation is
// OpenSSL's raw RSA private operation (constant-time exponentiation with blinding, CRT when the
// five CRT values were given). Block layouts, checks and result codes are this module's own. A key
// that can't be made says why in errno: ENOMEM when memory ran out (OpenSSL's included), EINVAL
// when the integers or the text make no key this module takes.
#include "rsakey.h"

#include "c_ptr.h"

#include "base64.h"
#include "rsapem.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr int max_modulus_len = 512;
// Room for the framing bytes and eight 0xFF bytes of a signature block with a 32-byte data area,
// and for the leading byte, seed and label hash of an OAEP block.
constexpr int min_keylen = 43;
constexpr int sha1_len = 20;
constexpr int min_signed_data = 32;
// rsapem_read_vector's result when the copy can't be had.
constexpr int vector_no_memory = -5;

using Bn = c_ptr<BIGNUM, BN_clear_free>;

// A secret integer: its digits are wiped when it is freed, also inside the parameter list.
Bn import_secret(const unsigned char *bytes, int len)
{
    Bn bn(BN_secure_new());
    if (bn && !BN_bin2bn(bytes, len, bn.get())) bn.reset();
    return bn;
}

Bn import_public(const unsigned char *bytes, int len)
{
    return Bn(BN_bin2bn(bytes, len, nullptr));
}

// Decodes a NUL-terminated text with the key's codec; returns the count or a negative value.
int decode_text(base64_t *codec, unsigned char **out, const char *text)
{
    size_t len = strlen(text);
    if (len > INT_MAX) return -1;
    return base64_decode(codec, out, text, static_cast<int>(len));
}

} // namespace

struct rsakey_s {
    int keylen;
    int use_crt;
    // The key's integers (n, e, d and, with use_crt, the CRT values), wiped by OpenSSL on free.
    EVP_PKEY *pkey;
    // The raw private operation on pkey: no padding, blinding on.
    EVP_PKEY_CTX *private_op;
    // n as keylen big-endian bytes, and as a number for reducing inputs that aren't below it.
    unsigned char modulus_bytes[max_modulus_len];
    BIGNUM *modulus;
    BN_CTX *bi_ctx;
    base64_t *base64;
};

namespace
{

// The RSA private-key primitive on a block of keylen bytes, in place. An input not below n is
// first reduced mod n, so the result is always c^d mod n. Returns 0, or -1 when OpenSSL fails.
int rsakey_modpow(rsakey_t *rsakey, unsigned char *block)
{
    const size_t keylen = static_cast<size_t>(rsakey->keylen);
    if (memcmp(block, rsakey->modulus_bytes, keylen) >= 0) {
        Bn c(BN_bin2bn(block, rsakey->keylen, nullptr));
        if (!c || !BN_mod(c.get(), c.get(), rsakey->modulus, rsakey->bi_ctx) ||
            BN_bn2binpad(c.get(), block, rsakey->keylen) < 0)
            return -1;
    }
    unsigned char result[max_modulus_len];
    size_t result_len = sizeof(result);
    int ok =
        EVP_PKEY_decrypt(rsakey->private_op, result, &result_len, block, keylen) == 1 && result_len == keylen;
    if (ok) memcpy(block, result, keylen);
    OPENSSL_cleanse(result, sizeof(result));
    return ok ? 0 : -1;
}

// Builds the OpenSSL key from the integers and prepares its raw private operation. OpenSSL takes
// any integers here, so a call that fails has run out of memory. So has a key whose size is not
// its modulus's: OpenSSL works the size out as it makes the key and leaves it 0 when memory ran
// out meanwhile.
bool rsakey_build(rsakey_t *rsakey, const unsigned char *modulus, int mod_len, const unsigned char *pub_exp,
                  int pub_len, const unsigned char *priv_exp, int priv_len, const unsigned char *const crt[5],
                  const int crt_len[5])
{
    static const char *const crt_names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                             OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bn n = import_public(modulus, mod_len);
    Bn e = import_public(pub_exp, pub_len);
    Bn d = import_secret(priv_exp, priv_len);
    Bn crt_bn[5];
    c_ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !d || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()))
        return false;
    if (rsakey->use_crt) {
        for (int i = 0; i < 5; i++) {
            crt_bn[i] = import_secret(crt[i], crt_len[i]);
            if (!crt_bn[i] || !OSSL_PARAM_BLD_push_BN(bld.get(), crt_names[i], crt_bn[i].get())) return false;
        }
    }
    c_ptr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *raw = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return false;
    c_ptr<EVP_PKEY, EVP_PKEY_free> pkey(raw);

    c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> op(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    c_ptr<BN_CTX, BN_CTX_free> bi_ctx(BN_CTX_new());
    if (!op || !bi_ctx || EVP_PKEY_decrypt_init(op.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(op.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_get_size(pkey.get()) != rsakey->keylen)
        return false;
    rsakey->pkey = pkey.release();
    rsakey->private_op = op.release();
    rsakey->modulus = n.release();
    rsakey->bi_ctx = bi_ctx.release();
    return true;
}

// No key, and why (ENOMEM or EINVAL) in errno.
rsakey_t *no_key(int why)
{
    errno = why;
    return nullptr;
}

} // namespace

rsakey_t *rsakey_init(const unsigned char *modulus, int mod_len, const unsigned char *pub_exp, int pub_len,
                      const unsigned char *priv_exp, int priv_len, const unsigned char *prime1,
                      int prime1_len, const unsigned char *prime2, int prime2_len, const unsigned char *exp1,
                      int exp1_len, const unsigned char *exp2, int exp2_len, const unsigned char *coeff,
                      int coeff_len)
{
    RAOP_ASSERT("rsakey", modulus && pub_exp && priv_exp);
    RAOP_ASSERT("rsakey", mod_len >= 0 && pub_len >= 0 && priv_len >= 0);
    const unsigned char *const crt[5] = {prime1, prime2, exp1, exp2, coeff};
    const int crt_len[5] = {prime1_len, prime2_len, exp1_len, exp2_len, coeff_len};
    bool all_crt = true;
    for (int i = 0; i < 5; i++) {
        RAOP_ASSERT("rsakey", crt_len[i] >= 0);
        all_crt = all_crt && crt[i];
    }

    if (mod_len > max_modulus_len) return no_key(EINVAL);
    int skip = 0;
    while (skip < mod_len && modulus[skip] == 0)
        skip++;
    if (mod_len - skip < min_keylen) return no_key(EINVAL);

    auto *rsakey = static_cast<rsakey_t *>(calloc(1, sizeof(rsakey_t)));
    if (!rsakey) return no_key(ENOMEM);
    rsakey->base64 = base64_init(nullptr, 0, 0);
    rsakey->keylen = mod_len - skip;
    rsakey->use_crt = all_crt;
    memcpy(rsakey->modulus_bytes, modulus + skip, static_cast<size_t>(rsakey->keylen));
    if (!rsakey->base64 ||
        !rsakey_build(rsakey, modulus, mod_len, pub_exp, pub_len, priv_exp, priv_len, crt, crt_len)) {
        rsakey_destroy(rsakey);
        return no_key(ENOMEM);
    }
    return rsakey;
}

rsakey_t *rsakey_init_pem(const char *pemstr)
{
    RAOP_ASSERT("rsakey", pemstr);
    rsapem_t *rsapem = rsapem_init(pemstr);
    if (!rsapem) return nullptr; // errno says why
    // modulus, public exponent, private exponent, prime1, prime2, exponent1, exponent2, coefficient
    unsigned char *part[8] = {};
    int len[8] = {};
    bool out_of_memory = false;
    for (int i = 0; i < 8 && !out_of_memory; i++) {
        len[i] = rsapem_read_vector(rsapem, &part[i]);
        out_of_memory = len[i] == vector_no_memory;
        if (len[i] < 0) len[i] = 0;
    }
    rsakey_t *rsakey = nullptr;
    int why = out_of_memory ? ENOMEM : EINVAL;
    if (!out_of_memory && part[0] && part[1] && part[2]) {
        rsakey = rsakey_init(part[0], len[0], part[1], len[1], part[2], len[2], part[3], len[3], part[4],
                             len[4], part[5], len[5], part[6], len[6], part[7], len[7]);
        why = errno;
    }
    for (int i = 0; i < 8; i++) {
        if (!part[i]) continue;
        OPENSSL_cleanse(part[i], static_cast<size_t>(len[i]));
        free(part[i]);
    }
    rsapem_destroy(rsapem);
    if (!rsakey) errno = why;
    return rsakey;
}

void rsakey_destroy(rsakey_t *rsakey)
{
    if (!rsakey) return;
    EVP_PKEY_CTX_free(rsakey->private_op);
    EVP_PKEY_free(rsakey->pkey);
    BN_free(rsakey->modulus);
    BN_CTX_free(rsakey->bi_ctx);
    base64_destroy(rsakey->base64);
    OPENSSL_cleanse(rsakey, sizeof(*rsakey));
    free(rsakey);
}

int rsakey_sign(rsakey_t *rsakey, char *dst, int dstlen, const char *b64input, const unsigned char *ipaddr,
                int ipaddrlen, const unsigned char *hwaddr, int hwaddrlen)
{
    RAOP_ASSERT("rsakey", rsakey);
    RAOP_ASSERT("rsakey", dst);
    RAOP_ASSERT("rsakey", (ipaddr || ipaddrlen == 0) && ipaddrlen >= 0);
    RAOP_ASSERT("rsakey", (hwaddr || hwaddrlen == 0) && hwaddrlen >= 0);
    const int keylen = rsakey->keylen;
    if (base64_encoded_length(rsakey->base64, keylen) > dstlen) return -1;
    if (!b64input) return -2;

    unsigned char *challenge = nullptr;
    int challenge_len = decode_text(rsakey->base64, &challenge, b64input);
    if (challenge_len < 0) return -2;
    int64_t total = int64_t{challenge_len} + ipaddrlen + hwaddrlen;
    if (total > keylen - 11) {
        free(challenge);
        return -3;
    }
    if (total < min_signed_data) total = min_signed_data;

    // 0x00 0x01 0xFF.. 0x00 challenge ipaddr hwaddr [zeros up to 32 data bytes]
    unsigned char block[max_modulus_len] = {};
    unsigned char *data = block + keylen - total;
    block[1] = 0x01;
    memset(block + 2, 0xff, static_cast<size_t>(keylen - total - 3));
    memcpy(data, challenge, static_cast<size_t>(challenge_len));
    if (ipaddrlen) memcpy(data + challenge_len, ipaddr, static_cast<size_t>(ipaddrlen));
    if (hwaddrlen) memcpy(data + challenge_len + ipaddrlen, hwaddr, static_cast<size_t>(hwaddrlen));
    free(challenge);

    int result = -4;
    if (rsakey_modpow(rsakey, block) == 0) {
        base64_encode(rsakey->base64, dst, block, keylen);
        result = 0;
    }
    OPENSSL_cleanse(block, sizeof(block));
    return result;
}

int rsakey_decrypt(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input)
{
    RAOP_ASSERT("rsakey", rsakey);
    if (!dst || !b64input) return -1;
    const int keylen = rsakey->keylen;

    unsigned char block[max_modulus_len] = {};
    unsigned char *input = nullptr;
    int input_len = decode_text(rsakey->base64, &input, b64input);
    if (input_len < 0) return -2;
    if (input_len > keylen) {
        free(input);
        return -2;
    }
    memcpy(block + keylen - input_len, input, static_cast<size_t>(input_len));
    free(input);

    // EM: byte 0, the masked seed at 1..20, the masked DB from 21 to the end.
    unsigned char mask[max_modulus_len];
    unsigned char *seed = block + 1;
    unsigned char *db = block + 1 + sha1_len;
    const int db_len = keylen - 1 - sha1_len;
    int result;
    if (rsakey_modpow(rsakey, block) < 0) {
        result = -6;
    } else if (rsakey_mfg1(mask, sizeof(mask), db, db_len, sha1_len) < 0) {
        result = -3;
    } else {
        for (int i = 0; i < sha1_len; i++)
            seed[i] ^= mask[i];
        if (rsakey_mfg1(mask, sizeof(mask), seed, sha1_len, db_len) < 0) {
            result = -4;
        } else {
            for (int i = 0; i < db_len; i++)
                db[i] ^= mask[i];
            // Past the label hash, the message follows the first non-zero byte.
            int pos = 1 + 2 * sha1_len;
            while (pos < keylen && block[pos] == 0)
                pos++;
            if (pos < keylen) pos++;
            result = keylen - pos;
            if (result > dstlen)
                result = -5;
            else
                memcpy(dst, block + pos, static_cast<size_t>(result));
        }
    }
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(mask, sizeof(mask));
    return result;
}

int rsakey_parseiv(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input)
{
    RAOP_ASSERT("rsakey", rsakey);
    if (!dst || !b64input) return -1;
    unsigned char *iv = nullptr;
    int iv_len = decode_text(rsakey->base64, &iv, b64input);
    if (iv_len < 0) return -1;
    if (iv_len > dstlen) {
        free(iv);
        return -2;
    }
    memcpy(dst, iv, static_cast<size_t>(iv_len));
    free(iv);
    return iv_len;
}

int rsakey_mfg1(unsigned char *mask, int mask_size, const unsigned char *seed, int seedlen, int masklen)
{
    RAOP_ASSERT("rsakey", mask && seed);
    RAOP_ASSERT("rsakey", masklen >= 0 && seedlen >= 0);
    const int count = masklen / sha1_len + (masklen % sha1_len != 0);
    if (int64_t{count} * sha1_len > mask_size) return -1;
    c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    if (!md) return -1;
    for (int counter = 0; counter < count; counter++) {
        const unsigned char c[4] = {
            static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
            static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        if (EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1 ||
            EVP_DigestUpdate(md.get(), seed, static_cast<size_t>(seedlen)) != 1 ||
            EVP_DigestUpdate(md.get(), c, sizeof(c)) != 1 ||
            EVP_DigestFinal_ex(md.get(), mask + sha1_len * counter, nullptr) != 1)
            return -1;
    }
    return masklen;
}
