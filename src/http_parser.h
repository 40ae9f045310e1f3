// SPDX-License-Identifier: MIT
/* http_parser: an incremental parser that turns the bytes of RTSP and HTTP/1.x messages into
 * callbacks, one byte at a time, without buffering or copying: every part of a message is handed
 * over as a pointer and a length into the caller's input. The owner (the request object) holds
 * the record, whose fields it reads directly; a record belongs to one thread at a time. A
 * request line is strict, with one exception in RTSP mode: "TEARDOWN  RTSP/1.0" (no URI between
 * the two spaces, as some senders write it) hands over an empty URL, one on_url call of length 0. */
#ifndef HTTP_PARSER_H
#define HTTP_PARSER_H

#include "contract.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request line and header bytes allowed in one message; the next one is refused. */
enum { HTTP_PARSER_MAX_HEADER_BYTES = 80 * 1024 };

enum http_parser_type { PARSER_REQUEST = 0, PARSER_RESPONSE = 1, PARSER_EITHER = 2 };

/* Bits of http_parser_t.flags. */
enum http_parser_flags {
    F_CHUNKED = 1,    /* Transfer-Encoding: chunked */
    F_KEEP_ALIVE = 2, /* Connection: keep-alive */
    F_CLOSE = 4,      /* Connection: close */
    F_TRAILING = 8,   /* reading the trailer of a chunked body */
    F_UPGRADE = 16,   /* an Upgrade header was seen */
    F_SKIP_BODY = 32  /* on_headers_complete asked to skip the body */
};

/* The method table: number, enum name, text. */
#define HTTP_METHOD_MAP(XX)                                                                                  \
    XX(0, DELETE, "DELETE")                                                                                  \
    XX(1, GET, "GET")                                                                                        \
    XX(2, HEAD, "HEAD")                                                                                      \
    XX(3, POST, "POST")                                                                                      \
    XX(4, PUT, "PUT")                                                                                        \
    XX(5, CONNECT, "CONNECT")                                                                                \
    XX(6, OPTIONS, "OPTIONS")                                                                                \
    XX(7, TRACE, "TRACE")                                                                                    \
    XX(8, COPY, "COPY")                                                                                      \
    XX(9, LOCK, "LOCK")                                                                                      \
    XX(10, MKCOL, "MKCOL")                                                                                   \
    XX(11, MOVE, "MOVE")                                                                                     \
    XX(12, PROPFIND, "PROPFIND")                                                                             \
    XX(13, PROPPATCH, "PROPPATCH")                                                                           \
    XX(14, UNLOCK, "UNLOCK")                                                                                 \
    XX(15, REPORT, "REPORT")                                                                                 \
    XX(16, MKACTIVITY, "MKACTIVITY")                                                                         \
    XX(17, CHECKOUT, "CHECKOUT")                                                                             \
    XX(18, MERGE, "MERGE")                                                                                   \
    XX(19, M_SEARCH, "M-SEARCH")                                                                             \
    XX(20, NOTIFY, "NOTIFY")                                                                                 \
    XX(21, SUBSCRIBE, "SUBSCRIBE")                                                                           \
    XX(22, UNSUBSCRIBE, "UNSUBSCRIBE")                                                                       \
    XX(23, PATCH, "PATCH")                                                                                   \
    XX(24, DESCRIBE, "DESCRIBE")                                                                             \
    XX(25, ANNOUNCE, "ANNOUNCE")                                                                             \
    XX(26, SETUP, "SETUP")                                                                                   \
    XX(27, PLAY, "PLAY")                                                                                     \
    XX(28, PAUSE, "PAUSE")                                                                                   \
    XX(29, TEARDOWN, "TEARDOWN")                                                                             \
    XX(30, GET_PARAMETER, "GET_PARAMETER")                                                                   \
    XX(31, SET_PARAMETER, "SET_PARAMETER")                                                                   \
    XX(32, REDIRECT, "REDIRECT")                                                                             \
    XX(33, RECORD, "RECORD")                                                                                 \
    XX(34, FLUSH, "FLUSH")                                                                                   \
    XX(35, SETPEERS, "SETPEERS")                                                                             \
    XX(36, SETPEERSX, "SETPEERSX")                                                                           \
    XX(37, FLUSHBUFFERED, "FLUSHBUFFERED")                                                                   \
    XX(38, SETRATEANCHORTIME, "SETRATEANCHORTIME")

enum http_method {
#define HTTP_METHOD_ENUM(num, name, text) HTTP_##name = num,
    HTTP_METHOD_MAP(HTTP_METHOD_ENUM)
#undef HTTP_METHOD_ENUM
};

/* How many methods the table holds; their numbers run from 0 to HTTP_METHOD_COUNT - 1. */
enum {
#define HTTP_METHOD_ONE(num, name, text) +1
    HTTP_METHOD_COUNT = 0 HTTP_METHOD_MAP(HTTP_METHOD_ONE)
#undef HTTP_METHOD_ONE
};

/* The error table: enum name and description, indexed by http_parser_t.error_code. */
#define HTTP_ERRNO_MAP(XX)                                                                                   \
    XX(OK, "success")                                                                                        \
    XX(CB_message_begin, "the on_message_begin callback failed")                                             \
    XX(CB_path, "the on_path callback failed")                                                               \
    XX(CB_query_string, "the on_query_string callback failed")                                               \
    XX(CB_url, "the on_url callback failed")                                                                 \
    XX(CB_fragment, "the on_fragment callback failed")                                                       \
    XX(CB_header_field, "the on_header_field callback failed")                                               \
    XX(CB_header_value, "the on_header_value callback failed")                                               \
    XX(CB_headers_complete, "the on_headers_complete callback failed")                                       \
    XX(CB_body, "the on_body callback failed")                                                               \
    XX(CB_message_complete, "the on_message_complete callback failed")                                       \
    XX(INVALID_EOF_STATE, "stream ended at an unexpected time")                                              \
    XX(HEADER_OVERFLOW, "too many header bytes seen; overflow detected")                                     \
    XX(CLOSED_CONNECTION, "data received after completed connection: close message")                         \
    XX(INVALID_VERSION, "invalid HTTP version")                                                              \
    XX(INVALID_STATUS, "invalid HTTP status code")                                                           \
    XX(INVALID_METHOD, "invalid HTTP method")                                                                \
    XX(INVALID_URL, "invalid URL")                                                                           \
    XX(INVALID_HOST, "invalid host")                                                                         \
    XX(INVALID_PORT, "invalid port")                                                                         \
    XX(INVALID_PATH, "invalid path")                                                                         \
    XX(INVALID_QUERY_STRING, "invalid query string")                                                         \
    XX(INVALID_FRAGMENT, "invalid fragment")                                                                 \
    XX(LF_EXPECTED, "LF character expected")                                                                 \
    XX(INVALID_HEADER_TOKEN, "invalid character in header")                                                  \
    XX(INVALID_CONTENT_LENGTH, "invalid character in content-length header")                                 \
    XX(INVALID_CHUNK_SIZE, "invalid character in chunk size header")                                         \
    XX(INVALID_CONSTANT, "invalid constant string")                                                          \
    XX(INVALID_INTERNAL_STATE, "encountered unexpected internal state")                                      \
    XX(STRICT, "strict mode assertion failed")                                                               \
    XX(UNKNOWN, "an unknown error occurred")

enum http_errno {
#define HTTP_ERRNO_ENUM(name, description) HPE_##name,
    HTTP_ERRNO_MAP(HTTP_ERRNO_ENUM)
#undef HTTP_ERRNO_ENUM
};

typedef struct http_parser_s http_parser_t;

/* The owner's record of callbacks; any entry may be null. A callback returns 0 to go on and
 * anything else to fail, except that on_headers_complete may return 1 to skip the body and the
 * result of on_body is ignored. Data pointers are valid only during the call; one item may come
 * in several calls when it spans input pieces. */
typedef int (*http_parser_cb_t)(http_parser_t *parser);
typedef int (*http_parser_data_cb_t)(http_parser_t *parser, const char *at, size_t length);

typedef struct http_parser_callbacks_s {
    http_parser_cb_t on_message_begin;
    http_parser_data_cb_t on_url;
    http_parser_data_cb_t on_header_field;
    http_parser_data_cb_t on_header_value;
    http_parser_cb_t on_headers_complete;
    http_parser_data_cb_t on_body;
    http_parser_cb_t on_message_complete;
} http_parser_callbacks_t;

/* The parser's whole state. The owner creates it zeroed, calls http_parser_init, and reads
 * method, version_major, version_minor, flags, error_code and upgrade. */
struct http_parser_s {
    unsigned char use_rtsp; /* 1: absolute URLs name a numeric host and no separate port */
    unsigned int type : 2;  /* enum http_parser_type */
    unsigned int flags : 6; /* enum http_parser_flags */
    unsigned char state;
    unsigned char header_state;
    unsigned char index;
    uint32_t nread;         /* header-phase bytes of the current message */
    int64_t content_length; /* body or chunk bytes still expected; -1: no Content-Length */
    unsigned short version_major;
    unsigned short version_minor;
    unsigned short status_code;  /* responses only */
    unsigned char method;        /* enum http_method */
    unsigned int error_code : 7; /* enum http_errno */
    unsigned int upgrade : 1;
    void *owner; /* the owner's context, never touched by the parser */
};

void http_parser_init(http_parser_t *parser, enum http_parser_type type, int use_rtsp);

/* Parses `len` bytes and returns how many were consumed: `len` on success, else the offset at
 * which parsing stopped, with error_code set. A parser that has failed refuses everything after
 * (returns 0). `len` 0 tells the parser that the input has ended. After an upgrade the result is
 * the length up to the end of the header section; the rest is left to the owner. */
size_t http_parser_execute(http_parser_t *parser, const http_parser_callbacks_t *callbacks, const char *data,
                           size_t len);

/* 1 if the connection may carry another message after the current one, else 0. */
int http_should_keep_alive(const http_parser_t *parser);

const char *http_method_str(enum http_method method);

/* `err` must be below the size of the error table. */
const char *http_errno_name(enum http_errno err);
const char *http_errno_description(enum http_errno err);

#ifdef __cplusplus
}
#endif

#endif
