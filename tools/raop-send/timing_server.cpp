// SPDX-License-Identifier: MIT
#include "timing_server.h"

#include "delay_line.h"
#include "netutils.h"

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
    netutils_keep_receive_times(fd_); // else the time the request is read
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const auto next = line.next_release();
        const int ready = poll_until(fds, 2, next ? *next : -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && (fds[1].revents & POLLIN)) return;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint8_t request[2048];
            sockaddr_storage from{};
            // The kernel's receive time, when the socket keeps it: the thread's own wake-up would
            // count as the request's way here.
            int64_t arrival = 0;
            const ssize_t n = netutils_recv_datagram(fd_, request, sizeof(request), &from, &arrival);
            const int64_t received = clock_.sender_ns(arrival);
            if (n > 0 && is_timing_request(request, static_cast<size_t>(n))) {
                const int64_t now = monotonic_ns();
                const auto reply = timing_reply(request, SenderClock::ntp(received),
                                                SenderClock::ntp(clock_.sender_ns(now)));
                answered_++;
                // A reply held for its delay and sent late by this thread's wake-up says it
                // left that much later: on the wire it was delayed by the drawn time alone.
                auto restamp = [this, now](uint8_t *bytes, size_t length, int64_t late_ns) {
                    if (length < 32 || late_ns <= 0) return;
                    set_reply_transmit(bytes, SenderClock::ntp(clock_.sender_ns(now + late_ns)));
                };
                try {
                    line.send(fd_, from, reply.data(), reply.size(), now, restamp);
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
