// SPDX-License-Identifier: MIT
// A receiver's RTP session for the RTP fuzz targets: idle (no sockets, no thread), with a log sink
// that discards and audio callbacks that read every byte they are given. Included by one fuzz
// target each.
#ifndef RAOP_FUZZ_RTP_SESSION_FUZZ_H
#define RAOP_FUZZ_RTP_SESSION_FUZZ_H

#include "logger.h"
#include "raop_buffer.h"
#include "raop_rtp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace rtp_fuzz
{

inline void check(bool condition)
{
    if (!condition) std::abort();
}

// What the callbacks check a frame against, and how many frames came out since the last reset.
struct Stream {
    int frame_bytes = 0;
    int frames = 0;
};

inline Stream stream;

inline void *audio_open(void *, int, int, int)
{
    return &stream;
}

inline void audio_write(void *, void *handle, const void *data, int datalen)
{
    // The copy reads the whole frame, so that the sanitizers see a bad range.
    static unsigned char sink[4096 * 4];
    check(handle == &stream && datalen > 0 && datalen <= stream.frame_bytes);
    std::memcpy(sink, data, static_cast<size_t>(datalen));
    stream.frames++;
}

inline void audio_close(void *, void *) {}

inline void discard_log(int, const char *) {}

// The key and IV the encrypted seed streams were made with.
inline const unsigned char aeskey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
inline const unsigned char aesiv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

inline logger_t *logger()
{
    static logger_t *shared = [] {
        logger_t *made = logger_init();
        check(made != nullptr);
        logger_set_callback(made, discard_log);
        return made;
    }();
    return shared;
}

// setup bit 0: 4096 frames per packet (else 352); bit 1: payloads encrypted with the key above.
inline raop_rtp_t *make_session(uint8_t setup)
{
    raop_callbacks_t callbacks = {};
    callbacks.audio_open = audio_open;
    callbacks.audio_write = audio_write;
    callbacks.audio_close = audio_close;
    const char *fmtp =
        (setup & 1) ? "96 4096 0 16 40 10 14 2 255 0 0 44100" : "96 352 0 16 40 10 14 2 255 0 0 44100";
    const bool encrypted = setup & 2;
    raop_rtp_t *session = raop_rtp_init(logger(), &callbacks, "IN IP4 127.0.0.1", fmtp,
                                        encrypted ? aeskey : nullptr, encrypted ? aesiv : nullptr);
    check(session != nullptr);
    raop_rtp_set_paced(session, 0); // every frame the input completes comes out at once
    stream.frame_bytes = ((setup & 1) ? 4096 : 352) * 4;
    stream.frames = 0;
    return session;
}

} // namespace rtp_fuzz

#endif
