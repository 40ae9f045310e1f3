// SPDX-License-Identifier: MIT
// rsapem: the PEM body is found by its exact begin and end lines, decoded with a codec that skips
// line breaks, and read as DER: a SEQUENCE with a two-byte length, then INTEGERs.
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

const char pem_begin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char pem_end[] = "-----END RSA PRIVATE KEY-----";
// The body starts after the begin line and the one line-break character that must follow it.
constexpr size_t body_offset = sizeof(pem_begin);

void wipe_free(unsigned char *data, size_t len)
{
    if (!data) return;
    OPENSSL_cleanse(data, len);
    free(data);
}

// Decodes the body between the markers; returns its length and stores the bytes, or returns -1.
int decode_body(const char *pemstr, unsigned char **der)
{
    const char *begin = strstr(pemstr, pem_begin);
    const char *end = strstr(pemstr, pem_end);
    if (!begin || !end || end < begin || static_cast<size_t>(end - begin) < body_offset) return -1;
    const char *body = begin + body_offset;
    if (end - body > INT_MAX) return -1;

    base64_t *codec = base64_init(nullptr, 0, 1);
    if (!codec) return -1;
    int len = base64_decode(codec, der, body, static_cast<int>(end - body));
    base64_destroy(codec);
    return len < 0 ? -1 : len;
}

} // namespace

rsapem_t *rsapem_init(const char *pemstr)
{
    RAOP_ASSERT("rsapem", pemstr);
    unsigned char *der = nullptr;
    int der_len = decode_body(pemstr, &der);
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
    if (remaining < 2) return -1;
    if (p[0] != 0x02) return -2;

    int length;
    int header;
    if (p[1] < 0x80) {
        length = p[1];
        header = 2;
    } else if (p[1] == 0x81) {
        if (remaining < 3) return -3;
        length = p[2];
        header = 3;
    } else if (p[1] == 0x82) {
        if (remaining < 4) return -3;
        length = (p[2] << 8) | p[3];
        header = 4;
    } else {
        return -3;
    }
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
