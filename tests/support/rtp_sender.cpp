// SPDX-License-Identifier: MIT
// rtp_sender: UDP and interleaved TCP sending of an alac_stream, with a control-socket thread that
// records what the receiver sends and answers resend requests.
#include "support/rtp_sender.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtp_sender
{
namespace
{

// Sends packets of an alac_stream to a receiver on loopback and plays the sender's side of the
// control channel. The constructor binds three UDP sockets and then starts serve_control() on its
// own thread, while the caller's threads send through send_to() or the TCP socket. The mutex
// guards what both sides touch: the recorded datagrams, the retransmission count and the answer
// settings. The receiver's ports are plain fields without a lock. fail() builds its text from
// errno, so it has to be called before anything else changes errno.
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The loopback address of the chosen family on `port` (host byte order).
socklen_t loopback(bool ipv6, uint16_t port, sockaddr_storage *addr)
{
    // Fields not set below, such as the IPv6 flow info and scope id, stay zero. The returned
    // length is that of the chosen family, not of the whole storage.
    std::memset(addr, 0, sizeof(*addr));
    if (ipv6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    auto *a4 = reinterpret_cast<sockaddr_in *>(addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(port);
    return sizeof(sockaddr_in);
}

// A UDP socket bound to loopback on a system-chosen port; the port goes to *port.
int bound_udp(bool ipv6, uint16_t *port)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_storage addr;
    socklen_t len = loopback(ipv6, 0, &addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        // close() may overwrite errno, which fail() needs for the reason bind gave.
        int err = errno;
        close(fd);
        errno = err;
        fail("bind");
    }
    // getsockname reads the buffer size from len and overwrites it, so it is set to the full size
    // again. The call is needed because port 0 let the system choose.
    len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    return fd;
}

void send_to(int fd, bool ipv6, uint16_t port, const Bytes &datagram)
{
    sockaddr_storage addr;
    socklen_t len = loopback(ipv6, port, &addr);
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr), len) < 0)
        fail("sendto");
}

} // namespace

Sender::Sender(const alac_stream::Stream &stream, bool ipv6) : stream_(stream), ipv6_(ipv6)
{
    // The stream is held by reference and must outlive the Sender. The data port is not kept, as
    // only the control and timing ports are reported.
    uint16_t data_port = 0;
    data_fd_ = bound_udp(ipv6, &data_port);
    try {
        control_fd_ = bound_udp(ipv6, &control_port_);
        timing_fd_ = bound_udp(ipv6, &timing_port_);
    } catch (...) {
        // The destructor does not run when the constructor throws. The timing socket needs no
        // close here: it is the last one made, and bound_udp() closes its own descriptor when bind
        // fails.
        if (control_fd_ >= 0) close(control_fd_);
        close(data_fd_);
        throw;
    }
    // Started last, since the thread uses the control socket at once.
    control_thread_ = std::thread(&Sender::serve_control, this);
}

Sender::~Sender()
{
    // The thread sees the flag within about one 10 ms poll. It is joined before the sockets close,
    // otherwise it could poll a descriptor number that has been reused.
    stop_ = true;
    control_thread_.join();
    close_tcp();
    close(timing_fd_);
    close(control_fd_);
    close(data_fd_);
}

void Sender::set_udp_ports(uint16_t data_port, uint16_t control_port, uint16_t timing_port)
{
    receiver_data_ = data_port;
    receiver_control_ = control_port;
    receiver_timing_ = timing_port;
}

void Sender::send_packet(size_t index)
{
    send_data(stream_[index].rtp);
}

void Sender::send_packet_as(size_t index, uint16_t seqnum)
{
    send_data(stream_.rtp_with_seqnum(index, seqnum));
}

void Sender::send_packets(size_t first, size_t last, const std::vector<size_t> &drop)
{
    // The drop list holds stream indices, not sequence numbers: first 2, last 6 and drop {3} send
    // 2, 4 and 5.
    for (size_t i = first; i < last; i++) {
        bool dropped = false;
        for (size_t d : drop)
            dropped = dropped || d == i;
        if (!dropped) send_packet(i);
    }
}

void Sender::send_data(const Bytes &datagram)
{
    send_to(data_fd_, ipv6_, receiver_data_, datagram);
}

void Sender::send_control(const Bytes &datagram)
{
    send_to(control_fd_, ipv6_, receiver_control_, datagram);
}

void Sender::send_sync(uint32_t rtp_timestamp)
{
    Bytes sync = {0x80, 0xd4, 0x00, 0x07};
    // Most significant byte first: 0x01020304 goes out as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        sync.push_back(uint8_t(rtp_timestamp >> shift));
    sync.resize(20, 0); // NTP time and the next timestamp: not read by receivers under test
    send_control(sync);
}

void Sender::send_timing()
{
    Bytes request(32, 0);
    request[0] = 0x80;
    request[1] = 0xd2;
    request[3] = 0x07;
    send_to(timing_fd_, ipv6_, receiver_timing_, request);
}

void Sender::answer_resends(bool on, uint8_t answer_type)
{
    // serve_control() reads both settings in one hold of the lock, so a change applies to whole
    // requests only.
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = on;
    answer_type_ = answer_type;
}

std::vector<Bytes> Sender::control_received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return control_received_;
}

size_t Sender::control_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return control_received_.size();
}

size_t Sender::retransmissions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return retransmissions_;
}

bool Sender::wait_control(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return control_received_.size() >= count; });
}

void Sender::serve_control()
{
    uint8_t buf[2048];
    while (!stop_) {
        pollfd pfd = {control_fd_, POLLIN, 0};
        // The short timeout lets the loop look at stop_ while no datagram comes.
        if (poll(&pfd, 1, 10) <= 0) continue;
        sockaddr_storage from;
        socklen_t fromlen = sizeof(from);
        ssize_t len =
            recvfrom(control_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (len < 0) continue;
        Bytes datagram(buf, buf + len);
        std::vector<Bytes> answers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Bytes 4 and 5 hold the first sequence number, 6 and 7 the count, both high byte
            // first. FF FF 00 02 asks for 65535 and, after the 16-bit wrap below, 0.
            bool is_request = len == 8 && buf[0] == 0x80 && buf[1] == 0xd5;
            if (answer_ && is_request) {
                uint16_t first = uint16_t(buf[4] << 8 | buf[5]);
                uint16_t count = uint16_t(buf[6] << 8 | buf[7]);
                for (uint16_t k = 0; k < count; k++) {
                    uint16_t seqnum = uint16_t(first + k);
                    // The search goes on after a match, so packets that share a sequence number
                    // are all sent. A number the stream does not hold gets no answer.
                    for (const auto &packet : stream_.packets()) {
                        if (packet.seqnum != seqnum) continue;
                        Bytes answer = {0x80, answer_type_, uint8_t(seqnum >> 8), uint8_t(seqnum)};
                        answer.insert(answer.end(), packet.rtp.begin(), packet.rtp.end());
                        answers.push_back(std::move(answer));
                    }
                }
            }
        }
        // The answers leave before the request is recorded, so a test that saw the request knows
        // its retransmission is already queued at the receiver.
        for (const auto &answer : answers)
            sendto(control_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   fromlen);
        // The count and the datagram change in one hold of the lock, so a test woken by
        // wait_control() also sees the retransmissions of that request.
        std::lock_guard<std::mutex> lock(mutex_);
        retransmissions_ += answers.size();
        control_received_.push_back(std::move(datagram));
        changed_.notify_all();
    }
}

void Sender::connect_tcp(uint16_t data_port)
{
    // Releases an earlier connection, whose descriptor would be lost when tcp_fd_ is overwritten.
    close_tcp();
    tcp_fd_ = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (tcp_fd_ < 0) fail("socket");
    int one = 1;
    // Small frames leave at once instead of being held back to be merged with later ones.
    setsockopt(tcp_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_storage addr;
    socklen_t len = loopback(ipv6_, data_port, &addr);
    if (connect(tcp_fd_, reinterpret_cast<sockaddr *>(&addr), len) < 0) fail("connect");
}

Bytes Sender::frame(const Bytes &packet, uint8_t channel)
{
    // The length is 16 bits, high byte first, so 300 bytes give 01 2C. A packet must be shorter
    // than 65536 bytes to fit.
    Bytes out = {'$', channel, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

Bytes Sender::tcp_frame(size_t index) const
{
    // Works on a copy, so the stream's packet keeps its marker bit as it was.
    Bytes packet = stream_[index].rtp;
    packet[1] |= 0x80;
    return frame(packet);
}

void Sender::send_tcp(const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error that throws, where SIGPIPE would end the process.
        ssize_t n = send(tcp_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) fail("send");
        done += size_t(n);
    }
}

void Sender::close_tcp()
{
    if (tcp_fd_ >= 0) close(tcp_fd_);
    // Marks the socket as gone, so a second call, or the destructor, does not close the number
    // again.
    tcp_fd_ = -1;
}

} // namespace rtp_sender
