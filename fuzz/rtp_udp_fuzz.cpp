// SPDX-License-Identifier: MIT
// RTP datagrams into the UDP receive loop's handling, as if they came from the control and data
// sockets of one session, with resend requests on (they go nowhere: the session has no sockets).
//
// Input: byte 0 bit 0 picks 4096 frames per packet (else 352), bit 1 encrypted payloads, bit 2
// no resend requests (as when SETUP names no control port), bit 3 an AirPlay 2 session (bit 1 is
// then ignored). Then datagrams, each a byte whose bit 0 picks the control socket (else data), a
// 2-byte big-endian length and that many bytes (fewer when the input ends first). Every datagram is
// copied to a buffer of its exact size. In an AirPlay 2 session a datagram of 12 bytes or more
// (after the 4-byte header of a retransmission, type 0x56) is sealed here first as the sender
// seals it, its first 12 bytes the header, the rest the plaintext, its sequence number the nonce,
// unless bit 1 of its selector byte is set: then it goes as it is.
#include "rtp_session_fuzz.h"

#include "secure_channel.h"

#include <array>
#include <vector>

namespace
{

constexpr std::array<uint8_t, secure_frame::key_bytes> audio_key = {
    0x3b, 0x6e, 0xb6, 0x6b, 0x8c, 0x94, 0xf2, 0x12, 0x3f, 0xd6, 0x1e, 0x83, 0x93, 0x06, 0x56, 0x14,
    0x4a, 0x99, 0xa1, 0x3b, 0x19, 0xed, 0x61, 0xc1, 0xc7, 0xa0, 0xaf, 0xcc, 0x04, 0xe2, 0xb7, 0x54};

// The datagram with the RTP packet from `at` on sealed: header, ciphertext, tag, nonce tail.
std::vector<unsigned char> sealed(const std::vector<unsigned char> &datagram, size_t at)
{
    if (datagram.size() < at + 12) return datagram;
    std::array<uint8_t, secure_frame::nonce_bytes> nonce{};
    nonce[4] = datagram[at + 3];
    nonce[5] = datagram[at + 2];
    const std::vector<uint8_t> aad(datagram.begin() + long(at) + 4, datagram.begin() + long(at) + 12);
    const std::vector<uint8_t> plaintext(datagram.begin() + long(at) + 12, datagram.end());
    std::vector<unsigned char> out(datagram.begin(), datagram.begin() + long(at) + 12);
    rtp_fuzz::check(chacha20_poly1305_seal(audio_key, nonce, aad, plaintext, out));
    out.insert(out.end(), nonce.begin() + 4, nonce.end());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const bool airplay2 = data[0] & 8;
    raop_rtp_t *session = rtp_fuzz::make_session(airplay2 ? data[0] & ~2 : data[0]);
    if (airplay2) raop_rtp_set_audio_key(session, audio_key.data());
    const int no_resend = (data[0] & 4) != 0;
    size_t at = 1;
    while (at + 3 <= size) {
        const bool control = data[at] & 1;
        const bool as_it_is = data[at] & 2;
        size_t length = (size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        std::vector<unsigned char> datagram(data + at, data + at + length);
        at += length;
        if (airplay2 && !as_it_is)
            datagram = sealed(datagram, datagram.size() >= 2 && (datagram[1] & 0x7f) == 0x56 ? 4 : 0);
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
