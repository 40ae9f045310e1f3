// SPDX-License-Identifier: MIT
/* base64: a Base64 codec object with its own alphabet and padding / white-space options. The
 * creator owns a codec; a null codec means the shared default (standard alphabet, padding, no
 * white-space skipping), which any thread may use. A codec of one's own builds its decoding table
 * on its first decode, so it is used by one thread at a time. */
#ifndef RAOP_BASE64_H
#define RAOP_BASE64_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct base64_s base64_t;

/* `alphabet`: 64 ASCII characters without "=", CR or LF (a repeated one decodes to its later
 * position), or null for the standard one. Returns null for any other alphabet or when out of
 * memory. */
base64_t *base64_init(const char *alphabet, int use_padding, int skip_spaces);
void base64_destroy(base64_t *base64);

/* The buffer size base64_encode needs for `srclen` bytes, terminating NUL included. */
int base64_encoded_length(base64_t *base64, int srclen);

/* Writes the text for `srclen` bytes and a NUL into `dst` (base64_encoded_length bytes). Returns
 * the number of characters before the NUL. */
int base64_encode(base64_t *base64, char *dst, const unsigned char *src, int srclen);

/* Decodes the first `srclen` characters of `src` (a NUL ends the text earlier). On success stores
 * a new buffer of exactly the decoded bytes in *dst (free it, also when the count is 0) and
 * returns the count; on failure returns -1 to -7 and stores nothing. */
int base64_decode(base64_t *base64, unsigned char **dst, const char *src, int srclen);

#ifdef __cplusplus
}
#endif

#endif
