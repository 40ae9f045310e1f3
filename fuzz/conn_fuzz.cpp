// SPDX-License-Identifier: MIT
// RTSP bytes into the receiver's connection path, as the connection server handles them: the bytes
// go into request objects in pieces, what a complete request leaves of a piece goes to the next
// request object, each complete request is handed to the receiver's request handler with one
// connection record, and the stream ends at the first parse error. Two receivers share a key made
// at start-up: one without a password and one with one.
//
// Input: byte 0 bit 0 picks the receiver with the password, bit 1 IPv6 addresses for the
// connection, the other bits seed the piece lengths; the rest is the stream. Every "@RSAAESKEY@"
// in it becomes the Base64 of a session key wrapped with the receiver's public key, so that
// encrypted streams can be announced. A request that SETUP answers starts a real RTP session
// (sockets and a thread), which the end of the input tears down with the connection.
#include "raop_conn.h"

#include "support/test_key.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

raop_t *receivers[2]; // [0] no password, [1] password
std::string wrapped_key;

// More requests add little but time: a session's stop waits for its thread's next pass.
constexpr int max_requests = 16;

void check(bool condition)
{
    if (!condition) std::abort();
}

void discard_log(int, const char *) {}

int opened_streams;

void *audio_open(void *, int bits, int channels, int)
{
    check(bits == 16 && channels == 2);
    return &opened_streams;
}

// Reads every byte it is given (the copy), so that the sanitizers see a bad range.
void touch(const void *data, int datalen)
{
    check(datalen >= 0);
    std::vector<unsigned char> copy(static_cast<const unsigned char *>(data),
                                    static_cast<const unsigned char *>(data) + datalen);
}

void audio_write(void *, void *handle, const void *data, int datalen)
{
    check(handle == &opened_streams);
    touch(data, datalen);
}

void audio_close(void *, void *handle)
{
    check(handle == &opened_streams);
}

void audio_flush(void *, void *handle)
{
    check(handle == &opened_streams);
}

void audio_volume(void *, void *handle, float volume)
{
    check(handle == &opened_streams && volume >= -144.0f && volume <= 0.0f);
}

void audio_data(void *, void *handle, const void *data, int datalen)
{
    check(handle == &opened_streams && datalen > 0);
    touch(data, datalen);
}

// A 1024-bit key as PEM text, and the Base64 (unpadded, as senders write it) of a session key
// wrapped with it.
std::string make_key()
{
    const support::Key &key = support::shared_key(1024);
    const support::Bytes session_key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                        0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    wrapped_key = key.wrap(session_key);
    return key.pem();
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A response is one status line and header lines, each ended by CR LF, then the empty line.
void check_response(http_response_t *response, bool password)
{
    int length = 0;
    const char *data = http_response_get_data(response, &length);
    check(data != nullptr && length > 4);
    const std::string text(data, static_cast<size_t>(length));
    check(text.compare(0, 9, "RTSP/1.0 ") == 0);
    // Nobody can answer the challenge of a random nonce: with a password, every request is refused.
    if (password) check(text.compare(9, 4, "401 ") == 0);
    check(text.find("\r\n\r\n") == text.size() - 4);
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n') check(i > 0 && text[i - 1] == '\r');
        if (text[i] == '\r') check(i + 1 < text.size() && text[i + 1] == '\n');
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string pem = make_key();
    raop_callbacks_t callbacks = {};
    callbacks.audio_open = audio_open;
    callbacks.audio_write = audio_write;
    callbacks.audio_close = audio_close;
    callbacks.audio_flush = audio_flush;
    callbacks.audio_volume = audio_volume;
    callbacks.audio_metadata = audio_data;
    callbacks.audio_coverart = audio_data;
    const char hwaddr[6] = {0x00, 0x1b, 0x63, static_cast<char>(0x84), 0x5a, 0x01};
    for (int i = 0; i < 2; i++) {
        receivers[i] = raop_init(1, &callbacks, pem.c_str());
        check(receivers[i] != nullptr);
        raop_set_log_callback(receivers[i], discard_log);
        // The hardware address and password are kept when the server stops again: the requests
        // go to the connection callbacks directly.
        unsigned short port = 0;
        check(raop_start(receivers[i], &port, hwaddr, sizeof hwaddr, i ? "secret" : nullptr) == 1);
        raop_stop(receivers[i]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1 << 20)) return 0;
    const bool password = data[0] & 1;
    const bool ipv6 = data[0] & 2;
    uint32_t seed = data[0] >> 2;
    std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);
    replace_all(stream, "@RSAAESKEY@", wrapped_key);

    static const unsigned char local6[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                             2,    0x1b, 0x63, 0xff, 0xfe, 0x84, 0x5a, 1};
    static const unsigned char remote6[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                              2,    0x1b, 0x63, 0xff, 0xfe, 0x84, 0x5a, 2};
    static const unsigned char local4[4] = {192, 168, 1, 10};
    static const unsigned char remote4[4] = {192, 168, 1, 2};
    void *conn = ipv6 ? raop_conn_init(receivers[password], local6, 16, remote6, 16)
                      : raop_conn_init(receivers[password], local4, 4, remote4, 4);
    check(conn != nullptr);

    http_request_t *request = nullptr;
    int requests = 0;
    size_t at = 0;
    bool open = true;
    while (open && at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = (seed >> 16) % 4 == 0 ? 1024 : 1 + (seed >> 16) % 97;
        if (piece > stream.size() - at) piece = stream.size() - at;
        const char *chunk = stream.data() + at;
        int left = static_cast<int>(piece);
        at += piece;
        while (left > 0) {
            if (!request) request = http_request_init(1);
            check(request != nullptr);
            const int used = http_request_add_data(request, chunk, left);
            if (http_request_has_error(request) || !http_request_is_complete(request)) {
                open = !http_request_has_error(request);
                break;
            }
            http_response_t *response = nullptr;
            raop_conn_request(conn, request, &response);
            http_request_destroy(request);
            request = nullptr;
            if (response) check_response(response, password);
            http_response_destroy(response);
            if (++requests == max_requests || used <= 0) {
                open = requests < max_requests;
                break;
            }
            chunk += used;
            left -= used;
        }
    }
    http_request_destroy(request);
    raop_conn_destroy(conn);
    return 0;
}
