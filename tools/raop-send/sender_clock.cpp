// SPDX-License-Identifier: MIT
#include "sender_clock.h"

#include <time.h>

#include <cmath>
#include <cstring>

namespace raopsend
{

namespace
{

constexpr int64_t ns_per_second = 1000000000;

// Writes the most significant byte first whatever the host's byte order: the shifts run 24, 16, 8,
// 0.
void put32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void put64(uint8_t *p, uint64_t value)
{
    put32(p, static_cast<uint32_t>(value >> 32));
    put32(p + 4, static_cast<uint32_t>(value));
}

} // namespace

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

SenderClock::SenderClock(int64_t offset_ns, double drift_ppm, int64_t anchor_ns)
    : offset_ns_(offset_ns), rate_(1.0 + drift_ppm * 1e-6), anchor_ns_(anchor_ns)
{
}

int64_t SenderClock::sender_ns(int64_t local_ns) const
{
    const int64_t since = local_ns - anchor_ns_;
    // Only the time since the anchor is scaled, so the double holds a small number and keeps its
    // precision. At 100 ppm, 10 s after the anchor adds 1 ms to the offset.
    return anchor_ns_ + offset_ns_ + static_cast<int64_t>(std::llround(static_cast<double>(since) * rate_));
}

int64_t SenderClock::local_ns(int64_t sender_ns) const
{
    // The offset comes off before the division because it was added unscaled.
    const int64_t since = sender_ns - anchor_ns_ - offset_ns_;
    return anchor_ns_ + static_cast<int64_t>(std::llround(static_cast<double>(since) / rate_));
}

uint64_t SenderClock::ntp(int64_t sender_ns)
{
    int64_t seconds = sender_ns / ns_per_second;
    int64_t rest = sender_ns % ns_per_second;
    // C++ remainders take the dividend's sign: -1 ns gives 0 s and -1, turned here into -1 s and
    // 999999999.
    if (rest < 0) {
        rest += ns_per_second;
        seconds--;
    }
    // `rest` is below 2^30, so the shift fits in 64 bits; half a second becomes 0x80000000.
    const uint64_t fraction = (static_cast<uint64_t>(rest) << 32) / ns_per_second;
    return (static_cast<uint64_t>(static_cast<uint32_t>(seconds)) << 32) | fraction;
}

std::array<uint8_t, 20> sync_packet(uint32_t rtp_now, uint64_t ntp_now, uint32_t rtp_next, bool first)
{
    std::array<uint8_t, 20> packet{static_cast<uint8_t>(first ? 0x90 : 0x80), 0xd4, 0x00, 0x07};
    put32(packet.data() + 4, rtp_now);
    put64(packet.data() + 8, ntp_now);
    put32(packet.data() + 16, rtp_next);
    return packet;
}

bool is_timing_request(const uint8_t *packet, size_t length)
{
    // The length is tested before any byte is read; the mask ignores the top bit, so 0xd2 matches
    // too.
    return length >= 32 && (packet[1] & 0x7f) == 0x52;
}

std::array<uint8_t, 32> timing_reply(const uint8_t *request, uint64_t receive_ntp, uint64_t transmit_ntp)
{
    std::array<uint8_t, 32> reply{0x80, 0xd3, 0x00, 0x07};
    // Copied unconverted, already in wire order; `request` must hold 32 bytes, which
    // is_timing_request checks.
    std::memcpy(reply.data() + 8, request + 24, 8);
    put64(reply.data() + 16, receive_ntp);
    set_reply_transmit(reply.data(), transmit_ntp);
    return reply;
}

void set_reply_transmit(uint8_t *reply, uint64_t transmit_ntp)
{
    put64(reply + 24, transmit_ntp);
}

} // namespace raopsend
