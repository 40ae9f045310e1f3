// SPDX-License-Identifier: MIT
/* rsapem: reads an unencrypted RSA private key (PKCS #1 or PKCS #8) from PEM text and hands out
 * the INTEGER elements of its PKCS #1 DER encoding one by one. The reader owns the decoded DER (wiped when it
 * is destroyed); each element handed out is a new buffer the caller frees. Lives for one key read, on one
 * thread. */
#ifndef RAOP_RSAPEM_H
#define RAOP_RSAPEM_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rsapem_s rsapem_t;

/* Finds the "RSA PRIVATE KEY" body in the NUL-terminated `pemstr` (else a "PRIVATE KEY" body of an
 * RSA key, whose PKCS #1 key it takes out), decodes it and checks the outer SEQUENCE and the
 * version 0 INTEGER. Returns a reader standing on the modulus, or null. */
rsapem_t *rsapem_init(const char *pemstr);
/* Frees the reader and wipes its DER; null is ignored. */
void rsapem_destroy(rsapem_t *rsapem);
/* Reads the next INTEGER and stores a new buffer with its content octets (big-endian, with DER's
 * leading zero byte where it has one) in *data; returns their count. On failure stores nothing and
 * returns -1 (no element left), -2 (not an INTEGER), -3 (bad length form), -4 (content cut off)
 * or -5 (out of memory). */
int rsapem_read_vector(rsapem_t *rsapem, unsigned char **data);

#ifdef __cplusplus
}
#endif

#endif
