// SPDX-License-Identifier: MIT
#include "digest.h"

#include "c_ptr.h"

#include "utils.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace
{

constexpr int md5_length = 16;
constexpr int hex_length = 2 * md5_length;

// MD5 over the texts joined with ":" into 32 hex digits. False when the hash is not available
// (then `hex` is left as it was).
bool md5_hex_joined(char *hex, std::initializer_list<const char *> parts)
{
    c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    bool first = true;
    for (const char *part : parts) {
        if (!first && EVP_DigestUpdate(ctx.get(), ":", 1) != 1) return false;
        if (EVP_DigestUpdate(ctx.get(), part, std::strlen(part)) != 1) return false;
        first = false;
    }
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md5, &length) != 1 || length != md5_length) return false;
    digest_md5_to_hex(md5, hex);
    return true;
}

// The response of RFC 2617 section 3.2.2.1 without qop, into 32 hex digits.
bool compute_response(const char *username, const char *realm, const char *password, const char *nonce,
                      const char *method, const char *uri, char *response)
{
    char ha1[hex_length + 1] = {};
    char ha2[hex_length + 1] = {};
    bool done = md5_hex_joined(ha1, {username, realm, password}) && md5_hex_joined(ha2, {method, uri}) &&
                md5_hex_joined(response, {ha1, nonce, ha2});
    OPENSSL_cleanse(ha1, sizeof ha1); // as good as the password for any nonce of this realm
    return done;
}

void fill_random(unsigned char *bytes, int count)
{
    if (RAND_bytes(bytes, count) == 1) return;
    // The system's entropy source, should OpenSSL's generator be unavailable.
    std::random_device device;
    for (int i = 0; i < count; i++)
        bytes[i] = static_cast<unsigned char>(device());
}

struct credentials {
    const char *username = nullptr;
    const char *realm = nullptr;
    const char *nonce = nullptr;
    const char *uri = nullptr;
    const char *response = nullptr;
};

struct field_name {
    const char *prefix; // name, '=' and the opening quote
    const char *credentials::*value;
};

constexpr field_name field_names[] = {
    {"username=\"", &credentials::username}, {"realm=\"", &credentials::realm},
    {"nonce=\"", &credentials::nonce},       {"uri=\"", &credentials::uri},
    {"response=\"", &credentials::response},
};

// Reads one comma-separated piece of the parameter list in place: a known field with a quoted
// value is stored, anything else is ignored.
void read_field(credentials &fields, char *piece)
{
    while (*piece == ' ')
        piece++;
    size_t length = std::strlen(piece);
    while (length > 0 && piece[length - 1] == ' ')
        piece[--length] = '\0';
    if (length == 0 || piece[length - 1] != '"') return;
    piece[--length] = '\0';
    for (const auto &field : field_names) {
        size_t prefix_length = std::strlen(field.prefix);
        if (std::strncmp(piece, field.prefix, prefix_length) == 0) {
            fields.*field.value = piece + prefix_length;
            return;
        }
    }
}

} // namespace

void digest_md5_to_hex(const unsigned char *md5buf, char *md5hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < md5_length; i++) {
        md5hex[2 * i] = digits[md5buf[i] >> 4];
        md5hex[2 * i + 1] = digits[md5buf[i] & 0x0f];
    }
}

void digest_generate_nonce(char *result, int resultlen)
{
    RAOP_ASSERT("digest", result);
    RAOP_ASSERT("digest", resultlen >= 1 && resultlen <= hex_length + 1);
    unsigned char random[md5_length];
    fill_random(random, md5_length);
    char hex[hex_length];
    digest_md5_to_hex(random, hex);
    std::memset(result, 0, static_cast<size_t>(resultlen));
    std::memcpy(result, hex, static_cast<size_t>(resultlen - 1));
}

void digest_get_response(const char *username, const char *realm, const char *password, const char *nonce,
                         const char *method, const char *uri, char *response)
{
    RAOP_ASSERT("digest", username && realm && password && nonce && method && uri && response);
    compute_response(username, realm, password, nonce, method, uri, response);
}

int digest_is_valid(const char *our_realm, const char *password, const char *our_nonce, const char *method,
                    const char *our_uri, const char *authorization)
{
    RAOP_ASSERT("digest", our_realm && password && our_nonce && method && our_uri);
    if (!authorization) return 0;
    c_ptr<char, std::free> copy(strdup(authorization));
    if (!copy) return 0;
    if (std::strncmp(copy.get(), "Digest", 6) != 0) return 0;

    credentials fields;
    char *cursor = copy.get() + 6;
    while (char *piece = utils_strsep(&cursor, ","))
        read_field(fields, piece);
    if (!fields.username || !fields.realm || !fields.nonce || !fields.uri || !fields.response) return 0;
    if (std::strcmp(fields.realm, our_realm) != 0 || std::strcmp(fields.nonce, our_nonce) != 0 ||
        std::strcmp(fields.uri, our_uri) != 0)
        return 0;

    char expected[hex_length + 1] = {};
    if (!compute_response(fields.username, fields.realm, password, fields.nonce, method, fields.uri,
                          expected))
        return 0;
    // The length is the sender's to know; the digits are compared in constant time, so the time
    // of a refusal does not tell how many leading digits of a guess were right. Hex digits count
    // in either case (some senders write them in upper case).
    bool same = std::strlen(fields.response) == static_cast<size_t>(hex_length);
    if (same) {
        char given[hex_length];
        for (int i = 0; i < hex_length; i++) {
            const char c = fields.response[i];
            given[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        same = CRYPTO_memcmp(given, expected, hex_length) == 0;
        OPENSSL_cleanse(given, sizeof given);
    }
    OPENSSL_cleanse(expected, sizeof expected);
    return same ? 1 : 0;
}
