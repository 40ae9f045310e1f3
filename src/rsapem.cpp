// SPDX-License-Identifier: MIT
// rsapem: the PEM body is found by its exact begin and end lines, decoded with a codec that skips
// line breaks, and read as DER: a SEQUENCE with a two-byte length, then INTEGERs. A PKCS #8 key
// ("PRIVATE KEY", what OpenSSL writes by default) is the same PKCS #1 key inside an OCTET STRING of
// a PrivateKeyInfo whose algorithm is rsaEncryption; it is taken out first and read the same way.
#include "rsapem.h"

#include "base64.h"

#include <openssl/crypto.h>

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

void wipe_free(unsigned char *data, size_t len)
{
    if (!data) return;
    OPENSSL_cleanse(data, len);
    free(data);
}

// Decodes the body between the label's lines; returns its length and stores the bytes, or returns
// -1.
int decode_body(const char *pemstr, const pem_label &label, unsigned char **der)
{
    const char *begin = strstr(pemstr, label.begin);
    const char *end = strstr(pemstr, label.end);
    // The body starts after the begin line and the one line-break character that must follow it.
    const size_t body_offset = strlen(label.begin) + 1;
    if (!begin || !end || end < begin || static_cast<size_t>(end - begin) < body_offset) return -1;
    const char *body = begin + body_offset;
    if (end - body > INT_MAX) return -1;

    base64_t *codec = base64_init(nullptr, 0, 1);
    if (!codec) return -1;
    int len = base64_decode(codec, der, body, static_cast<int>(end - body));
    base64_destroy(codec);
    return len < 0 ? -1 : len;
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

// Decodes the key in `pemstr`, PKCS #1 or PKCS #8, and stores its PKCS #1 DER; returns its length
// or -1.
int decode_key(const char *pemstr, unsigned char **der)
{
    int der_len = decode_body(pemstr, pkcs1_label, der);
    if (der_len >= 0 || strstr(pemstr, pkcs1_label.begin)) return der_len;
    der_len = decode_body(pemstr, pkcs8_label, der);
    if (der_len < 0) return -1;
    int key_pos = 0, key_len = 0;
    if (!pkcs8_inner_key(*der, der_len, &key_pos, &key_len)) {
        wipe_free(*der, static_cast<size_t>(der_len));
        *der = nullptr;
        return -1;
    }
    memmove(*der, *der + key_pos, static_cast<size_t>(key_len));
    OPENSSL_cleanse(*der + key_len, static_cast<size_t>(der_len - key_len));
    return key_len;
}

} // namespace

rsapem_t *rsapem_init(const char *pemstr)
{
    RAOP_ASSERT("rsapem", pemstr);
    unsigned char *der = nullptr;
    int der_len = decode_key(pemstr, &der);
    if (der_len < 0) return nullptr;
    if (der_len <= 3 || der[0] != 0x30 || der[1] != 0x82 || ((der[2] << 8) | der[3]) != der_len - 4) {
        wipe_free(der, static_cast<size_t>(der_len));
        return nullptr;
    }

    auto *rsapem = static_cast<rsapem_t *>(calloc(1, sizeof(rsapem_t)));
    if (!rsapem) {
        wipe_free(der, static_cast<size_t>(der_len));
        return nullptr;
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
        return nullptr;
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
    if (!copy) return -5;
    memcpy(copy, rsapem->der + rsapem->der_pos, static_cast<size_t>(length));
    rsapem->der_pos += length;
    *data = copy;
    return length;
}
