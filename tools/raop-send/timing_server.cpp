// SPDX-License-Identifier: MIT
#include "timing_server.h"

#include "delay_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace raopsend
{

TimingServer::TimingServer(int fd, const SenderClock &clock, int64_t max_delay_ns, uint32_t seed)
    : fd_(fd), clock_(clock)
{
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    thread_ = std::thread(&TimingServer::run, this, max_delay_ns, seed);
}

TimingServer::~TimingServer()
{
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
}

void TimingServer::run(int64_t max_delay_ns, uint32_t seed)
{
    DelayLine line(max_delay_ns, seed);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const auto next = line.next_release();
        const int ready = poll_until(fds, 2, next ? *next : -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && (fds[1].revents & POLLIN)) return;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint8_t request[2048];
            sockaddr_storage from{};
            socklen_t from_length = sizeof(from);
            const ssize_t n =
                recvfrom(fd_, request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
            const int64_t received = clock_.now();
            if (n > 0 && is_timing_request(request, static_cast<size_t>(n))) {
                const int64_t now = monotonic_ns();
                const auto reply = timing_reply(request, SenderClock::ntp(received),
                                                SenderClock::ntp(clock_.sender_ns(now)));
                answered_++;
                try {
                    line.send(fd_, from, reply.data(), reply.size(), now);
                } catch (const std::runtime_error &) {
                    // A receiver that cannot be reached asks again or does without.
                }
            }
        }
        try {
            line.release(monotonic_ns());
        } catch (const std::runtime_error &) {
        }
    }
}

} // namespace raopsend
