// SPDX-License-Identifier: MIT
// A simulated network delay for raop-send's UDP datagrams: each one is held for a random time of
// up to the maximum, drawn independently, and sent when its time has come (so datagrams may
// overtake each other). Without a maximum each datagram goes out at once. One thread; the line
// does not own the sockets it sends on.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace raopsend
{

class DelayLine
{
  public:
    DelayLine(int64_t max_delay_ns, uint32_t seed);

    // Called with a held datagram's bytes just before it leaves, and how much later than its
    // time that is (the thread's own wake-up, which is no part of the simulated network).
    using Finish = std::function<void(uint8_t *bytes, size_t length, int64_t late_ns)>;

    // Sends the datagram, now or (with a maximum delay) at `now_ns` plus a random delay. Throws
    // std::runtime_error when the socket fails for another reason than a full buffer or an
    // unreachable port, which a receiver that went away causes.
    void send(int fd, const sockaddr_storage &to, const uint8_t *data, size_t length, int64_t now_ns,
              Finish finish = {});

    // Sends every held datagram whose time is at or before `now_ns`; returns how many it sent.
    size_t release(int64_t now_ns);

    // When the next held datagram is due, if any.
    std::optional<int64_t> next_release() const;
    size_t held() const { return held_.size(); }

  private:
    struct Held {
        int64_t release_ns;
        uint64_t order; // keeps datagrams of the same time in the order they were given
        int fd;
        sockaddr_storage to;
        std::vector<uint8_t> bytes;
        Finish finish;
        bool operator>(const Held &other) const
        {
            return release_ns != other.release_ns ? release_ns > other.release_ns : order > other.order;
        }
    };

    int64_t max_delay_ns_;
    std::mt19937 random_;
    uint64_t count_ = 0;
    // A min-heap on the release time (std::push_heap and std::pop_heap with std::greater), so that
    // the next datagram can be moved out when it leaves.
    std::vector<Held> held_;
};

// Sends one datagram with the same error rule as DelayLine::send.
void send_datagram(int fd, const sockaddr_storage &to, const uint8_t *data, size_t length);

// ppoll until CLOCK_MONOTONIC reaches `until_ns` (-1: no limit); its result.
int poll_until(pollfd *fds, unsigned count, int64_t until_ns);

socklen_t address_length(const sockaddr_storage &address);

} // namespace raopsend
