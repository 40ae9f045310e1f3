// SPDX-License-Identifier: MIT
// The key operations against keys that OpenSSL generates here: signatures are opened with the
// public key, wrapped keys come from OpenSSL's own RSAES-OAEP encryption.
#include "rsakey.h"

#include "c_ptr.h"
#include "support/test_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

using Rsakey = c_ptr<rsakey_t, rsakey_destroy>;
using Bn = c_ptr<BIGNUM, BN_free>;

const char *const pkcs1_order[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

Bytes bn_bytes(const BIGNUM *bn)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// A generated key (the process's shared key of its size): OpenSSL's object, its PEM text (PKCS #1
// and PKCS #8), its eight integers as minimal big-endian bytes, and three key objects of ours: one
// read from each PEM text, one built from n, e and d only.
struct TestKey {
    EVP_PKEY *pkey = nullptr; // owned by support::shared_key
    std::string pem;
    std::string pkcs8_pem;
    std::array<Bytes, 8> parts;
    int keylen = 0;
    Rsakey full;
    Rsakey pkcs8;
    Rsakey ned;
};

std::unique_ptr<TestKey> make_key(unsigned bits)
{
    auto key = std::make_unique<TestKey>();
    const support::Key &generated = support::shared_key(bits);
    key->pkey = generated.pkey();
    key->pem = generated.pem();
    key->pkcs8_pem = generated.pkcs8_pem();
    for (int i = 0; i < 8; i++) {
        BIGNUM *bn = nullptr;
        EVP_PKEY_get_bn_param(key->pkey, pkcs1_order[i], &bn);
        key->parts[static_cast<size_t>(i)] = bn_bytes(bn);
        BN_clear_free(bn);
    }
    key->keylen = static_cast<int>(key->parts[0].size());
    key->full.reset(rsakey_init_pem(key->pem.c_str()));
    key->pkcs8.reset(rsakey_init_pem(key->pkcs8_pem.c_str()));
    const Bytes &n = key->parts[0], &e = key->parts[1], &d = key->parts[2];
    key->ned.reset(rsakey_init(n.data(), static_cast<int>(n.size()), e.data(), static_cast<int>(e.size()),
                               d.data(), static_cast<int>(d.size()), nullptr, 0, nullptr, 0, nullptr, 0,
                               nullptr, 0, nullptr, 0));
    return key;
}

const TestKey &key_of(unsigned bits)
{
    // Each size is generated on first use only: every test runs in a process of its own.
    if (bits == 1024) {
        static const std::unique_ptr<TestKey> key1024 = make_key(1024);
        return *key1024;
    }
    static const std::unique_ptr<TestKey> key2048 = make_key(2048);
    return *key2048;
}

// Base64 written by OpenSSL's encoder, optionally without its "=" padding.
std::string b64(const Bytes &bytes, bool padded = true)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    if (!padded) out.erase(out.find_last_not_of('=') + 1);
    return out;
}

// Decodes unpadded Base64 with OpenSSL's decoder.
Bytes unb64(std::string text)
{
    size_t pad = (4 - text.size() % 4) % 4;
    text.append(pad, '=');
    Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
    return out;
}

Bytes random_bytes(size_t n)
{
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// OpenSSL's public-key operation with the given padding: m^e mod n for RSA_NO_PADDING.
Bytes public_op(const TestKey &key, const Bytes &in, int padding)
{
    c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr));
    Bytes out(static_cast<size_t>(key.keylen));
    size_t out_len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        return {};
    if (padding == RSA_PKCS1_OAEP_PADDING && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
                                              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1))
        return {};
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, in.data(), in.size()) != 1) return {};
    out.resize(out_len);
    return out;
}

Bytes oaep_wrap(const TestKey &key, const Bytes &message)
{
    return public_op(key, message, RSA_PKCS1_OAEP_PADDING);
}

// The block a signature must open to: 00 01 FF.. 00, the data, zeros up to 32 data bytes.
Bytes signed_block(int keylen, const Bytes &data)
{
    size_t area = std::max<size_t>(data.size(), 32);
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), static_cast<size_t>(keylen) - area - 3, 0xff);
    block.push_back(0x00);
    block.insert(block.end(), data.begin(), data.end());
    block.resize(static_cast<size_t>(keylen), 0x00);
    return block;
}

Bytes concat(Bytes a, const Bytes &b, const Bytes &c = {})
{
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

std::string sign(rsakey_t *key, const std::string &challenge, const Bytes &ip, const Bytes &hw, int *result)
{
    char out[1024];
    *result = rsakey_sign(key, out, sizeof(out), challenge.c_str(), ip.data(), static_cast<int>(ip.size()),
                          hw.data(), static_cast<int>(hw.size()));
    return *result == 0 ? std::string(out) : std::string();
}

Bytes decrypt(rsakey_t *key, const std::string &text, int *result)
{
    unsigned char out[512];
    *result = rsakey_decrypt(key, out, sizeof(out), text.c_str());
    return *result >= 0 ? Bytes(out, out + *result) : Bytes();
}

const Bytes ipv4 = {192, 168, 1, 20};
const Bytes ipv6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x63, 0xff, 0xfe, 0x84, 0x5a, 0x01};
const Bytes hwaddr = {0x00, 0x1b, 0x63, 0x84, 0x5a, 0x01};

class RsakeyBits : public testing::TestWithParam<unsigned>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(key().full) << "key read from PEM";
        ASSERT_NE(key().pkcs8_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
        ASSERT_TRUE(key().pkcs8) << "key read from PKCS #8 PEM";
        ASSERT_TRUE(key().ned) << "key built from n, e and d";
    }
    const TestKey &key() const { return key_of(GetParam()); }
};

TEST_P(RsakeyBits, SignatureOpensWithThePublicKeyToTheSignedBlock)
{
    const int k = key().keylen;
    const Bytes challenge = random_bytes(16);
    const Bytes longest = random_bytes(static_cast<size_t>(k - 11) - ipv4.size() - hwaddr.size());
    struct Case {
        const char *what;
        std::string text;
        Bytes ip, hw, data;
    } cases[] = {
        {"IPv4, padded challenge", b64(challenge), ipv4, hwaddr, concat(challenge, ipv4, hwaddr)},
        {"IPv4, unpadded challenge", b64(challenge, false), ipv4, hwaddr, concat(challenge, ipv4, hwaddr)},
        {"IPv6", b64(challenge, false), ipv6, hwaddr, concat(challenge, ipv6, hwaddr)},
        {"no hardware address", b64(challenge), ipv6, {}, concat(challenge, ipv6)},
        {"empty challenge", "", ipv4, {}, ipv4},
        {"longest challenge", b64(longest, false), ipv4, hwaddr, concat(longest, ipv4, hwaddr)},
    };
    const size_t sig_chars = static_cast<size_t>(k / 3 * 4 + (k % 3 ? k % 3 + 1 : 0));
    for (const Case &c : cases) {
        int full_result = 1, ned_result = 1, pkcs8_result = 1;
        std::string sig = sign(key().full.get(), c.text, c.ip, c.hw, &full_result);
        std::string sig_ned = sign(key().ned.get(), c.text, c.ip, c.hw, &ned_result);
        std::string sig_pkcs8 = sign(key().pkcs8.get(), c.text, c.ip, c.hw, &pkcs8_result);
        ASSERT_EQ(full_result, 0) << c.what;
        ASSERT_EQ(ned_result, 0) << c.what;
        ASSERT_EQ(pkcs8_result, 0) << c.what;
        EXPECT_EQ(sig_pkcs8, sig) << c.what;
        EXPECT_EQ(sig.size(), sig_chars) << c.what;
        EXPECT_EQ(sig.find('='), std::string::npos) << c.what;
        EXPECT_EQ(sig_ned, sig) << c.what;
        EXPECT_EQ(public_op(key(), unb64(sig), RSA_NO_PADDING), signed_block(k, c.data)) << c.what;
    }
}

TEST_P(RsakeyBits, DecryptUnwrapsOpensslOaepWrappedKeys)
{
    for (int round = 0; round < 3; round++) {
        const Bytes aeskey = random_bytes(16);
        const Bytes wrapped = oaep_wrap(key(), aeskey);
        ASSERT_EQ(wrapped.size(), static_cast<size_t>(key().keylen));
        for (bool padded : {true, false}) {
            for (rsakey_t *k : {key().full.get(), key().pkcs8.get(), key().ned.get()}) {
                int result = 0;
                EXPECT_EQ(decrypt(k, b64(wrapped, padded), &result), aeskey);
                EXPECT_EQ(result, 16);
            }
        }
    }
}

// A wrapped key of fewer bytes than the key stands right-aligned in the block; one whose value is
// not below the modulus is taken mod n.
TEST_P(RsakeyBits, DecryptTakesShortInputsAndInputsAboveTheModulus)
{
    const Bytes aeskey = random_bytes(16);
    Bytes leading_zero, above_modulus;
    Bn n(BN_bin2bn(key().parts[0].data(), key().keylen, nullptr));
    for (int tries = 0; tries < 20000 && (leading_zero.empty() || above_modulus.empty()); tries++) {
        Bytes wrapped = oaep_wrap(key(), aeskey);
        ASSERT_FALSE(wrapped.empty());
        if (wrapped[0] == 0) leading_zero.assign(wrapped.begin() + 1, wrapped.end());
        Bn c(BN_bin2bn(wrapped.data(), static_cast<int>(wrapped.size()), nullptr));
        BN_add(c.get(), c.get(), n.get());
        if (BN_num_bytes(c.get()) == key().keylen) above_modulus = bn_bytes(c.get());
    }
    ASSERT_FALSE(leading_zero.empty());
    ASSERT_FALSE(above_modulus.empty());
    for (const Bytes &input : {leading_zero, above_modulus}) {
        for (rsakey_t *k : {key().full.get(), key().pkcs8.get(), key().ned.get()}) {
            int result = 0;
            EXPECT_EQ(decrypt(k, b64(input), &result), aeskey);
            EXPECT_EQ(result, 16);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, RsakeyBits, testing::Values(1024u, 2048u));

// MGF1 with SHA-1, written out here for building blocks by hand.
Bytes mgf1(const Bytes &seed, size_t len)
{
    Bytes mask;
    for (unsigned counter = 0; mask.size() < len; counter++) {
        Bytes input = concat(
            seed, {static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                   static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)});
        unsigned char digest[20];
        EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha1(), nullptr);
        mask.insert(mask.end(), digest, digest + 20);
    }
    mask.resize(len);
    return mask;
}

// Masks a hand-made OAEP block (first byte, 20-byte seed, DB) and encrypts it raw.
std::string wrap_block(const TestKey &key, unsigned char first, const Bytes &seed, Bytes db)
{
    Bytes db_mask = mgf1(seed, db.size());
    for (size_t i = 0; i < db.size(); i++)
        db[i] ^= db_mask[i];
    Bytes masked_seed = mgf1(db, 20);
    for (size_t i = 0; i < 20; i++)
        masked_seed[i] ^= seed[i];
    Bytes em = concat({first}, masked_seed, db);
    return b64(public_op(key, em, RSA_NO_PADDING));
}

TEST(Rsakey, DecryptTakesTheBytesAfterTheFirstNonZeroBytePastTheLabelHash)
{
    const TestKey &key = key_of(1024);
    ASSERT_TRUE(key.full);
    const size_t db_len = static_cast<size_t>(key.keylen) - 21;
    const Bytes seed = random_bytes(20);
    const Bytes label_hash = random_bytes(20);
    auto db_ending = [&](const Bytes &tail) {
        Bytes db = label_hash;
        db.resize(db_len - tail.size(), 0);
        return concat(db, tail);
    };
    const Bytes rest = random_bytes(db_len - 21);
    struct Case {
        const char *what;
        unsigned char first;
        Bytes db;
        Bytes message;
    } cases[] = {
        {"separator 0x02, any label hash, first byte 1",
         0x01,
         db_ending({0x02, 'x', 'y', 'z'}),
         {'x', 'y', 'z'}},
        {"separator as the last byte", 0x00, db_ending({0x01}), {}},
        {"only zero bytes", 0x00, db_ending({}), {}},
        {"separator right after the label hash", 0x00, concat(label_hash, {0x07}, rest), rest},
    };
    for (const Case &c : cases) {
        int result = 0;
        EXPECT_EQ(decrypt(key.full.get(), wrap_block(key, c.first, seed, c.db), &result), c.message)
            << c.what;
        EXPECT_EQ(result, static_cast<int>(c.message.size())) << c.what;
    }
}

TEST(Rsakey, SignRefusesSmallBuffersBadChallengesAndTooMuchData)
{
    const TestKey &key = key_of(2048);
    ASSERT_TRUE(key.full);
    const std::string challenge = b64(random_bytes(16));
    const std::string too_long = b64(random_bytes(256 - 11 - 10 + 1));
    struct Case {
        const char *what;
        int dstlen;
        const char *text;
        int result;
    } cases[] = {
        {"buffer one byte short", 342, challenge.c_str(), -1},
        {"buffer just large enough", 343, challenge.c_str(), 0},
        {"null challenge", 343, nullptr, -2},
        {"length leaving one character", 343, "YWJjZ", -2},
        {"white space", 343, "YWJj YWJj", -2},
        {"character outside the alphabet", 343, "YW*j", -2},
        {"one byte more than fits", 343, too_long.c_str(), -3},
    };
    for (const Case &c : cases) {
        char out[400];
        memset(out, 0x5a, sizeof(out));
        int result = rsakey_sign(key.full.get(), out, c.dstlen, c.text, ipv4.data(), 4, hwaddr.data(), 6);
        EXPECT_EQ(result, c.result) << c.what;
        if (result == 0) {
            EXPECT_EQ(strlen(out), 342u) << c.what;
        } else {
            EXPECT_TRUE(std::all_of(out, out + sizeof(out), [](char ch) { return ch == 0x5a; })) << c.what;
        }
    }
}

TEST(Rsakey, DecryptAndParseivRefuseWhatTheyCannotTakeAndLeaveTheBuffer)
{
    const TestKey &key = key_of(2048);
    ASSERT_TRUE(key.full);
    rsakey_t *k = key.full.get();
    const std::string wrapped = b64(oaep_wrap(key, random_bytes(16)));
    const std::string oversize = b64(random_bytes(257));
    const std::string iv16 = b64(random_bytes(16)), iv16_unpadded = b64(random_bytes(16), false);
    const std::string iv17 = b64(random_bytes(17));
    using Op = int (*)(rsakey_t *, unsigned char *, int, const char *);
    struct Case {
        const char *what;
        Op op;
        bool null_dst;
        int dstlen;
        const char *text;
        int result;
    } cases[] = {
        {"decrypt: null output", rsakey_decrypt, true, 16, wrapped.c_str(), -1},
        {"decrypt: null text", rsakey_decrypt, false, 16, nullptr, -1},
        {"decrypt: not Base64", rsakey_decrypt, false, 16, "YW*j", -2},
        {"decrypt: key length + 1 bytes", rsakey_decrypt, false, 16, oversize.c_str(), -2},
        {"decrypt: message longer than the output", rsakey_decrypt, false, 15, wrapped.c_str(), -5},
        {"decrypt: message fits exactly", rsakey_decrypt, false, 16, wrapped.c_str(), 16},
        {"parseiv: padded", rsakey_parseiv, false, 16, iv16.c_str(), 16},
        {"parseiv: unpadded", rsakey_parseiv, false, 16, iv16_unpadded.c_str(), 16},
        {"parseiv: empty", rsakey_parseiv, false, 16, "", 0},
        {"parseiv: 17 bytes", rsakey_parseiv, false, 16, iv17.c_str(), -2},
        {"parseiv: not Base64", rsakey_parseiv, false, 16, "YW*j", -1},
        {"parseiv: null text", rsakey_parseiv, false, 16, nullptr, -1},
        {"parseiv: null output", rsakey_parseiv, true, 16, iv16.c_str(), -1},
    };
    for (const Case &c : cases) {
        unsigned char out[32];
        memset(out, 0x5a, sizeof(out));
        int result = c.op(k, c.null_dst ? nullptr : out, c.dstlen, c.text);
        EXPECT_EQ(result, c.result) << c.what;
        if (result < 0) {
            EXPECT_TRUE(std::all_of(out, out + sizeof(out), [](unsigned char b) { return b == 0x5a; }))
                << c.what;
        }
    }
    unsigned char iv[16];
    ASSERT_EQ(rsakey_parseiv(k, iv, sizeof(iv), iv16_unpadded.c_str()), 16);
    EXPECT_EQ(b64(Bytes(iv, iv + 16), false), iv16_unpadded);
}

TEST(Rsakey, Mfg1WritesWholeBlocksOnlyWhenTheyFit)
{
    const Bytes seed = random_bytes(20);
    unsigned char mask[60];
    EXPECT_EQ(rsakey_mfg1(mask, 59, seed.data(), 20, 41), -1);
    ASSERT_EQ(rsakey_mfg1(mask, 60, seed.data(), 20, 41), 41);
    EXPECT_EQ(Bytes(mask, mask + 60), mgf1(seed, 60));
}

TEST(Rsakey, InitTakesLeadingZerosAndRefusesModuliOutOfRange)
{
    const TestKey &key = key_of(2048);
    ASSERT_TRUE(key.full);
    const Bytes &e = key.parts[1], &d = key.parts[2];
    auto init = [&](const Bytes &n) {
        return Rsakey(rsakey_init(n.data(), static_cast<int>(n.size()), e.data(), static_cast<int>(e.size()),
                                  d.data(), static_cast<int>(d.size()), nullptr, 0, nullptr, 0, nullptr, 0,
                                  nullptr, 0, nullptr, 0));
    };
    Rsakey padded = init(concat({0x00}, key.parts[0]));
    ASSERT_TRUE(padded);
    const std::string challenge = b64(random_bytes(16));
    int r1 = 1, r2 = 1;
    std::string sig = sign(padded.get(), challenge, ipv4, hwaddr, &r1);
    EXPECT_EQ(sig.size(), 342u);
    EXPECT_EQ(sig, sign(key.full.get(), challenge, ipv4, hwaddr, &r2));
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);

    Bytes n513 = concat(Bytes(256, 0x00), Bytes(1, 0x01), key.parts[0]);
    EXPECT_FALSE(init(n513));
    Bytes n512 = concat(Bytes(256, 0x00), key.parts[0]);
    EXPECT_TRUE(init(n512));
    EXPECT_FALSE(init(Bytes(key.parts[0].begin(), key.parts[0].begin() + 42)));
}

// DER of an INTEGER with the given content octets.
Bytes der_integer(const Bytes &content)
{
    Bytes der = {0x02};
    if (content.size() < 0x80) {
        der.push_back(static_cast<unsigned char>(content.size()));
    } else {
        der.insert(der.end(), {0x82, static_cast<unsigned char>(content.size() >> 8),
                               static_cast<unsigned char>(content.size())});
    }
    return concat(der, content);
}

// PEM of a version-0 key holding the first `count` integers of `key`.
std::string pem_with_parts(const TestKey &key, size_t count)
{
    Bytes contents = der_integer({0x00});
    for (size_t i = 0; i < count; i++)
        contents = concat(contents, der_integer(concat({0x00}, key.parts[i])));
    Bytes der = concat({0x30, 0x82, static_cast<unsigned char>(contents.size() >> 8),
                        static_cast<unsigned char>(contents.size())},
                       contents);
    return "-----BEGIN RSA PRIVATE KEY-----\n" + b64(der) + "\n-----END RSA PRIVATE KEY-----\n";
}

TEST(Rsakey, InitPemNeedsNEAndDAndUsesCrtOnlyWithAllFive)
{
    const TestKey &key = key_of(1024);
    ASSERT_TRUE(key.full);
    EXPECT_FALSE(Rsakey(rsakey_init_pem(pem_with_parts(key, 2).c_str())));
    EXPECT_FALSE(Rsakey(rsakey_init_pem("-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n")));
    const std::string challenge = b64(random_bytes(16));
    int r = 1;
    const std::string expected = sign(key.full.get(), challenge, ipv6, hwaddr, &r);
    ASSERT_EQ(r, 0);
    for (size_t count : {3u, 4u, 7u}) {
        Rsakey partial(rsakey_init_pem(pem_with_parts(key, count).c_str()));
        ASSERT_TRUE(partial) << count << " integers";
        EXPECT_EQ(sign(partial.get(), challenge, ipv6, hwaddr, &r), expected) << count << " integers";
        EXPECT_EQ(r, 0) << count << " integers";
    }
}

TEST(RsakeyDeathTest, NullKeyIsAContractViolation)
{
    unsigned char out[16];
    char text[400];
    EXPECT_DEATH(rsakey_sign(nullptr, text, sizeof(text), "", nullptr, 0, nullptr, 0),
                 "rsakey:[0-9]+: assertion failed: rsakey");
    EXPECT_DEATH(rsakey_decrypt(nullptr, out, sizeof(out), ""), "rsakey:[0-9]+: assertion failed: rsakey");
    EXPECT_DEATH(rsakey_parseiv(nullptr, out, sizeof(out), ""), "rsakey:[0-9]+: assertion failed: rsakey");
}

} // namespace
