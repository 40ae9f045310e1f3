// SPDX-License-Identifier: MIT
/* http_response: builds one response message in its wire form in a single growing buffer:
 * status line, header lines in the order added, then the end of the header section with an
 * optional body. The request handler creates and fills it; whoever holds it destroys it (the
 * connection server after sending). Used on the connection server's thread only. */
#ifndef HTTP_RESPONSE_H
#define HTTP_RESPONSE_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_response_s http_response_t;

/* Writes the status line "<protocol> <code> <message>" CR LF. `code` must be 100 to 999.
 * Returns null when memory runs out. An empty text is written as nothing. */
http_response_t *http_response_init(const char *protocol, int code, const char *message);

/* Appends the line "<name>: <value>" CR LF; an empty name or value is written as nothing. */
void http_response_add_header(http_response_t *response, const char *name, const char *value);

/* Ends the header section, with a Content-Length header and the body when `data` is not null and
 * `datalen` is above 0, else with the empty line alone. Call it exactly once. */
void http_response_finish(http_response_t *response, const char *data, int datalen);

/* The finished message and its length; the bytes stay owned by the response. If memory ran out
 * while the message grew, the message is incomplete: the result is null and the length 0. */
const char *http_response_get_data(http_response_t *response, int *datalen);

/* Frees the response; null is ignored. */
void http_response_destroy(http_response_t *response);

#ifdef __cplusplus
}
#endif

#endif
