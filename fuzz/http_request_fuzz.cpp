// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes into request objects the way the connection server does: in pieces,
// handing what a complete request leaves of a piece to the next request object, and dropping
// the stream at the first error. The first input byte picks the URL mode (bit 0) and seeds the
// piece lengths (the other bits); the rest is the stream.
#include "http_request.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

void check(bool condition)
{
    if (!condition) std::abort();
}

// Reads everything a request handler may read.
void read_request(const http_request_t *request)
{
    const char *method = http_request_get_method(request);
    check(method != nullptr && std::strlen(method) > 0);
    const char *url = http_request_get_url(request);
    if (url) (void)std::strlen(url);
    for (const char *name :
         {"CSeq", "Content-Type", "Transport", "Authorization", "Apple-Challenge", "RTP-Info"}) {
        const char *value = http_request_get_header(request, name);
        if (value) (void)std::strlen(value);
    }
    int length = -1;
    const char *data = http_request_get_data(request, &length);
    check(length >= 0 && length <= HTTP_REQUEST_MAX_BODY && (data != nullptr) == (length > 0));
    // Touch every body byte, so that the sanitizers see a bad range.
    volatile unsigned char sum = 0;
    for (int i = 0; i < length; i++)
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(data[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1 << 20)) return 0;
    const int use_rtsp = data[0] & 1;
    uint32_t seed = data[0] >> 1;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const size_t total = size - 1;

    http_request_t *request = nullptr;
    size_t at = 0;
    while (at < total) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = (seed >> 16) % 8 == 0 ? total - at : 1 + (seed >> 16) % 61;
        if (piece > total - at) piece = total - at;

        const char *chunk = stream + at;
        int left = static_cast<int>(piece);
        at += piece;
        while (left > 0) {
            if (!request) request = http_request_init(use_rtsp);
            check(request != nullptr);
            const int consumed = http_request_add_data(request, chunk, left);
            check(consumed >= 0 && consumed <= left);
            if (http_request_has_error(request)) {
                check(std::strcmp(http_request_get_error_name(request), "HPE_OK") != 0);
                check(http_request_add_data(request, chunk, left) == 0);
                http_request_destroy(request);
                return 0;
            }
            if (!http_request_is_complete(request)) {
                check(consumed == left);
                check(http_request_get_method(request) == nullptr);
                break;
            }
            check(consumed > 0);
            read_request(request);
            check(http_request_add_data(request, chunk + consumed, left - consumed) == 0);
            http_request_destroy(request);
            request = nullptr;
            chunk += consumed;
            left -= consumed;
        }
    }
    http_request_destroy(request);
    return 0;
}
