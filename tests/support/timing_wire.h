// SPDX-License-Identifier: MIT
// timing_wire: a sender's side of the timing packets for tests and benchmarks, written here
// independently of the library: sync packets (0x54) and replies (0x53) to timing requests.
// Header only; no test framework is used here.
#ifndef RAOP_TESTS_TIMING_WIRE_H
#define RAOP_TESTS_TIMING_WIRE_H

#include <array>
#include <cstdint>

namespace timing_wire
{

inline void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline void put64(unsigned char *p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

inline uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

// Frame `rtp_now` is heard at NTP time `ntp_now`; the next packet sent holds frame `rtp_next`.
inline std::array<unsigned char, 20> sync(uint32_t rtp_now, uint64_t ntp_now, uint32_t rtp_next,
                                          bool extension)
{
    std::array<unsigned char, 20> s{};
    s[0] = extension ? 0x90 : 0x80;
    s[1] = 0xd4;
    s[3] = 0x07;
    put32(s.data() + 4, rtp_now);
    put64(s.data() + 8, ntp_now);
    put32(s.data() + 16, rtp_next);
    return s;
}

// The reply to the 32-byte `request`: received at NTP time `receive`, sent at `transmit`.
inline std::array<unsigned char, 32> reply(const unsigned char *request, uint64_t receive, uint64_t transmit)
{
    std::array<unsigned char, 32> r{};
    r[0] = 0x80;
    r[1] = 0xd3;
    r[3] = 0x07;
    put64(r.data() + 8, get64(request + 24));
    put64(r.data() + 16, receive);
    put64(r.data() + 24, transmit);
    return r;
}

} // namespace timing_wire

#endif
