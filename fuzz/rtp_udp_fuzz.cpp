// SPDX-License-Identifier: MIT
// RTP datagrams into the UDP receive loop's handling, as if they came from the control and data
// sockets of one session, with resend requests on (they go nowhere: the session has no sockets).
//
// Input: byte 0 bit 0 picks 4096 frames per packet (else 352), bit 1 encrypted payloads, bit 2
// no resend requests (as when SETUP names no control port). Then datagrams, each a byte whose bit
// 0 picks the control socket (else data), a 2-byte big-endian length and that many bytes (fewer
// when the input ends first). Every datagram is copied to a buffer of its exact size.
#include "rtp_session_fuzz.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    raop_rtp_t *session = rtp_fuzz::make_session(data[0]);
    const int no_resend = (data[0] & 4) != 0;
    size_t at = 1;
    while (at + 3 <= size) {
        const bool control = data[at] & 1;
        size_t length = (size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        const std::vector<unsigned char> datagram(data + at, data + at + length);
        at += length;
        rtp_fuzz::stream.frames = 0;
        if (control) {
            raop_rtp_handle_control(session, datagram.data(), datagram.size());
            // A retransmission is only queued: its frames come out after the next data datagram.
            rtp_fuzz::check(rtp_fuzz::stream.frames == 0);
        } else {
            raop_rtp_handle_data(session, &rtp_fuzz::stream, datagram.data(), datagram.size(), no_resend);
            // At most a window of packets, and as many pieces of silence for a gap before them.
            rtp_fuzz::check(rtp_fuzz::stream.frames <=
                            2 * int((RAOP_BUFFER_CAPACITY_FRAMES + RAOP_BUFFER_MIN_FRAME_LENGTH - 1) /
                                    RAOP_BUFFER_MIN_FRAME_LENGTH));
        }
    }
    raop_rtp_destroy(session);
    return 0;
}
