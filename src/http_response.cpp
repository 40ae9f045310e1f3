// SPDX-License-Identifier: MIT
// http_response: the answer's wire form in one growing buffer. It uses the C allocator (calloc, malloc,
// realloc, free) on purpose: its tests link with -Wl,--wrap=realloc and fail the growth, to show that
// a response that cannot grow ends with no bytes at all rather than a partial message.
#include "http_response.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct http_response_s {
    int complete;
    char *data;
    int capacity;
    int length;
    int failed; /* a growth of `data` failed: the message lacks a piece and is never handed out */
};

namespace
{

constexpr int initial_capacity = 1024;

void append(http_response_t *response, const char *data, int datalen)
{
    RAOP_ASSERT("http_response", response);
    RAOP_ASSERT("http_response", data);
    RAOP_ASSERT("http_response", datalen > 0);
    if (response->failed) return;
    if (response->length + datalen > response->capacity) {
        int capacity = response->capacity;
        while (response->length + datalen > capacity)
            capacity *= 2;
        char *grown = static_cast<char *>(std::realloc(response->data, static_cast<size_t>(capacity)));
        if (!grown) {
            response->failed = 1;
            return;
        }
        response->data = grown;
        response->capacity = capacity;
    }
    std::memcpy(response->data + response->length, data, static_cast<size_t>(datalen));
    response->length += datalen;
}

/* Texts from the network may be empty (a request's CSeq value is copied into the response):
 * an empty text adds nothing. */
void append_text(http_response_t *response, const char *text)
{
    size_t len = std::strlen(text);
    if (len > 0) append(response, text, static_cast<int>(len));
}

} // namespace

http_response_t *http_response_init(const char *protocol, int code, const char *message)
{
    RAOP_ASSERT("http_response", code >= 100 && code < 1000);
    auto *response = static_cast<http_response_t *>(std::calloc(1, sizeof(http_response_t)));
    if (!response) return nullptr;
    response->data = static_cast<char *>(std::malloc(initial_capacity));
    if (!response->data) {
        std::free(response);
        return nullptr;
    }
    response->capacity = initial_capacity;

    char codestr[4];
    std::snprintf(codestr, sizeof(codestr), "%u", static_cast<unsigned int>(code));
    append_text(response, protocol);
    append(response, " ", 1);
    append(response, codestr, 3);
    append(response, " ", 1);
    append_text(response, message);
    append(response, "\r\n", 2);
    return response;
}

void http_response_add_header(http_response_t *response, const char *name, const char *value)
{
    RAOP_ASSERT("http_response", response);
    RAOP_ASSERT("http_response", name);
    RAOP_ASSERT("http_response", value);
    append_text(response, name);
    append(response, ": ", 2);
    append_text(response, value);
    append(response, "\r\n", 2);
}

void http_response_finish(http_response_t *response, const char *data, int datalen)
{
    RAOP_ASSERT("http_response", response);
    // clang-format off
    RAOP_ASSERT("http_response", datalen==0 || (data && datalen > 0));
    // clang-format on
    if (data && datalen > 0) {
        char lenstr[16];
        int n = std::snprintf(lenstr, sizeof(lenstr), "%d", datalen);
        append(response, "Content-Length", 14);
        append(response, ": ", 2);
        append(response, lenstr, n);
        append(response, "\r\n\r\n", 4);
        append(response, data, datalen);
    } else {
        append(response, "\r\n", 2);
    }
    response->complete = 1;
}

const char *http_response_get_data(http_response_t *response, int *datalen)
{
    RAOP_ASSERT("http_response", response);
    RAOP_ASSERT("http_response", datalen);
    RAOP_ASSERT("http_response", response->complete);
    if (response->failed) {
        *datalen = 0;
        return nullptr;
    }
    *datalen = response->length;
    return response->data;
}

void http_response_destroy(http_response_t *response)
{
    if (!response) return;
    std::free(response->data);
    std::free(response);
}
