// SPDX-License-Identifier: MIT
/* digest: the server side of HTTP Digest authentication (RFC 2617 without qop) for RTSP requests.
 * Stateless and reentrant: every buffer belongs to the caller, and the functions run on the
 * connection server's thread. */
#ifndef RAOP_DIGEST_H
#define RAOP_DIGEST_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills `result` (`resultlen` from 1 to 33 bytes) with the first `resultlen` - 1 of 32 lower-case
 * hex digits of a fresh random nonce, NUL-terminated. */
void digest_generate_nonce(char *result, int resultlen);

/* 1 when `authorization` (the Authorization header value, null when absent) holds Digest
 * credentials for `our_realm`, `our_nonce` and the request URL `our_uri` whose response matches
 * `password` and `method`; else 0. Any user name is accepted. */
int digest_is_valid(const char *our_realm, const char *password, const char *our_nonce, const char *method,
                    const char *our_uri, const char *authorization);

/* Writes the expected Digest response, 32 lower-case hex digits without a terminator, into
 * `response` (the caller passes a zeroed buffer of 33 bytes). */
void digest_get_response(const char *username, const char *realm, const char *password, const char *nonce,
                         const char *method, const char *uri, char *response);

/* Writes the 16 bytes of `md5buf` as 32 lower-case hex digits, without a terminator. */
void digest_md5_to_hex(const unsigned char *md5buf, char *md5hex);

#ifdef __cplusplus
}
#endif

#endif
