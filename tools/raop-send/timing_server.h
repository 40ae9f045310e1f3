// SPDX-License-Identifier: MIT
// Answers the receiver's timing requests (type 0x52) on raop-send's timing socket with timing
// replies (type 0x53) stamped from the sender's clock, on a thread of its own so that requests are
// answered at once even while the RTSP dialogue waits for an answer. Each reply can be held back by
// a simulated network delay after its transmit time is stamped. The server owns its thread, not
// the socket; destroying it stops the thread.
#pragma once

#include "sender_clock.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace raopsend
{

class TimingServer
{
  public:
    TimingServer(int fd, const SenderClock &clock, int64_t max_delay_ns, uint32_t seed);
    ~TimingServer();
    TimingServer(const TimingServer &) = delete;
    TimingServer &operator=(const TimingServer &) = delete;

    // Timing requests answered so far (counted as each reply is made, before it leaves).
    uint64_t answered() const { return answered_.load(); }

  private:
    void run(int64_t max_delay_ns, uint32_t seed);

    int fd_;
    SenderClock clock_;
    int wake_[2] = {-1, -1};
    std::atomic<uint64_t> answered_{0};
    std::thread thread_;
};

} // namespace raopsend
