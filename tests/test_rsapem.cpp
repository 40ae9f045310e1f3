// SPDX-License-Identifier: MIT
// The PEM key reader against keys that OpenSSL generates here, in their PEM text and in crafted
// DER variants.
#include "rsapem.h"

#include "support/test_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// One generated key (the process's shared key of its size): its OpenSSL object, its PKCS #1 DER,
// OpenSSL's PEM text of it, and OpenSSL's PKCS #8 PEM text and DER of it.
struct TestKey {
    EVP_PKEY *pkey = nullptr; // owned by support::shared_key
    Bytes der;
    std::string pem;
    std::string pkcs8_pem;
    Bytes pkcs8_der;
};

TestKey make_key(unsigned bits)
{
    const support::Key &generated = support::shared_key(bits);
    TestKey key;
    key.pkey = generated.pkey();
    key.der = generated.der();
    key.pem = generated.pem();
    key.pkcs8_pem = generated.pkcs8_pem();
    key.pkcs8_der = generated.pkcs8_der();
    return key;
}

const TestKey &key_of(unsigned bits)
{
    // Each size is generated on first use only: every test runs in a process of its own.
    if (bits == 1024) {
        static const TestKey key1024 = make_key(1024);
        return key1024;
    }
    static const TestKey key2048 = make_key(2048);
    return key2048;
}

// The content octets DER gives a positive integer: big-endian, a zero byte first when the top bit
// is set.
Bytes der_content(const EVP_PKEY *pkey, const char *name)
{
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    if (BN_num_bits(bn) % 8 == 0) out.insert(out.begin(), 0);
    BN_free(bn);
    return out;
}

// PEM text of a DER blob in 64-character lines, written with OpenSSL's encoder.
std::string pem_of(const Bytes &der, const std::string &eol = "\n",
                   const std::string &label = "RSA PRIVATE KEY")
{
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), der.data(),
                            static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    std::string pem = "-----BEGIN " + label + "-----" + eol;
    for (size_t i = 0; i < b64.size(); i += 64)
        pem += b64.substr(i, 64) + eol;
    return pem + "-----END " + label + "-----" + eol;
}

std::string pkcs8_pem_of(const Bytes &der)
{
    return pem_of(der, "\n", "PRIVATE KEY");
}

// A DER SEQUENCE in the two-byte length form around the given contents.
Bytes sequence(const Bytes &contents)
{
    Bytes der = {0x30, 0x82, static_cast<unsigned char>(contents.size() >> 8),
                 static_cast<unsigned char>(contents.size())};
    der.insert(der.end(), contents.begin(), contents.end());
    return der;
}

// The PKCS #8 PrivateKeyInfo of an RSA key around its PKCS #1 DER, as its parts are laid out: the
// version, the algorithm (rsaEncryption with NULL parameters), the key in an OCTET STRING, and
// what follows the key.
struct Pkcs8Parts {
    Bytes version = {0x02, 0x01, 0x00};
    Bytes algorithm = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                       0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
    Bytes key_header; // empty: OCTET STRING with the two-byte length of the key
    Bytes key;
    Bytes after_key;
};

Bytes pkcs8_of(const Pkcs8Parts &parts)
{
    Bytes contents = parts.version;
    contents.insert(contents.end(), parts.algorithm.begin(), parts.algorithm.end());
    Bytes header = parts.key_header;
    if (header.empty())
        header = {0x04, 0x82, static_cast<unsigned char>(parts.key.size() >> 8),
                  static_cast<unsigned char>(parts.key.size())};
    contents.insert(contents.end(), header.begin(), header.end());
    contents.insert(contents.end(), parts.key.begin(), parts.key.end());
    contents.insert(contents.end(), parts.after_key.begin(), parts.after_key.end());
    return sequence(contents);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

struct Reader {
    explicit Reader(const std::string &pem) : r(rsapem_init(pem.c_str())) {}
    ~Reader() { rsapem_destroy(r); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    rsapem_t *r;
};

// Reads one element; a failure comes back as its result code with no bytes.
struct Element {
    int result;
    Bytes bytes;
};

Element read_element(rsapem_t *r)
{
    unsigned char *data = nullptr;
    Element e{rsapem_read_vector(r, &data), {}};
    if (e.result >= 0) {
        e.bytes.assign(data, data + e.result);
        free(data);
    } else {
        EXPECT_EQ(data, nullptr) << "a failed read stored a buffer";
    }
    return e;
}

const char *const pkcs1_order[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

class RsapemKey : public testing::TestWithParam<unsigned>
{
};

TEST_P(RsapemKey, EightReadsGiveTheIntegersInOrderThenNoneIsLeft)
{
    const TestKey &key = key_of(GetParam());
    ASSERT_TRUE(key.pkey);
    Reader reader(key.pem);
    ASSERT_NE(reader.r, nullptr);
    for (const char *name : pkcs1_order) {
        Element e = read_element(reader.r);
        EXPECT_EQ(e.result, static_cast<int>(e.bytes.size()));
        EXPECT_EQ(e.bytes, der_content(key.pkey, name)) << name;
    }
    EXPECT_EQ(read_element(reader.r).result, -1);
    EXPECT_EQ(read_element(reader.r).result, -1);
}

TEST_P(RsapemKey, LayoutVariantsReadTheSameModulusAndCoefficient)
{
    const TestKey &key = key_of(GetParam());
    const std::string body = pem_of(key.der);
    const std::string variants[] = {
        replace_all(body, "\n", "\r\n"),
        "# receiver key\nProc: none\n" + body,
        body.substr(0, body.size() - 1) + " and text after the end line",
        replace_all(body, "\n", "\n \t"),
    };
    for (const std::string &pem : variants) {
        Reader reader(pem);
        ASSERT_NE(reader.r, nullptr) << pem;
        EXPECT_EQ(read_element(reader.r).bytes, der_content(key.pkey, OSSL_PKEY_PARAM_RSA_N));
        for (int i = 1; i < 7; i++)
            read_element(reader.r);
        EXPECT_EQ(read_element(reader.r).bytes, der_content(key.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, RsapemKey, testing::Values(1024u, 2048u));

TEST(Rsapem, ModulusOfA2048BitKeyHasItsLeadingZeroByte)
{
    Reader reader(key_of(2048).pem);
    ASSERT_NE(reader.r, nullptr);
    Element modulus = read_element(reader.r);
    ASSERT_EQ(modulus.result, 257);
    EXPECT_EQ(modulus.bytes[0], 0);
    EXPECT_GE(modulus.bytes[1], 0x80);
}

TEST(Rsapem, RefusesTextsThatAreNotAReadableKey)
{
    const Bytes &der = key_of(1024).der;
    const std::string pem = pem_of(der);
    const std::string begin = "-----BEGIN RSA PRIVATE KEY-----";
    const std::string end = "-----END RSA PRIVATE KEY-----";

    Bytes bad_tag = der;
    bad_tag[0] = 0x31;
    Bytes short_form = {0x30, 0x03, 0x02, 0x01, 0x00};
    Bytes long_form_81 = der;
    long_form_81[1] = 0x81;
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes version1 = der;
    ASSERT_EQ(version1[4], 0x02);
    version1[6] = 1;
    // 02 02 00 00 in place of 02 01 00, with the outer length grown by one.
    Bytes two_byte_version(der.begin() + 4, der.end());
    two_byte_version[1] = 2;
    two_byte_version.insert(two_byte_version.begin() + 2, 0);
    two_byte_version = sequence(two_byte_version);
    Bytes no_version = sequence({});
    Bytes version_not_integer = sequence({0x04, 0x01, 0x00});

    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty text", ""},
        {"no begin line", pem.substr(begin.size())},
        {"no end line", pem.substr(0, pem.find(end))},
        {"lower-case label", replace_all(pem, "RSA PRIVATE KEY", "rsa private key")},
        {"PKCS #8 label", replace_all(pem, "RSA PRIVATE KEY", "PRIVATE KEY")},
        {"end line before begin line", end + "\n" + pem.substr(0, pem.find(end))},
        {"end line inside the begin line's break", begin + end + "\n"},
        {"body right after the begin line", replace_all(pem, begin + "\n", begin)},
        {"character outside the alphabet", replace_all(pem, begin + "\n", begin + "\nMII*")},
        {"encrypted key headers",
         replace_all(pem, begin + "\n", begin + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n")},
        {"outer tag not SEQUENCE", pem_of(bad_tag)},
        {"outer length in short form", pem_of(short_form)},
        {"outer length in 0x81 form", pem_of(long_form_81)},
        {"outer length short of the DER", pem_of(trailing)},
        {"DER of three bytes", pem_of({0x30, 0x82, 0x00})},
        {"version 1", pem_of(version1)},
        {"version in two bytes", pem_of(two_byte_version)},
        {"no version", pem_of(no_version)},
        {"version not an INTEGER", pem_of(version_not_integer)},
    };
    for (const Case &c : cases) {
        rsapem_t *r = rsapem_init(c.text.c_str());
        EXPECT_EQ(r, nullptr) << c.what;
        rsapem_destroy(r);
    }
}

TEST(Rsapem, ElementReadsReportEachMalformedForm)
{
    struct Case {
        const char *what;
        Bytes elements;           // after the version INTEGER
        std::vector<int> results; // of successive reads
        Bytes last;               // bytes of the last successful read
    } cases[] = {
        {"zero-length INTEGER", {0x02, 0x00}, {0, -1}, {}},
        {"0x81 length form", {0x02, 0x81, 0x02, 0xAA, 0xBB}, {2, -1}, {0xAA, 0xBB}},
        {"0x82 length form", {0x02, 0x82, 0x00, 0x01, 0xCC}, {1, -1}, {0xCC}},
        {"one byte left", {0x02}, {-1}, {}},
        {"not an INTEGER", {0x04, 0x01, 0x00}, {-2, -2}, {}},
        {"0x80 length form", {0x02, 0x80, 0x00}, {-3}, {}},
        {"0x83 length form", {0x02, 0x83, 0x00, 0x00, 0x01}, {-3}, {}},
        {"0x81 length byte cut off", {0x02, 0x81}, {-3}, {}},
        {"0x82 length bytes cut off", {0x02, 0x82, 0x01}, {-3}, {}},
        {"content cut off, the next read starts past the header",
         {0x02, 0x04, 0x02, 0x01, 0x07},
         {-4, 1, -1},
         {0x07}},
    };
    for (const Case &c : cases) {
        Bytes contents = {0x02, 0x01, 0x00};
        contents.insert(contents.end(), c.elements.begin(), c.elements.end());
        Reader reader(pem_of(sequence(contents)));
        ASSERT_NE(reader.r, nullptr) << c.what;
        Bytes last;
        for (int expected : c.results) {
            Element e = read_element(reader.r);
            EXPECT_EQ(e.result, expected) << c.what;
            if (e.result >= 0) last = e.bytes;
        }
        EXPECT_EQ(last, c.last) << c.what;
    }
}

TEST_P(RsapemKey, Pkcs8TextReadsTheIntegersOfItsPkcs1Key)
{
    const TestKey &key = key_of(GetParam());
    ASSERT_NE(key.pkcs8_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    Pkcs8Parts parts;
    parts.key = key.der;
    ASSERT_EQ(pkcs8_of(parts), key.pkcs8_der) << "the test's PKCS #8 layout is OpenSSL's";
    for (const std::string &pem :
         {key.pkcs8_pem, "# receiver key\n" + replace_all(key.pkcs8_pem, "\n", "\r\n")}) {
        Reader reader(pem);
        ASSERT_NE(reader.r, nullptr) << pem;
        for (const char *name : pkcs1_order)
            EXPECT_EQ(read_element(reader.r).bytes, der_content(key.pkey, name)) << name;
        EXPECT_EQ(read_element(reader.r).result, -1);
    }
}

TEST(Rsapem, Pkcs8KeysOtherThanAnRsaKeyInfoAreRefused)
{
    const TestKey &key = key_of(1024);
    auto with = [&](void (*change)(Pkcs8Parts &)) {
        Pkcs8Parts parts;
        parts.key = key.der;
        change(parts);
        return pkcs8_of(parts);
    };
    Bytes outer_short = with([](Pkcs8Parts &) {});
    outer_short.push_back(0x00); // a byte after the outer SEQUENCE
    struct Case {
        const char *what;
        Bytes der;
        bool accepted;
    } cases[] = {
        {"PrivateKeyInfo of an RSA key", with([](Pkcs8Parts &) {}), true},
        {"attributes after the key", with([](Pkcs8Parts &p) {
             p.after_key = {0xa0, 0x00};
         }),
         true},
        {"key length in the 0x81 form", with([](Pkcs8Parts &p) {
             p.key = {0x30, 0x82, 0x00, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05};
             p.key_header = {0x04, 0x81, 0x0a};
         }),
         true},
        {"version 1", with([](Pkcs8Parts &p) {
             p.version = {0x02, 0x01, 0x01};
         }),
         false},
        {"no version", with([](Pkcs8Parts &p) { p.version = {}; }), false},
        {"EC public key algorithm", with([](Pkcs8Parts &p) {
             p.algorithm = {0x30, 0x09, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
         }),
         false},
        {"RSA algorithm without its NULL parameters", with([](Pkcs8Parts &p) {
             p.algorithm = {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
         }),
         false},
        {"RSASSA-PSS algorithm", with([](Pkcs8Parts &p) { p.algorithm[12] = 0x0a; }), false},
        {"key in a BIT STRING", with([](Pkcs8Parts &p) {
             p.key_header = {0x03, 0x82, 0x02, 0x5d};
         }),
         false},
        {"key length past the end", with([](Pkcs8Parts &p) {
             p.key_header = {0x04, 0x82, static_cast<unsigned char>((p.key.size() + 1) >> 8),
                             static_cast<unsigned char>(p.key.size() + 1)};
         }),
         false},
        {"key length in the 0x83 form", with([](Pkcs8Parts &p) {
             p.key_header = {0x04, 0x83, 0x00, 0x02, 0x5d};
         }),
         false},
        {"something other than attributes after the key", with([](Pkcs8Parts &p) {
             p.after_key = {0x05, 0x00};
         }),
         false},
        {"a byte after the outer SEQUENCE", outer_short, false},
        {"key not a PKCS #1 SEQUENCE", with([](Pkcs8Parts &p) { p.key[0] = 0x31; }), false},
        {"PKCS #1 key with version 1", with([](Pkcs8Parts &p) { p.key[6] = 0x01; }), false},
        {"key left empty", with([](Pkcs8Parts &p) { p.key = {}; }), false},
        {"PKCS #1 DER itself", key.der, false},
    };
    for (const Case &c : cases) {
        Reader reader(pkcs8_pem_of(c.der));
        if (!c.accepted) {
            EXPECT_EQ(reader.r, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(reader.r, nullptr) << c.what;
        EXPECT_GE(read_element(reader.r).result, 0) << c.what;
    }
    // Only the plain label: an encrypted PKCS #8 key is not read.
    const std::string encrypted = replace_all(key.pkcs8_pem, "PRIVATE KEY", "ENCRYPTED PRIVATE KEY");
    EXPECT_EQ(Reader(encrypted).r, nullptr);
    // A PKCS #1 label that does not hold a readable key is refused, even with a PKCS #8 key after it.
    EXPECT_EQ(Reader("-----BEGIN RSA PRIVATE KEY-----\n" + key.pkcs8_pem).r, nullptr);
}

TEST(RsapemDeathTest, NullReaderIsAContractViolation)
{
    unsigned char *data = nullptr;
    EXPECT_DEATH(rsapem_read_vector(nullptr, &data), "rsapem:[0-9]+: assertion failed: rsapem");
}

} // namespace
