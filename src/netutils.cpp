// SPDX-License-Identifier: MIT
#include "netutils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// Thin wrappers over POSIX sockets that report failure by return value and keep no state between
// calls. A descriptor bound by netutils_init_socket belongs to the caller, who may then tune it:
// netutils_set_keepalive for TCP, netutils_keep_receive_times for UDP. The latter has to come
// before the datagrams whose kernel stamps netutils_recv_datagram is to find; without a stamp that
// call falls back to its own clock reading. The two address helpers work only on memory the caller
// passes in.
int netutils_init(void)
{
    return 0;
}

void netutils_cleanup(void) {}

int netutils_init_socket(unsigned short *port, int use_ipv6, int use_udp)
{
    RAOP_ASSERT("netutils", port);
    const int family = use_ipv6 ? AF_INET6 : AF_INET;
    const int type = use_udp ? SOCK_DGRAM : SOCK_STREAM;
    const int protocol = use_udp ? IPPROTO_UDP : IPPROTO_TCP;
    const int fd = socket(family, type, protocol);
    if (fd < 0) return -1;
    if (!use_udp) {
        // Lets a restarted receiver listen again on its port while connections it closed are
        // still in TIME_WAIT. Linux still refuses the bind while another socket listens on that
        // port, so a port in use stays refused. UDP sockets get no such option: there it would
        // let two sockets share a port.
        const int reuse = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    }

    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    socklen_t length;
    if (use_ipv6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&address);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        sin6->sin6_port = htons(*port);
        const int v6only = 1;
        // Has to precede bind, since Linux refuses to change this option on a bound socket. With
        // it set, an IPv4 socket can bind the same port number alongside this one.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
        length = sizeof(sockaddr_in6);
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&address);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        sin->sin_port = htons(*port);
        length = sizeof(sockaddr_in);
    }

    auto *generic = reinterpret_cast<sockaddr *>(&address);
    // getsockname overwrites `address` with what the kernel actually bound, so a requested port of
    // 0 is read back below as the number chosen.
    if (bind(fd, generic, length) < 0 || getsockname(fd, generic, &length) < 0) {
        // close may change errno, so the cause of the bind or getsockname failure is kept across
        // it.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *port = use_ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    return fd;
}

unsigned char *netutils_get_address(void *sockaddr, int *length)
{
    void *address = sockaddr;
    RAOP_ASSERT("netutils", address);
    RAOP_ASSERT("netutils", length);
    static const unsigned char ipv4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

    sa_family_t family;
    // The family is copied out bytewise because the caller's buffer may be declared as another
    // type than sockaddr; it decides which cast below is valid.
    std::memcpy(&family, static_cast<unsigned char *>(address) + offsetof(struct sockaddr, sa_family),
                sizeof(family));
    if (family == AF_INET) {
        *length = 4;
        return reinterpret_cast<unsigned char *>(&static_cast<sockaddr_in *>(address)->sin_addr);
    }
    if (family == AF_INET6) {
        auto *bytes = reinterpret_cast<unsigned char *>(&static_cast<sockaddr_in6 *>(address)->sin6_addr);
        // A mapped address is ten zero bytes, two 0xff bytes, then the IPv4 address, so the result
        // starts at byte 12 of the 16. An IPv4 peer thus yields the same 4 bytes whichever family
        // its socket has.
        if (std::memcmp(bytes, ipv4_mapped_prefix, sizeof(ipv4_mapped_prefix)) == 0) {
            *length = 4;
            return bytes + sizeof(ipv4_mapped_prefix);
        }
        *length = 16;
        return bytes;
    }
    *length = 0;
    return nullptr;
}

int netutils_parse_address(int family, const char *src, void *dst, unsigned int dstlen)
{
    if ((family != AF_INET && family != AF_INET6) || !src || !dst) return -1;

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *list = nullptr;
    if (getaddrinfo(src, nullptr, &hints, &list) != 0) return -1;

    int result = -1;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        // An entry too big for `dst` is skipped, never cut short: with dstlen 16 a sockaddr_in (16
        // bytes) fits, while a sockaddr_in6 (28 bytes) leaves the result at -1.
        if (entry->ai_family == family && entry->ai_addrlen <= dstlen) {
            std::memcpy(dst, entry->ai_addr, entry->ai_addrlen);
            result = static_cast<int>(entry->ai_addrlen);
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

void netutils_set_keepalive(int fd)
{
    const int on = 1;
    // A silent peer is given up after about 20 + 3 * 10 = 50 s.
    const int idle_s = 20;
    const int interval_s = 10;
    const int probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

namespace
{

int64_t clock_ns(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    // Seconds are widened to 64 bits before multiplying, which would overflow a 32-bit time_t.
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A wall clock offset this far from the one known is a step of the wall clock: far more than
// two readings of the clocks apart, far less than the steps a time daemon makes.
constexpr int64_t step_tolerance_ns = 20'000;

// The process's knowledge of the wall clock, for every socket's receive times.
std::mutex wall_clock_mutex;
netutils_wall_clock wall_clock{}; // under wall_clock_mutex

// The wall clock, read first, and CLOCK_MONOTONIC. A thread preempted between the two leaves the
// offset low: that reads as a step (the datagram counts as read then), never as an earlier
// arrival.
void read_clocks(int64_t &real, int64_t &mono)
{
    real = clock_ns(CLOCK_REALTIME);
    mono = clock_ns(CLOCK_MONOTONIC);
}

bool same_offset(const netutils_wall_clock &clock, int64_t offset)
{
    return clock.known && std::llabs(offset - clock.offset_ns) <= step_tolerance_ns;
}

} // namespace

void netutils_wall_clock_observe(struct netutils_wall_clock *clock, int64_t real_ns, int64_t mono_ns)
{
    RAOP_ASSERT("netutils", clock);
    const int64_t offset = real_ns - mono_ns;
    if (same_offset(*clock, offset)) return;
    clock->known = 1;
    clock->offset_ns = offset;
    clock->since_ns = mono_ns;
}

int64_t netutils_stamped_arrival(struct netutils_wall_clock *clock, int64_t stamp_ns, int64_t real_now_ns,
                                 int64_t mono_now_ns)
{
    RAOP_ASSERT("netutils", clock);
    // The wall clock kept its offset since clock->since_ns: a stamp from then on is exact. One
    // from before may have been taken at another offset, and a step seen only now may have come
    // before the datagram or after it: the time of the read.
    const bool steady = same_offset(*clock, real_now_ns - mono_now_ns);
    netutils_wall_clock_observe(clock, real_now_ns, mono_now_ns);
    const int64_t arrival = mono_now_ns - (real_now_ns - stamp_ns);
    if (!steady || arrival < clock->since_ns || arrival > mono_now_ns) return mono_now_ns;
    return arrival;
}

int netutils_keep_receive_times(int fd)
{
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) return -1;
    // The wall clock seen before the socket's first stamp, so that its stamps are believed.
    int64_t real = 0, mono = 0;
    read_clocks(real, mono);
    std::lock_guard<std::mutex> lock(wall_clock_mutex);
    netutils_wall_clock_observe(&wall_clock, real, mono);
    return 0;
}

ssize_t netutils_recv_datagram(int fd, void *buffer, size_t length, struct sockaddr_storage *from,
                               int64_t *arrival_ns)
{
    RAOP_ASSERT("netutils", from);
    RAOP_ASSERT("netutils", arrival_ns);
    iovec iov{buffer, length};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t received = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (received < 0) return -1;
    bool stamped = false;
    int64_t stamp_ns = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        stamped = true;
        stamp_ns = int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
    }
    if (!stamped) {
        *arrival_ns = clock_ns(CLOCK_MONOTONIC);
        return received;
    }
    int64_t real = 0, mono = 0;
    read_clocks(real, mono);
    std::lock_guard<std::mutex> lock(wall_clock_mutex);
    *arrival_ns = netutils_stamped_arrival(&wall_clock, stamp_ns, real, mono);
    return received;
}
