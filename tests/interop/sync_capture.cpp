// SPDX-License-Identifier: MIT
// Records the sync packets (RTP payload type 0x54, 20 bytes) that cross the loopback interface,
// one line each: "ARRIVAL_MONOTONIC_NS DST_PORT RTP_NOW NTP_NOW RTP_NEXT". It needs a packet socket
// (root or CAP_NET_RAW); without one it exits 77. It stops on SIGTERM or SIGINT, or after
// MAX_SECONDS.
//   sync_capture OUTFILE MAX_SECONDS
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Written by the signal handler and read by the capture loop; a handler may portably store only to
// an object of this kind or a lock-free atomic.
volatile sig_atomic_t stop = 0;

extern "C" void on_signal(int)
{
    stop = 1;
}

// Arrival times use CLOCK_MONOTONIC because SyncTruth compares them with due times on that clock;
// setting the wall clock doesn't move it.
int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

uint32_t get32(const uint8_t *p)
{
    // Each byte is widened before its shift: left as a promoted int, a first byte of 0x80 or more
    // would overflow at << 24.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The UDP payload of an Ethernet frame (IPv4 or IPv6 without extension headers), or null.
const uint8_t *udp_payload(const uint8_t *frame, size_t length, size_t &payload_length, int &dst_port)
{
    if (length < 14) return nullptr;
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    const uint8_t *ip = frame + 14;
    const size_t ip_length = length - 14;
    size_t header;
    // 17 is UDP, at byte 9 of an IPv4 header and byte 6 of an IPv6 one. An IPv6 extension header
    // puts another number there, so such a packet is dropped.
    if (type == ETH_P_IP && ip_length >= 20 && ip[9] == 17) {
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        header = static_cast<size_t>(ip[0] & 0x0f) * 4;
    } else if (type == ETH_P_IPV6 && ip_length >= 40 && ip[6] == 17) {
        header = 40;
    } else {
        return nullptr;
    }
    // Keeps the port reads inside the frame and the unsigned subtraction below from wrapping. A
    // sync over plain IPv4 has 48 bytes here: 48 - 20 - 8 = 20.
    if (ip_length < header + 8) return nullptr;
    const uint8_t *udp = ip + header;
    dst_port = udp[2] << 8 | udp[3];
    payload_length = ip_length - header - 8;
    return udp + 8;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sync_capture OUTFILE MAX_SECONDS\n");
        return 2;
    }
    const int64_t until = monotonic_ns() + static_cast<int64_t>(std::atof(argv[2]) * 1e9);
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        std::printf("sync_capture: no packet socket (%s)\n", std::strerror(errno));
        return 77;
    }
    sockaddr_ll bind_to{};
    bind_to.sll_family = AF_PACKET;
    bind_to.sll_protocol = htons(ETH_P_ALL);
    bind_to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    // Index 0 means the name wasn't found; binding with it would listen on every interface.
    if (bind_to.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&bind_to), sizeof bind_to) != 0) {
        std::printf("sync_capture: cannot listen on lo (%s)\n", std::strerror(errno));
        return 77;
    }
    FILE *out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror("sync_capture");
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("sync_capture: capturing\n");
    // Flushed at once, since stdout into a pipe is block-buffered and a waiting parent would not
    // see the line.
    std::fflush(stdout);
    uint8_t frame[65536];
    while (!stop && monotonic_ns() < until) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout bounds how late the deadline is noticed on a quiet interface; a poll
        // interrupted by a signal returns -1 and leads back to the `stop` test.
        if (poll(&p, 1, 200) <= 0) continue;
        sockaddr_ll from{};
        socklen_t from_length = sizeof from;
        const ssize_t n =
            recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        const int64_t arrival = monotonic_ns();
        // On loopback each packet passes twice: leaving and arriving.
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        size_t length = 0;
        int port = 0;
        const uint8_t *payload = udp_payload(frame, static_cast<size_t>(n), length, port);
        // The length test comes first, so the reads up to byte 19 stay in bounds. Masking with
        // 0x7f ignores the RTP marker bit (0xd4 passes as 0x54); the top two bits must say RTP
        // version 2.
        if (!payload || length != 20 || (payload[1] & 0x7f) != 0x54 || (payload[0] & 0xc0) != 0x80) continue;
        const uint64_t ntp = static_cast<uint64_t>(get32(payload + 8)) << 32 | get32(payload + 12);
        std::fprintf(out, "%lld %d %u %llu %u\n", static_cast<long long>(arrival), port, get32(payload + 4),
                     static_cast<unsigned long long>(ntp), get32(payload + 16));
        std::fflush(out);
    }
    std::fclose(out);
    close(fd);
    return 0;
}
