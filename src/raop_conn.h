// SPDX-License-Identifier: MIT
/* raop_conn: the receiver's three connection callbacks (set-up, request handling, tear-down) for
 * callers that drive a connection without the connection server, such as the fuzz targets. The
 * connection record returned by raop_conn_init is the caller's until raop_conn_destroy. Call them
 * from one thread at a time, as the server thread does; not exported from the shared library. */
#ifndef RAOP_CONN_H
#define RAOP_CONN_H

#include "http_request.h"
#include "http_response.h"
#include "raop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new connection record for a client with the given local and remote address bytes (4 or 16
 * each), with its own nonce; null when memory runs out. */
void *raop_conn_init(raop_t *raop, const unsigned char *local, int local_len, const unsigned char *remote,
                     int remote_len);

/* Handles one complete request; `*response` is null on entry and holds the finished response, or
 * stays null when the request gets none. The caller destroys both. */
void raop_conn_request(void *conn, http_request_t *request, http_response_t **response);

/* Stops and destroys the connection's stream, if any, and frees the record. */
void raop_conn_destroy(void *conn);

/* How long a connection without a stream may stay silent before it is closed (30 s unless set);
 * for tests. Call while the receiver is stopped. */
void raop_set_idle_timeout(raop_t *raop, int milliseconds);

/* What source addresses may do (stream starts, wrong passwords, pacing bursts) is remembered for at
 * most this many addresses at once. */
#define RAOP_GUESS_ADDRESSES 1024

/* How many source addresses are remembered now; for tests. Call while the receiver is stopped, or
 * from the thread that drives the connections. */
size_t raop_guess_addresses(raop_t *raop);

/* How many streams one source address starts in a row (8 unless set) and how often one more comes
 * back (10 s); for tests that start many streams from one address. Call while the receiver is
 * stopped. */
void raop_set_stream_budget(raop_t *raop, int burst, int refill_ms);

#ifdef __cplusplus
}
#endif

#endif
