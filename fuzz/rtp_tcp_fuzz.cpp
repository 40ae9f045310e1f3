// SPDX-License-Identifier: MIT
// Interleaved RTP bytes into the TCP receive loop's framing: the bytes arrive in pieces into the
// loop's receive area, as recv gives them, and each piece is followed by the framing step.
//
// Input: byte 0 bit 0 picks 4096 frames per packet (else 352), bit 1 encrypted payloads; the other
// bits seed the piece lengths. The rest is the byte stream.
#include "rtp_session_fuzz.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

constexpr size_t frame_header = 4;
constexpr size_t max_packet = 32768;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    raop_rtp_t *session = rtp_fuzz::make_session(data[0]);
    uint32_t seed = data[0] >> 2;
    // The loop's receive area, at its exact size so that a step past it is caught.
    std::vector<unsigned char> packet(frame_header + max_packet);
    size_t packetlen = 0;
    size_t at = 1;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = (seed >> 16) % 4 == 0 ? 65536 : 1 + (seed >> 16) % 1500;
        piece = std::min({piece, size - at, packet.size() - packetlen});
        // The loop asks recv for no bytes once the area is full, gets 0 and ends.
        if (piece == 0) break;
        std::memcpy(packet.data() + packetlen, data + at, piece);
        at += piece;
        packetlen += piece;
        rtp_fuzz::stream.frames = 0;
        const int result = raop_rtp_handle_frames(session, &rtp_fuzz::stream, packet.data(), &packetlen);
        rtp_fuzz::check(rtp_fuzz::stream.frames <= int(piece / 16) + 1);
        if (result < 0) break;
        rtp_fuzz::check(result == 0 && packetlen <= packet.size());
        // What is left is the start of one frame that is not complete yet.
        if (packetlen >= frame_header) {
            const size_t n = (size_t(packet[2]) << 8) | packet[3];
            rtp_fuzz::check(packet[0] == '$' && packet[1] == 0 && n <= max_packet &&
                            packetlen < frame_header + n);
        }
    }
    raop_rtp_destroy(session);
    return 0;
}
