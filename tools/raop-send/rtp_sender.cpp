// SPDX-License-Identifier: MIT
#include "rtp_sender.h"

#include "audio_source.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace raopsend
{

namespace
{

constexpr size_t kHistoryLength = 4096;
constexpr uint8_t kResendRequestType = 0x55;
constexpr uint8_t kResendAnswerType = 0xd6;
constexpr uint8_t kSyncType = 0xd4;
// Seconds between 1900 (NTP) and 1970 (Unix).
constexpr uint64_t kNtpEpochOffset = 2208988800u;

using Clock = std::chrono::steady_clock;

std::string system_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

int bound_udp_socket(int family, uint16_t &port)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(system_error("cannot create a UDP socket"));
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto &sin6 = reinterpret_cast<sockaddr_in6 &>(address);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = in6addr_any;
        length = sizeof(sin6);
    } else {
        auto &sin = reinterpret_cast<sockaddr_in &>(address);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sin);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const std::string message = system_error("cannot bind a UDP socket");
        close(fd);
        throw std::runtime_error(message);
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                    : reinterpret_cast<sockaddr_in &>(address).sin_port);
    return fd;
}

sockaddr_storage with_port(const sockaddr_storage &address, uint16_t port)
{
    sockaddr_storage out = address;
    if (out.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(out).sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in &>(out).sin_port = htons(port);
    }
    return out;
}

socklen_t address_length(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void put32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

bool chance(std::mt19937 &random, double percent)
{
    if (percent <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 100.0)(random) < percent;
}

} // namespace

std::vector<size_t> send_order(size_t count, int reorder, std::mt19937 &random)
{
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; i++)
        order[i] = i;
    if (reorder < 2) return order;
    const size_t group = static_cast<size_t>(reorder);
    for (size_t begin = 0; begin < count; begin += group) {
        const size_t end = std::min(count, begin + group);
        std::shuffle(order.begin() + static_cast<long>(begin == 0 ? 1 : begin),
                     order.begin() + static_cast<long>(end), random);
    }
    return order;
}

RtpSender::RtpSender(int family, bool tcp, uint32_t seed) : tcp_(tcp), history_(kHistoryLength), random_(seed)
{
    if (tcp_) return;
    control_fd_ = bound_udp_socket(family, control_port_);
    timing_fd_ = bound_udp_socket(family, timing_port_);
    uint16_t unused;
    data_fd_ = bound_udp_socket(family, unused);
}

RtpSender::~RtpSender()
{
    for (int fd : {data_fd_, control_fd_, timing_fd_}) {
        if (fd >= 0) close(fd);
    }
}

void RtpSender::connect(const SendTarget &target)
{
    if (target.server_port == 0) throw std::runtime_error("receiver named no data port (server_port)");
    data_to_ = with_port(target.receiver, target.server_port);
    to_length_ = address_length(target.receiver);
    if (tcp_) {
        data_fd_ = socket(target.receiver.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (data_fd_ < 0) throw std::runtime_error(system_error("cannot create a socket"));
        if (::connect(data_fd_, reinterpret_cast<const sockaddr *>(&data_to_), to_length_) != 0)
            throw std::runtime_error(system_error("cannot connect the audio stream"));
        return;
    }
    has_control_to_ = target.control_port != 0;
    if (has_control_to_) control_to_ = with_port(target.receiver, target.control_port);
}

void RtpSender::send_data(const std::vector<uint8_t> &packet)
{
    if (!tcp_) {
        if (sendto(data_fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&data_to_),
                   to_length_) < 0 &&
            errno != ENOBUFS && errno != ECONNREFUSED)
            throw std::runtime_error(system_error("cannot send audio"));
        return;
    }
    std::vector<uint8_t> frame = {'$', 0, static_cast<uint8_t>(packet.size() >> 8),
                                  static_cast<uint8_t>(packet.size())};
    frame.insert(frame.end(), packet.begin(), packet.end());
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = send(data_fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(system_error("the audio stream connection failed"));
        sent += static_cast<size_t>(n);
    }
}

// Sync packets tell the receiver where our control socket is, which is where it sends its resend
// requests.
void RtpSender::send_sync(uint32_t timestamp, bool first)
{
    if (tcp_ || !has_control_to_) return;
    uint8_t packet[20] = {static_cast<uint8_t>(first ? 0x90 : 0x80), kSyncType, 0x00, 0x07};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t seconds = static_cast<uint64_t>(now.tv_sec) + kNtpEpochOffset;
    const uint64_t fraction = (static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000u;
    put32(packet + 4, timestamp);
    put32(packet + 8, static_cast<uint32_t>(seconds));
    put32(packet + 12, static_cast<uint32_t>(fraction));
    put32(packet + 16, timestamp);
    sendto(control_fd_, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr *>(&control_to_),
           to_length_);
}

void RtpSender::answer(const uint8_t *request, size_t length, const sockaddr_storage &from,
                       socklen_t from_length)
{
    if (length < 8 || (request[1] & 0x7f) != kResendRequestType) return;
    const uint16_t first = static_cast<uint16_t>((request[4] << 8) | request[5]);
    const uint16_t count = static_cast<uint16_t>((request[6] << 8) | request[7]);
    for (uint16_t i = 0; i < count; i++) {
        const uint16_t seqnum = static_cast<uint16_t>(first + i);
        const Sent &sent = history_[seqnum % kHistoryLength];
        if (!sent.valid || sent.seqnum != seqnum) {
            stats_.resend_misses++;
            continue;
        }
        std::vector<uint8_t> packet = {0x80, kResendAnswerType, static_cast<uint8_t>(seqnum >> 8),
                                       static_cast<uint8_t>(seqnum)};
        packet.insert(packet.end(), sent.packet.begin(), sent.packet.end());
        if (sendto(control_fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&from),
                   from_length) >= 0)
            stats_.resent++;
    }
}

void RtpSender::serve_control(int timeout_ms)
{
    if (tcp_) {
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{control_fd_, POLLIN, 0}, {timing_fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        uint8_t buffer[2048];
        if (fds[0].revents & POLLIN) {
            sockaddr_storage from{};
            socklen_t from_length = sizeof(from);
            const ssize_t n = recvfrom(control_fd_, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_length);
            if (n > 0 && answer_resends_) answer(buffer, static_cast<size_t>(n), from, from_length);
        }
        // Timing requests are not answered; reading them keeps the socket from filling up.
        if (fds[1].revents & POLLIN) recv(timing_fd_, buffer, sizeof(buffer), 0);
    }
}

void RtpSender::stream(Packetizer &packetizer, const std::vector<int16_t> &pcm, uint16_t first_seqnum,
                       uint32_t first_timestamp, uint32_t ssrc, double speed, const Faults &faults,
                       size_t clean_tail, bool answer_resends,
                       const std::function<void(const StreamStats &, size_t total)> &progress)
{
    answer_resends_ = answer_resends;
    const size_t samples_per_packet = static_cast<size_t>(kFramesPerPacket) * kChannels;
    const size_t total = pcm.size() / samples_per_packet;
    const size_t faulty = total > clean_tail ? total - clean_tail : 0;
    std::vector<size_t> order = send_order(faulty, faults.reorder, random_);
    for (size_t i = faulty; i < total; i++)
        order.push_back(i);

    const double packet_seconds = static_cast<double>(kFramesPerPacket) / kSampleRate;
    const auto start = Clock::now();
    auto last_sync = start;
    auto last_progress = start;
    send_sync(first_timestamp, true);
    // Packets are made in stream order, so that a reordered one is ready when its turn comes.
    size_t made = 0;
    for (size_t position = 0; position < total; position++) {
        const size_t index = order[position];
        while (made <= index) {
            const auto seqnum = static_cast<uint16_t>(first_seqnum + made);
            const auto timestamp = static_cast<uint32_t>(first_timestamp + made * kFramesPerPacket);
            Sent &slot = history_[seqnum % kHistoryLength];
            slot.packet =
                packetizer.packet(pcm.data() + made * samples_per_packet, seqnum, timestamp, ssrc, made == 0);
            slot.seqnum = seqnum;
            slot.valid = true;
            made++;
        }
        if (speed > 0) {
            const auto due =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(position) * packet_seconds / speed));
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            serve_control(wait > 0 ? static_cast<int>(wait) : 0);
        } else {
            serve_control(0);
        }
        const Sent &sent = history_[static_cast<uint16_t>(first_seqnum + index) % kHistoryLength];
        const bool protected_packet = index == 0 || index >= faulty;
        if (!protected_packet && chance(random_, faults.loss_percent)) {
            stats_.dropped++;
        } else {
            send_data(sent.packet);
            if (!protected_packet && chance(random_, faults.duplicate_percent)) {
                send_data(sent.packet);
                stats_.duplicated++;
            }
        }
        stats_.packets++;
        const auto now = Clock::now();
        if (now - last_sync >= std::chrono::seconds(1)) {
            send_sync(static_cast<uint32_t>(first_timestamp + index * kFramesPerPacket), false);
            last_sync = now;
        }
        if (progress && now - last_progress >= std::chrono::milliseconds(250)) {
            progress(stats_, total);
            last_progress = now;
        }
    }
    if (progress) progress(stats_, total);
}

void RtpSender::linger(int milliseconds)
{
    serve_control(milliseconds);
}

} // namespace raopsend
