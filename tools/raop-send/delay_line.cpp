// SPDX-License-Identifier: MIT
#include "delay_line.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace raopsend
{

// Delays UDP datagrams by parking copies in a heap ordered by due time, and sends them when the
// caller says that time has come. Nothing here runs by itself: next_release gives a deadline that
// poll_until can wait for, and release then sends what is due. Immediate and delayed datagrams
// both leave through send_datagram, so they share one error rule.
socklen_t address_length(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void send_datagram(int fd, const sockaddr_storage &to, const uint8_t *data, size_t length)
{
    if (sendto(fd, data, length, 0, reinterpret_cast<const sockaddr *>(&to), address_length(to)) >= 0) return;
    // These errors count as a lost datagram, which UDP allows anyway, so the stream goes on.
    if (errno == ENOBUFS || errno == ECONNREFUSED || errno == EAGAIN) return;
    throw std::runtime_error(std::string("cannot send a UDP datagram: ") + std::strerror(errno));
}

int poll_until(pollfd *fds, unsigned count, int64_t until_ns)
{
    if (until_ns < 0) return ppoll(fds, count, nullptr, nullptr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = until_ns - (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
    // A deadline already past becomes a zero timeout: ppoll checks the descriptors once, where a
    // negative time would make it fail.
    if (left < 0) left = 0;
    const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    return ppoll(fds, count, &timeout, nullptr);
}

DelayLine::DelayLine(int64_t max_delay_ns, uint32_t seed) : max_delay_ns_(max_delay_ns), random_(seed) {}

void DelayLine::send(int fd, const sockaddr_storage &to, const uint8_t *data, size_t length, int64_t now_ns,
                     Finish finish)
{
    if (max_delay_ns_ <= 0) {
        send_datagram(fd, to, data, length);
        return;
    }
    const int64_t delay = std::uniform_int_distribution<int64_t>(0, max_delay_ns_)(random_);
    // The bytes are copied, so the caller may reuse its buffer at once.
    held_.push_back(
        Held{now_ns + delay, count_++, fd, to, std::vector<uint8_t>(data, data + length), std::move(finish)});
    std::push_heap(held_.begin(), held_.end(), std::greater<Held>());
}

size_t DelayLine::release(int64_t now_ns)
{
    size_t sent = 0;
    while (!held_.empty() && held_.front().release_ns <= now_ns) {
        // The datagram leaves the line before its bytes are finished and sent.
        std::pop_heap(held_.begin(), held_.end(), std::greater<Held>());
        // pop_heap has just moved the earliest entry to the back, where it can be moved out
        // without a copy.
        Held next = std::move(held_.back());
        held_.pop_back();
        if (next.finish) next.finish(next.bytes.data(), next.bytes.size(), now_ns - next.release_ns);
        send_datagram(next.fd, next.to, next.bytes.data(), next.bytes.size());
        sent++;
    }
    return sent;
}

std::optional<int64_t> DelayLine::next_release() const
{
    if (held_.empty()) return std::nullopt;
    return held_.front().release_ns;
}

} // namespace raopsend
