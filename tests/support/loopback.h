// SPDX-License-Identifier: MIT
// loopback: sockets on the loopback addresses for tests: whether ::1 can be used here, a TCP
// connection to 127.0.0.1 or ::1, sockets from another loopback address, and whether a port could
// be bound now.
#ifndef RAOP_TESTS_LOOPBACK_H
#define RAOP_TESTS_LOOPBACK_H

#include <cstdint>

namespace support
{

// True when a socket can be bound to ::1 (hosts and containers without IPv6 say false).
bool ipv6_loopback_available();

// A TCP connection to the loopback address of `family` (AF_INET or AF_INET6) at `port`, with the
// receive buffer set to `receive_buffer` bytes before the handshake unless it is 0. Returns the
// socket, or -1 with errno set.
int connect_loopback(int family, uint16_t port, int receive_buffer = 0);

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to the IPv4 address `source` (such as
// "127.0.0.2", to stand for another host) at a port the system chooses, or -1 with errno set.
int socket_from(int type, const char *source);
// A TCP connection from `source` (as socket_from) to 127.0.0.1 at `port`, or -1 with errno set.
int connect_from(const char *source, uint16_t port);

// Whether a socket of `family` and `type` could bind the wildcard address at `port` now: false
// while someone holds it. A TIME_WAIT left behind does not count as a holder.
bool port_free(int family, int type, uint16_t port);

} // namespace support

#endif
