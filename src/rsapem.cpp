// SPDX-License-Identifier: MIT
// rsapem: the PEM body is found by its exact begin and end lines, decoded with a codec that skips
// line breaks, and read as DER: a SEQUENCE with a two-byte length, then INTEGERs. A PKCS #8 key
// ("PRIVATE KEY", what OpenSSL writes by default) is the same PKCS #1 key inside an OCTET STRING of
// a PrivateKeyInfo whose algorithm is rsaEncryption; it is taken out first and read the same way.
// A reader that can't be made says why in errno: ENOMEM when memory ran out, EINVAL when the text
// holds no key it reads.
#include "rsapem.h"

#include "base64.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

struct rsapem_s {
    unsigned char *der;
    int der_len;
    int der_pos;
};

namespace
{

struct pem_label {
    const char *begin;
    const char *end;
};
// PKCS #1 first: its begin line does not contain PKCS #8's, nor the other way round.
const pem_label pkcs1_label = {"-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----"};
const pem_label pkcs8_label = {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"};

// The AlgorithmIdentifier of an RSA key in PKCS #8: SEQUENCE { OID 1.2.840.113549.1.1.1, NULL }.
const unsigned char rsa_algorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                       0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

// decode_body and decode_key: no body that decodes; no memory for decoding it.
constexpr int no_key = -1;
constexpr int no_memory = -2;
// base64_decode's results when one of its two buffers can't be had.
constexpr int base64_no_copy = -1;
constexpr int base64_no_output = -4;
// rsapem_read_vector's result when the copy can't be had.
constexpr int vector_no_memory = -5;

void wipe_free(unsigned char *data, size_t len)
{
    if (!data) return;
    OPENSSL_cleanse(data, len);
    free(data);
}

// Decodes the body between the label's lines; returns its length and stores the bytes, or returns
// no_key or no_memory.
int decode_body(const char *pemstr, const pem_label &label, unsigned char **der)
{
    const char *begin = strstr(pemstr, label.begin);
    const char *end = strstr(pemstr, label.end);
    // The body starts after the begin line and the one line-break character that must follow it.
    const size_t body_offset = strlen(label.begin) + 1;
    if (!begin || !end || end < begin || static_cast<size_t>(end - begin) < body_offset) return no_key;
    const char *body = begin + body_offset;
    if (end - body > INT_MAX) return no_key;

    base64_t *codec = base64_init(nullptr, 0, 1);
    if (!codec) return no_memory;
    int len = base64_decode(codec, der, body, static_cast<int>(end - body));
    base64_destroy(codec);
    if (len == base64_no_copy || len == base64_no_output) return no_memory;
    return len < 0 ? no_key : len;
}

// Reads the tag and length of the DER element at `p` (`remaining` bytes there). Stores the length
// of tag and length octets in *header and the content length in *length and returns 0; returns -2
// when the tag is not `tag`, -3 for a length form other than short, 0x81 and 0x82 or one cut off,
// -1 when fewer than two bytes remain.
int element_header(const unsigned char *p, int remaining, unsigned char tag, int *header, int *length)
{
    if (remaining < 2) return -1;
    if (p[0] != tag) return -2;
    if (p[1] < 0x80) {
        *length = p[1];
        *header = 2;
    } else if (p[1] == 0x81) {
        if (remaining < 3) return -3;
        *length = p[2];
        *header = 3;
    } else if (p[1] == 0x82) {
        if (remaining < 4) return -3;
        *length = (p[2] << 8) | p[3];
        *header = 4;
    } else {
        return -3;
    }
    return 0;
}

// Finds the PKCS #1 key inside a PKCS #8 PrivateKeyInfo: SEQUENCE { INTEGER 0, rsa_algorithm,
// OCTET STRING key [, [0] attributes] }. Stores where the key's bytes start and their count, or
// returns false.
bool pkcs8_inner_key(const unsigned char *der, int der_len, int *key_pos, int *key_len)
{
    int header = 0, length = 0;
    if (element_header(der, der_len, 0x30, &header, &length) != 0 || header + length != der_len) return false;
    int pos = header;
    static const unsigned char version0[] = {0x02, 0x01, 0x00};
    if (der_len - pos < static_cast<int>(sizeof(version0)) ||
        memcmp(der + pos, version0, sizeof(version0)) != 0)
        return false;
    pos += static_cast<int>(sizeof(version0));
    if (der_len - pos < static_cast<int>(sizeof(rsa_algorithm)) ||
        memcmp(der + pos, rsa_algorithm, sizeof(rsa_algorithm)) != 0)
        return false;
    pos += static_cast<int>(sizeof(rsa_algorithm));
    if (element_header(der + pos, der_len - pos, 0x04, &header, &length) != 0 ||
        der_len - pos - header < length)
        return false;
    *key_pos = pos + header;
    *key_len = length;
    pos += header + length;
    // Only the optional attributes may follow the key; they say nothing about it.
    return pos == der_len || der[pos] == 0xa0;
}

// Decodes the key in `pemstr`, PKCS #1 or PKCS #8, and stores its PKCS #1 DER; returns its length,
// no_key or no_memory.
int decode_key(const char *pemstr, unsigned char **der)
{
    int der_len = decode_body(pemstr, pkcs1_label, der);
    if (der_len >= 0 || der_len == no_memory || strstr(pemstr, pkcs1_label.begin)) return der_len;
    der_len = decode_body(pemstr, pkcs8_label, der);
    if (der_len < 0) return der_len;
    int key_pos = 0, key_len = 0;
    if (!pkcs8_inner_key(*der, der_len, &key_pos, &key_len)) {
        wipe_free(*der, static_cast<size_t>(der_len));
        *der = nullptr;
        return no_key;
    }
    memmove(*der, *der + key_pos, static_cast<size_t>(key_len));
    OPENSSL_cleanse(*der + key_len, static_cast<size_t>(der_len - key_len));
    return key_len;
}

} // namespace

namespace
{

// No reader, and why (ENOMEM or EINVAL) in errno.
rsapem_t *no_reader(int why)
{
    errno = why;
    return nullptr;
}

} // namespace

rsapem_t *rsapem_init(const char *pemstr)
{
    RAOP_ASSERT("rsapem", pemstr);
    unsigned char *der = nullptr;
    int der_len = decode_key(pemstr, &der);
    if (der_len < 0) return no_reader(der_len == no_memory ? ENOMEM : EINVAL);
    if (der_len <= 3 || der[0] != 0x30 || der[1] != 0x82 || ((der[2] << 8) | der[3]) != der_len - 4) {
        wipe_free(der, static_cast<size_t>(der_len));
        return no_reader(EINVAL);
    }

    auto *rsapem = static_cast<rsapem_t *>(calloc(1, sizeof(rsapem_t)));
    if (!rsapem) {
        wipe_free(der, static_cast<size_t>(der_len));
        return no_reader(ENOMEM);
    }
    rsapem->der = der;
    rsapem->der_len = der_len;
    rsapem->der_pos = 4;

    unsigned char *version = nullptr;
    int version_len = rsapem_read_vector(rsapem, &version);
    bool two_prime = version_len == 1 && version[0] == 0;
    if (version_len >= 0) free(version);
    if (!two_prime) {
        rsapem_destroy(rsapem);
        return no_reader(version_len == vector_no_memory ? ENOMEM : EINVAL);
    }
    return rsapem;
}

void rsapem_destroy(rsapem_t *rsapem)
{
    if (!rsapem) return;
    wipe_free(rsapem->der, static_cast<size_t>(rsapem->der_len));
    free(rsapem);
}

int rsapem_read_vector(rsapem_t *rsapem, unsigned char **data)
{
    RAOP_ASSERT("rsapem", rsapem);
    RAOP_ASSERT("rsapem", data);
    const unsigned char *p = rsapem->der + rsapem->der_pos;
    int remaining = rsapem->der_len - rsapem->der_pos;
    int length = 0;
    int header = 0;
    int result = element_header(p, remaining, 0x02, &header, &length);
    if (result < 0) return result;
    rsapem->der_pos += header;
    if (remaining - header < length) return -4;

    // One byte more than asked, so that a zero-length INTEGER still gets a buffer of its own.
    auto *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(length) + 1));
    if (!copy) return vector_no_memory;
    memcpy(copy, rsapem->der + rsapem->der_pos, static_cast<size_t>(length));
    rsapem->der_pos += length;
    *data = copy;
    return length;
}
