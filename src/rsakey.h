// SPDX-License-Identifier: MIT
/* rsakey: the receiver's RSA private key and the three operations of the RTSP dialogue that need
 * it (Apple-Challenge signature, unwrapping the OAEP-wrapped AES key, reading the AES IV). The
 * receiver owns the key; it is built on the host's thread and then used by the connection server
 * thread only, one call at a time. Key material is wiped when the key is destroyed. */
#ifndef RAOP_RSAKEY_H
#define RAOP_RSAKEY_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rsakey_s rsakey_t;

/* Builds a key from unsigned big-endian numbers (leading zero bytes allowed): modulus, public and
 * private exponent are required; the five CRT values (primes p and q, d mod (p-1), d mod (q-1),
 * q^-1 mod p) are used only when all five are given, else each may be null. Returns null for a
 * modulus of more than 512 bytes or fewer than 43 significant bytes, a key the arithmetic refuses,
 * or when memory runs out. */
rsakey_t *rsakey_init(const unsigned char *modulus, int mod_len, const unsigned char *pub_exp, int pub_len,
                      const unsigned char *priv_exp, int priv_len, const unsigned char *prime1,
                      int prime1_len, const unsigned char *prime2, int prime2_len, const unsigned char *exp1,
                      int exp1_len, const unsigned char *exp2, int exp2_len, const unsigned char *coeff,
                      int coeff_len);
/* Builds a key from the PEM text of an unencrypted PKCS #1 key; null when it can't be read. */
rsakey_t *rsakey_init_pem(const char *pemstr);
/* Releases the key and wipes its material; null is ignored. */
void rsakey_destroy(rsakey_t *rsakey);

/* Signs the Base64 challenge (with or without "=" padding) followed by the IP address and the
 * hardware address, and writes the signature as unpadded Base64 with a NUL into `dst`. Returns 0;
 * -1 when `dstlen` is too small (343 bytes for a 2048-bit key), -2 when the challenge is null or
 * not Base64, -3 when challenge and addresses exceed the key length less 11 bytes, -4 when the
 * private-key operation fails. `dst` is written only on success. */
int rsakey_sign(rsakey_t *rsakey, char *dst, int dstlen, const char *b64input, const unsigned char *ipaddr,
                int ipaddrlen, const unsigned char *hwaddr, int hwaddrlen);
/* Unwraps the Base64 RSA-OAEP (SHA-1) wrapped message into `dst` and returns its length; -1 for a
 * null `dst` or text, -2 when the text is not Base64 or longer than the key once decoded, -3 and
 * -4 when a mask can't be made, -5 when the message is longer than `dstlen`, -6 when the
 * private-key operation fails. `dst` is written only on success. */
int rsakey_decrypt(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input);
/* Decodes the Base64 IV into `dst` and returns its length; -1 for a null `dst` or text or text
 * that is not Base64, -2 when the IV is longer than `dstlen`. `dst` is written only on success. */
int rsakey_parseiv(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input);

/* MGF1 with SHA-1: writes whole 20-byte blocks of the mask for `seed` covering `masklen` bytes
 * into `mask` and returns `masklen`, or -1 when those blocks don't fit in `mask_size` bytes. */
int rsakey_mfg1(unsigned char *mask, int mask_size, const unsigned char *seed, int seedlen, int masklen);

#ifdef __cplusplus
}
#endif

#endif
