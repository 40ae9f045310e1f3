// SPDX-License-Identifier: MIT
#include "netutils.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Closes the descriptor at the end of the scope.
struct Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket()
    {
        // A failed netutils_init_socket gives -1, and skipping it keeps the destructor from
        // calling close on a descriptor that was never opened.
        if (fd >= 0) close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd;
};

bool ipv6_available()
{
    return support::ipv6_loopback_available();
}

int socket_option(int fd, int level, int name)
{
    // Starting at -1 makes a failed getsockopt return a value that matches none of the options
    // expected here. The check is an EXPECT because a fatal ASSERT only compiles in functions
    // returning void.
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

class NetutilsSocket : public ::testing::TestWithParam<int>
{
};

TEST_P(NetutilsSocket, SystemChosenPortIsReportedAndFreeOnTheOtherFamily)
{
    const int use_udp = GetParam();
    // The port goes in and out: zero asks the system to choose, and the call writes the chosen
    // number back.
    unsigned short port = 0;
    Socket v4(netutils_init_socket(&port, 0, use_udp));
    ASSERT_GE(v4.fd, 0) << std::strerror(errno);
    ASSERT_NE(port, 0);
    EXPECT_EQ(socket_option(v4.fd, SOL_SOCKET, SO_TYPE), use_udp ? SOCK_DGRAM : SOCK_STREAM);

    // Asks the kernel what was really bound, so the reported port is checked against a second
    // source. The address holds it in network order, hence ntohs.
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(v4.fd, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));

    // The skip leaves the test here, after the IPv4 checks, so those still count on a host without
    // IPv6.
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this host";
    // A separate copy, so that a port changed by the second call would show against the first.
    unsigned short same = port;
    Socket v6(netutils_init_socket(&same, 1, use_udp));
    ASSERT_GE(v6.fd, 0) << std::strerror(errno);
    EXPECT_EQ(same, port);
    // v4 still holds this port on all addresses. Without IPV6_V6ONLY the IPv6 wildcard would claim
    // IPv4 traffic too, and the two binds would clash.
    EXPECT_EQ(socket_option(v6.fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
}

INSTANTIATE_TEST_SUITE_P(TcpAndUdp, NetutilsSocket, ::testing::Values(0, 1),
                         [](const auto &test) { return test.param ? "Udp" : "Tcp"; });

TEST(NetutilsSocketData, UdpSocketReceivesOnLoopback)
{
    unsigned short port = 0;
    Socket receiver(netutils_init_socket(&port, 0, 1));
    ASSERT_GE(receiver.fd, 0);
    Socket sender(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender.fd, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 4);
    char buffer[8] = {};
    // The buffer is larger than the message, so a longer datagram would show as a count other than
    // 4.
    ASSERT_EQ(recv(receiver.fd, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
}

int64_t monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened to 64 bits before multiplying, so the product cannot overflow a 32-bit time_t. For
    // example, 2 s and 5 ns give 2000000005.
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A datagram read 20 ms after it came: when it was sent, seen, read, and the arrival the read
// told.
struct LateRead {
    // All are CLOCK_MONOTONIC nanoseconds, taken in the order before_send, arrived_by,
    // before_read, after_read. An arrival the read never set stays at -1 and fails both range
    // checks.
    int64_t before_send = 0, arrived_by = 0, before_read = 0, after_read = 0, arrival = -1;
};

// A datagram read later than it came: a socket that keeps receive times tells when it came, one
// that does not tells when it was read. Nothing waits: without one, EAGAIN.
TEST(NetutilsSocketData, ReceivedDatagramTellsWhenItArrived)
{
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "receive times kept" : "no receive times");
        unsigned short port = 0;
        Socket receiver(netutils_init_socket(&port, 0, 1));
        ASSERT_GE(receiver.fd, 0);
        if (kept) {
            // Set before anything is sent, since the stamp has to be taken on arrival rather than
            // at the read.
            ASSERT_EQ(netutils_keep_receive_times(receiver.fd), 0);
        }
        char buffer[8] = {};
        sockaddr_storage from{};
        int64_t arrival = -1;
        // Cleared so that EAGAIN can only come from the read below, which finds the queue empty.
        errno = 0;
        EXPECT_EQ(netutils_recv_datagram(receiver.fd, buffer, sizeof buffer, &from, &arrival), -1);
        EXPECT_EQ(errno, EAGAIN);

        Socket sender(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in sender_address{};
        // Sends and reads one new datagram on the same two sockets at each call, so it can be
        // repeated until the kernel's stamping has begun.
        auto late_read = [&] {
            LateRead r;
            r.before_send = monotonic_now();
            EXPECT_EQ(sendto(sender.fd, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 4);
            pollfd ready{receiver.fd, POLLIN, 0};
            EXPECT_EQ(poll(&ready, 1, 5000), 1);
            // The datagram is already readable here, so this bounds its arrival from above.
            r.arrived_by = monotonic_now();
            // This gap separates the two outcomes: a true arrival time falls before it, a time
            // taken at the read falls after it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            r.before_read = monotonic_now();
            // Wiped so that a "ping" left from an earlier try cannot pass for this one.
            std::memset(buffer, 0, sizeof buffer);
            EXPECT_EQ(netutils_recv_datagram(receiver.fd, buffer, sizeof buffer, &from, &r.arrival), 4);
            r.after_read = monotonic_now();
            EXPECT_EQ(std::string(buffer, 4), "ping");
            // The sender was never bound, so it has a port only once sendto has made the kernel
            // pick one. Both ports compared are in network order and need no conversion.
            socklen_t sender_length = sizeof sender_address;
            EXPECT_EQ(getsockname(sender.fd, reinterpret_cast<sockaddr *>(&sender_address), &sender_length),
                      0);
            EXPECT_EQ(reinterpret_cast<sockaddr_in &>(from).sin_port, sender_address.sin_port);
            return r;
        };
        // Without receive times this first result stands. With them, an arrival at or after
        // before_read means the stamp was made at the read, and up to 99 more tries follow before
        // the checks decide.
        LateRead r = late_read();
        // The kernel starts stamping datagrams a moment after the first socket of the system asks
        // for it (until then it stamps them when they are read): a few tries at most.
        for (int tries = 1; kept && r.arrival >= r.before_read && tries < 100; tries++)
            r = late_read();
        if (kept) {
            // If sending starts at 0 ms, poll returns at 1 ms and the read comes at 21 ms, an
            // arrival of 0.5 ms passes and one of 21 ms fails.
            EXPECT_GE(r.arrival, r.before_send);
            EXPECT_LE(r.arrival, r.arrived_by);
        } else {
            EXPECT_GE(r.arrival, r.before_read);
            EXPECT_LE(r.arrival, r.after_read);
        }
    }
}

// The arrival on CLOCK_MONOTONIC that a datagram's receive time, stamped by the kernel on the
// wall clock, gives when the wall clock steps (or not) around it. The wall clock reads CLOCK_MONOTONIC
// + 1000 s, + `step` from `step_at` on; it is first seen at 10 s, and again at `seen_at` when
// another read saw it then. A step never moves an arrival before the datagram came nor after it
// was read: a stamp the step may have moved counts as read then.
struct stamp_case {
    const char *name;
    int64_t step_at_ms, step_ms; // no step: 0, 0
    int64_t seen_at_ms;          // 0: no other read
    int64_t arrived_ms, read_ms;
    int64_t told_ms; // the arrival netutils_stamped_arrival tells
};

class NetutilsStampedArrival : public ::testing::TestWithParam<stamp_case>
{
};

TEST_P(NetutilsStampedArrival, AWallClockStepNeverMovesAnArrivalBeyondItsWait)
{
    const stamp_case &c = GetParam();
    constexpr int64_t ms = 1'000'000;
    auto wall = [&](int64_t mono) {
        return mono + 1'000'000 * ms + (c.step_ms != 0 && mono >= c.step_at_ms * ms ? c.step_ms * ms : 0);
    };
    netutils_wall_clock clock{};
    netutils_wall_clock_observe(&clock, wall(10'000 * ms), 10'000 * ms);
    if (c.seen_at_ms) netutils_wall_clock_observe(&clock, wall(c.seen_at_ms * ms), c.seen_at_ms * ms);
    const int64_t told =
        netutils_stamped_arrival(&clock, wall(c.arrived_ms * ms), wall(c.read_ms * ms), c.read_ms * ms);
    EXPECT_EQ(told, c.told_ms * ms);
    EXPECT_GE(told, c.arrived_ms * ms);
    EXPECT_LE(told, c.read_ms * ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetutilsStampedArrival,
    ::testing::Values(stamp_case{"NoStep", 0, 0, 0, 10'500, 10'700, 10'500},
                      stamp_case{"NoStepReadSecondsLate", 0, 0, 0, 10'500, 13'000, 10'500},
                      stamp_case{"ForwardWhileItWaited", 10'600, 300, 0, 10'500, 10'700, 10'700},
                      stamp_case{"BackWhileItWaited", 10'600, -100, 0, 10'500, 10'700, 10'700},
                      stamp_case{"BackBeyondItsWait", 10'600, -300, 0, 10'500, 10'700, 10'700},
                      // Another read saw the step first: the stamp is from before it.
                      stamp_case{"ForwardSeenWhileItWaited", 10'550, 300, 10'600, 10'500, 10'700, 10'700},
                      // Later than it came, by less than it waited.
                      stamp_case{"BackSeenWhileItWaited", 10'550, -100, 10'600, 10'500, 10'700, 10'600},
                      // A step seen before the datagram came leaves its stamp good; one not seen
                      // yet may have come after it.
                      stamp_case{"ForwardSeenBeforeItCame", 10'400, 300, 10'450, 10'500, 10'700, 10'500},
                      stamp_case{"ForwardBeforeItCameNotSeen", 10'400, 300, 0, 10'500, 10'700, 10'700}),
    [](const auto &test) { return std::string(test.param.name); });

// Nothing known of the wall clock yet: a stamp is not believed. Once a read has seen it, the next
// stamps are, also after a step that one read saw.
TEST(NetutilsStampedArrival, StampsAreBelievedOnceTheWallClockIsKnown)
{
    constexpr int64_t ms = 1'000'000, offset = 1'000'000 * ms;
    netutils_wall_clock clock{};
    EXPECT_EQ(netutils_stamped_arrival(&clock, offset + 900 * ms, offset + 1000 * ms, 1000 * ms), 1000 * ms);
    EXPECT_EQ(netutils_stamped_arrival(&clock, offset + 1900 * ms, offset + 2000 * ms, 2000 * ms), 1900 * ms);
    // The wall clock steps back by 5 s at 2500 ms: the datagram read first after it counts as read then.
    const int64_t stepped = offset - 5000 * ms;
    EXPECT_EQ(netutils_stamped_arrival(&clock, stepped + 2900 * ms, stepped + 3000 * ms, 3000 * ms),
              3000 * ms);
    EXPECT_EQ(netutils_stamped_arrival(&clock, stepped + 3900 * ms, stepped + 4000 * ms, 4000 * ms),
              3900 * ms);
}

TEST(NetutilsSocketData, PortInUseFailsWithBindErrno)
{
    unsigned short port = 0;
    Socket first(netutils_init_socket(&port, 0, 0));
    ASSERT_GE(first.fd, 0);
    // On Linux, sockets that ask for address reuse may share a TCP port as long as none listens.
    // Listening is what makes the second bind fail.
    ASSERT_EQ(listen(first.fd, 1), 0);
    unsigned short again = port;
    errno = 0;
    EXPECT_EQ(netutils_init_socket(&again, 0, 0), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    // A failed call leaves the caller's port as it was.
    EXPECT_EQ(again, port);
}

TEST(NetutilsSocketData, ListeningPortCanBeBoundAgainWhileItsClosedConnectionsWait)
{
    unsigned short port = 0;
    // Held by pointer so the listener can be closed midway, while the client socket stays open.
    auto listener = std::make_unique<Socket>(netutils_init_socket(&port, 0, 0));
    ASSERT_GE(listener->fd, 0);
    ASSERT_EQ(listen(listener->fd, 1), 0);
    Socket client(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // The kernel completes the handshake from the listen backlog, so connect returns before accept
    // and one thread is enough.
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    {
        // The server side closes first, so its end of the connection stays in TIME_WAIT.
        Socket accepted(accept(listener->fd, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0);
    }
    char byte;
    // Zero is end of stream: the server's close has reached the client before the listener goes
    // away.
    EXPECT_EQ(recv(client.fd, &byte, 1, 0), 0);
    listener.reset();
    unsigned short again = port;
    // The old connection still occupies the port, and a bind without address reuse would be
    // refused.
    Socket rebound(netutils_init_socket(&again, 0, 0));
    EXPECT_GE(rebound.fd, 0) << std::strerror(errno);
    EXPECT_EQ(again, port);
}

struct AddressCase {
    const char *text;
    int family;
    // The size also tells the cases apart: 4 bytes from an AF_INET6 address means the IPv4-mapped
    // form is expected.
    std::vector<unsigned char> bytes;
};

class NetutilsGetAddress : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(NetutilsGetAddress, GivesRawBytesInsideTheSocketAddress)
{
    const AddressCase &c = GetParam();
    sockaddr_storage storage{};
    unsigned char *inside;
    size_t offset;
    if (c.family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, c.text, &sin->sin_addr), 1);
        inside = reinterpret_cast<unsigned char *>(&sin->sin_addr);
        offset = 0;
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &sin6->sin6_addr), 1);
        inside = reinterpret_cast<unsigned char *>(&sin6->sin6_addr);
        // A mapped address is 10 zero bytes, two 0xff bytes and then the IPv4 address, which
        // therefore starts at byte 12 of 16.
        offset = c.bytes.size() == 4 ? 12 : 0;
    }
    int length = -1;
    unsigned char *result = netutils_get_address(&storage, &length);
    ASSERT_EQ(length, static_cast<int>(c.bytes.size()));
    // The result must point into the caller's storage, not at a copy, so it is valid only as long
    // as that storage.
    EXPECT_EQ(result, inside + offset);
    EXPECT_EQ(std::vector<unsigned char>(result, result + length), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Families, NetutilsGetAddress,
    ::testing::Values(
        AddressCase{"192.168.1.5", AF_INET, {192, 168, 1, 5}},
        AddressCase{"::ffff:192.168.1.5", AF_INET6, {192, 168, 1, 5}},
        AddressCase{"::1", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // Only the ffff prefix is the mapped form; the old IPv4-compatible form is not.
        AddressCase{"::192.168.1.5", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 5}},
        AddressCase{
            "fe80::ffff:1:2", AF_INET6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 1, 0, 2}}));

TEST(NetutilsGetAddressOther, UnknownFamilyGivesNull)
{
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    int length = -1;
    EXPECT_EQ(netutils_get_address(&unix_address, &length), nullptr);
    // The length is overwritten even on failure, so a caller that loops over it reads nothing.
    EXPECT_EQ(length, 0);
}

TEST(NetutilsKeepalive, ProbesAfterTwentySecondsEveryTenThreeTimes)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Together these drop a silent peer after about 50 s: 20 s idle, then three unanswered probes
    // 10 s apart.
    const struct {
        int level, name, expected;
    } options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                   {IPPROTO_TCP, TCP_KEEPIDLE, 20},
                   {IPPROTO_TCP, TCP_KEEPINTVL, 10},
                   {IPPROTO_TCP, TCP_KEEPCNT, 3}};
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    // Shows the option starts off, so the 1 found later is the work of netutils_set_keepalive.
    EXPECT_EQ(value, 0) << "probes before the call";
    netutils_set_keepalive(fd);
    for (const auto &option : options) {
        value = -1;
        length = sizeof value;
        ASSERT_EQ(getsockopt(fd, option.level, option.name, &value, &length), 0);
        EXPECT_EQ(value, option.expected) << option.name;
    }
    close(fd);
}

TEST(NetutilsParseAddress, NumericAddressesOnly)
{
    struct Case {
        int family;
        const char *text;
        // The size the function is told, not the real one: the buffer below has 128 bytes in each
        // case, and one byte too few must be refused.
        unsigned int capacity;
        int expected;
    };
    const int v4 = sizeof(sockaddr_in), v6 = sizeof(sockaddr_in6);
    const Case cases[] = {
        {AF_INET, "10.0.0.2", 128, v4},
        {AF_INET, "10.0.0.2", sizeof(sockaddr_in), v4},
        {AF_INET, "10.0.0.2", sizeof(sockaddr_in) - 1, -1},
        {AF_INET6, "fe80::1", 128, v6},
        {AF_INET6, "::ffff:10.0.0.2", 128, v6},
        {AF_INET6, "fe80::1", sizeof(sockaddr_in6) - 1, -1},
        {AF_INET, "fe80::1", 128, -1},
        {AF_INET6, "10.0.0.2", 128, -1},
        {AF_INET, "localhost", 128, -1},
        {AF_INET, "", 128, -1},
        {AF_INET, "10.0.0.256", 128, -1},
        {AF_UNIX, "10.0.0.2", 128, -1},
    };
    for (const Case &c : cases) {
        unsigned char buffer[128];
        // A recognisable fill: after a failure the first byte must still hold it, and after a
        // success the zero port must have replaced it.
        std::memset(buffer, 0xaa, sizeof(buffer));
        EXPECT_EQ(netutils_parse_address(c.family, c.text, buffer, c.capacity), c.expected) << c.text;
        if (c.expected < 0) {
            EXPECT_EQ(buffer[0], 0xaa) << c.text;
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (c.family == AF_INET) {
            sockaddr_in sin;
            // Copied out because a plain byte array need not be aligned for a socket address.
            std::memcpy(&sin, buffer, sizeof(sin));
            EXPECT_EQ(sin.sin_family, AF_INET);
            EXPECT_EQ(sin.sin_port, 0);
            inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
        } else {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, buffer, sizeof(sin6));
            EXPECT_EQ(sin6.sin6_family, AF_INET6);
            EXPECT_EQ(sin6.sin6_port, 0);
            inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof(text));
        }
        // Compares the text after a round trip, so a new successful case must be spelled the way
        // inet_ntop prints it.
        EXPECT_STREQ(text, c.text);
    }
    sockaddr_storage out;
    // Null text or output is an ordinary failure here, unlike the null arguments in
    // NetutilsContract, which abort.
    EXPECT_EQ(netutils_parse_address(AF_INET, nullptr, &out, sizeof(out)), -1);
    EXPECT_EQ(netutils_parse_address(AF_INET, "10.0.0.2", nullptr, sizeof(out)), -1);
}

TEST(NetutilsContract, NullArgumentsAbort)
{
    sockaddr_in sin{};
    int length;
    // EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not
    // end the test run. The pattern leaves the number after "netutils:" open.
    EXPECT_DEATH(netutils_init_socket(nullptr, 0, 0), "netutils:[0-9]+: assertion failed: port");
    EXPECT_DEATH(netutils_get_address(nullptr, &length), "netutils:[0-9]+: assertion failed: address");
    EXPECT_DEATH(netutils_get_address(&sin, nullptr), "netutils:[0-9]+: assertion failed: length");
}

} // namespace
