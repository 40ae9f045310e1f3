// SPDX-License-Identifier: MIT
// raop-send's own clock and the timing packets built from it. The sender's NTP time is this host's
// CLOCK_MONOTONIC shifted by an offset and running fast or slow by a number of ppm from an anchor
// (the moment the clock was made); the stream is paced and described on that clock. Value type,
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace raopsend
{

constexpr int sample_rate_hz = 44100;

// CLOCK_MONOTONIC in ns.
int64_t monotonic_ns();

class SenderClock
{
  public:
    // `offset_ns` is added to CLOCK_MONOTONIC; `drift_ppm` > 0 makes the clock run fast.
    SenderClock(int64_t offset_ns, double drift_ppm, int64_t anchor_ns = monotonic_ns());

    // The sender's time (ns) at local CLOCK_MONOTONIC time `local_ns`, and back.
    int64_t sender_ns(int64_t local_ns) const;
    int64_t local_ns(int64_t sender_ns) const;
    int64_t now() const { return sender_ns(monotonic_ns()); }

    // The sender's time as a 64-bit NTP time (seconds wrap at 2^32).
    static uint64_t ntp(int64_t sender_ns);

  private:
    int64_t offset_ns_;
    double rate_; // sender seconds per local second
    int64_t anchor_ns_;
};

// The sync packet (type 0x54): frame `rtp_now` is heard at sender time `ntp_now`, `rtp_next` is the
// next packet's timestamp. `first` sets the extension bit (first sync after RECORD or FLUSH).
std::array<uint8_t, 20> sync_packet(uint32_t rtp_now, uint64_t ntp_now, uint32_t rtp_next, bool first);

// Whether `packet` is a timing request (type 0x52, at least 32 bytes).
bool is_timing_request(const uint8_t *packet, size_t length);

// The timing reply (type 0x53) to `request`: origin is the request's transmit time, then the
// times the request was received and the reply sent.
std::array<uint8_t, 32> timing_reply(const uint8_t *request, uint64_t receive_ntp, uint64_t transmit_ntp);

// Sets a timing reply's transmit time (bytes 24 to 31 of its 32).
void set_reply_transmit(uint8_t *reply, uint64_t transmit_ntp);

} // namespace raopsend
