// SPDX-License-Identifier: MIT
/* http_request: collects one incoming request (method, URL, headers, body) from the bytes that
 * the connection server receives, through a parser of its own. The server creates it, feeds it
 * and destroys it after the request handler has read it; every text it returns stays owned by
 * the request until then. Used on the connection server's thread only. */
#ifndef HTTP_REQUEST_H
#define HTTP_REQUEST_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest body a request may carry, room for cover-art images of several MiB. A larger
 * Content-Length, or a chunked body growing past it, makes the request fail to parse. */
enum { HTTP_REQUEST_MAX_BODY = 16 * 1024 * 1024 };

typedef struct http_request_s http_request_t;

/* A new, empty request whose parser reads absolute URLs in RTSP form when `use_rtsp` is
 * nonzero. Null when memory runs out. */
http_request_t *http_request_init(int use_rtsp);

/* Frees the request and everything it holds; null is ignored. */
void http_request_destroy(http_request_t *request);

/* Parses received bytes and returns how many it took. A request takes no bytes past the end of
 * its message: when the message ends inside the chunk, the result is less than `datalen` and the
 * rest belongs to the next request; once complete, or after an error, the result is 0. */
int http_request_add_data(http_request_t *request, const char *data, int datalen);

int http_request_is_complete(const http_request_t *request);

/* 1 once the bytes could not be parsed (or the body was refused); it stays 1. */
int http_request_has_error(const http_request_t *request);

/* Name and description of the error, "HPE_OK" and "success" when there is none. */
const char *http_request_get_error_name(const http_request_t *request);
const char *http_request_get_error_description(const http_request_t *request);

/* The method's name ("OPTIONS", "ANNOUNCE", ...), null until the request is complete. */
const char *http_request_get_method(const http_request_t *request);

/* The URL as received, null until its first byte has arrived (empty, not null, for the TEARDOWN
 * without a URI that RTSP mode takes, once its version begins). */
const char *http_request_get_url(const http_request_t *request);

/* The value of the first header whose name equals `name` exactly (case counts), or null. */
const char *http_request_get_header(const http_request_t *request, const char *name);

/* The body (not NUL-terminated), null when there is none; its length goes to `*datalen` unless
 * `datalen` is null. */
const char *http_request_get_data(const http_request_t *request, int *datalen);

#ifdef __cplusplus
}
#endif

#endif
