// SPDX-License-Identifier: MIT
// http_request: the server's request object. It uses the C allocator (malloc, calloc, realloc,
// free) on purpose, for every block it owns: its tests link with -Wl,--wrap for those functions and
// fail each allocation in turn, to show that running out of memory leaves a consistent request
// (an error state) and never a crash or a leak.
#include "http_request.h"

#include "http_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

struct http_request_s {
    http_parser_t parser;
    http_parser_callbacks_t parser_callbacks;
    const char *method; /* from the parser's method table, set at the end of the message */
    char *url;
    char **headers; /* names in the even slots, each value in the slot after its name */
    int headers_capacity;
    int headers_index; /* the slot written last, or being written */
    char *data;
    int datalen;
    int datacap; /* room at `data`: grown by doubling, so a body that arrives in small pieces costs linear
                    time */
    int complete;
    http_errno body_error; /* HPE_CB_body once the body was refused or could not be stored */
};

namespace
{

http_request_t *owner_of(http_parser_t *parser)
{
    return static_cast<http_request_t *>(parser->owner);
}

// The request's error: its own body error first, then the parser's. The parser stops on the
// first byte of a following message with HPE_CB_message_begin (see on_message_begin): that stop
// is the end of this request, not an error.
http_errno current_error(const http_request_t *request)
{
    if (request->body_error != HPE_OK) return request->body_error;
    auto err = static_cast<http_errno>(request->parser.error_code);
    return err == HPE_CB_message_begin ? HPE_OK : err;
}

// Appends a piece to a NUL-terminated text (null counts as empty), as text: a NUL byte in the
// piece ends what is taken. False when memory runs out; the text is then unchanged.
bool append_text(char **text, const char *piece, size_t length)
{
    size_t old = *text ? std::strlen(*text) : 0;
    auto *grown = static_cast<char *>(std::realloc(*text, old + length + 1));
    if (!grown) return false;
    size_t take = strnlen(piece, length);
    std::memcpy(grown + old, piece, take);
    grown[old + take] = '\0';
    *text = grown;
    return true;
}

// A request holds one message: the first byte of a following one stops the parser there, so
// add_data reports the bytes of this message alone.
int on_message_begin(http_parser_t *parser)
{
    return owner_of(parser)->complete ? 1 : 0;
}

int on_url(http_parser_t *parser, const char *at, size_t length)
{
    http_request_t *request = owner_of(parser);
    return append_text(&request->url, at, length) ? 0 : 1;
}

int on_header_field(http_parser_t *parser, const char *at, size_t length)
{
    http_request_t *request = owner_of(parser);
    if (request->headers_index % 2 == 1) request->headers_index++;
    if (request->headers_index == request->headers_capacity) {
        int capacity = request->headers_capacity + 2;
        auto *grown = static_cast<char **>(
            std::realloc(request->headers, static_cast<size_t>(capacity) * sizeof(char *)));
        if (!grown) return 1;
        grown[capacity - 2] = nullptr;
        grown[capacity - 1] = nullptr;
        request->headers = grown;
        request->headers_capacity = capacity;
    }
    return append_text(&request->headers[request->headers_index], at, length) ? 0 : 1;
}

// A value always follows its name, whose call made room for the value's slot.
int on_header_value(http_parser_t *parser, const char *at, size_t length)
{
    http_request_t *request = owner_of(parser);
    if (request->headers_index % 2 == 0) request->headers_index++;
    return append_text(&request->headers[request->headers_index], at, length) ? 0 : 1;
}

// Refuses an announced body above the limit before any of it is stored.
int on_headers_complete(http_parser_t *parser)
{
    bool by_length = !(parser->flags & F_CHUNKED);
    return by_length && parser->content_length > HTTP_REQUEST_MAX_BODY ? -1 : 0;
}

// The parser ignores this callback's result, so a refused body is recorded in the request; the
// next callback that counts then stops the parser.
int on_body(http_parser_t *parser, const char *at, size_t length)
{
    http_request_t *request = owner_of(parser);
    if (request->body_error != HPE_OK) return 0;
    if (length > static_cast<size_t>(HTTP_REQUEST_MAX_BODY - request->datalen)) {
        request->body_error = HPE_CB_body;
        return 0;
    }
    size_t total = static_cast<size_t>(request->datalen) + length;
    if (total > static_cast<size_t>(request->datacap)) {
        size_t room = std::max<size_t>(
            total, std::min<size_t>(2 * static_cast<size_t>(request->datacap), HTTP_REQUEST_MAX_BODY));
        auto *grown = static_cast<char *>(std::realloc(request->data, room));
        if (!grown) {
            request->body_error = HPE_CB_body;
            return 0;
        }
        request->data = grown;
        request->datacap = static_cast<int>(room);
    }
    std::memcpy(request->data + request->datalen, at, length);
    request->datalen = static_cast<int>(total);
    return 0;
}

int on_message_complete(http_parser_t *parser)
{
    http_request_t *request = owner_of(parser);
    if (request->body_error != HPE_OK) return 1;
    request->method = http_method_str(static_cast<http_method>(parser->method));
    request->complete = 1;
    return 0;
}

} // namespace

http_request_t *http_request_init(int use_rtsp)
{
    auto *request = static_cast<http_request_t *>(std::calloc(1, sizeof(http_request_t)));
    if (!request) return nullptr;
    http_parser_init(&request->parser, PARSER_REQUEST, use_rtsp ? 1 : 0);
    request->parser.owner = request;
    request->parser_callbacks.on_message_begin = on_message_begin;
    request->parser_callbacks.on_url = on_url;
    request->parser_callbacks.on_header_field = on_header_field;
    request->parser_callbacks.on_header_value = on_header_value;
    request->parser_callbacks.on_headers_complete = on_headers_complete;
    request->parser_callbacks.on_body = on_body;
    request->parser_callbacks.on_message_complete = on_message_complete;
    request->body_error = HPE_OK;
    return request;
}

void http_request_destroy(http_request_t *request)
{
    if (!request) return;
    std::free(request->url);
    for (int i = 0; i < request->headers_capacity; i++)
        std::free(request->headers[i]);
    std::free(request->headers);
    std::free(request->data);
    std::free(request);
}

int http_request_add_data(http_request_t *request, const char *data, int datalen)
{
    RAOP_ASSERT("http_request", request);
    RAOP_ASSERT("http_request", datalen >= 0);
    if (request->complete || current_error(request) != HPE_OK) return 0;
    size_t consumed =
        http_parser_execute(&request->parser, &request->parser_callbacks, data, static_cast<size_t>(datalen));
    // The end-of-input call (datalen 0) takes no bytes, whatever the parser reports.
    return static_cast<int>(std::min(consumed, static_cast<size_t>(datalen)));
}

int http_request_is_complete(const http_request_t *request)
{
    RAOP_ASSERT("http_request", request);
    return request->complete;
}

int http_request_has_error(const http_request_t *request)
{
    RAOP_ASSERT("http_request", request);
    return current_error(request) != HPE_OK ? 1 : 0;
}

const char *http_request_get_error_name(const http_request_t *request)
{
    RAOP_ASSERT("http_request", request);
    return http_errno_name(current_error(request));
}

const char *http_request_get_error_description(const http_request_t *request)
{
    RAOP_ASSERT("http_request", request);
    return http_errno_description(current_error(request));
}

const char *http_request_get_method(const http_request_t *request)
{
    RAOP_ASSERT("http_request", request);
    return request->method;
}

const char *http_request_get_url(const http_request_t *request)
{
    RAOP_ASSERT("http_request", request);
    return request->url;
}

const char *http_request_get_header(const http_request_t *request, const char *name)
{
    RAOP_ASSERT("http_request", request);
    for (int i = 0; i < request->headers_capacity; i += 2) {
        if (request->headers[i] && std::strcmp(request->headers[i], name) == 0)
            return request->headers[i + 1];
    }
    return nullptr;
}

const char *http_request_get_data(const http_request_t *request, int *datalen)
{
    RAOP_ASSERT("http_request", request);
    if (datalen) *datalen = request->datalen;
    return request->data;
}
