// SPDX-License-Identifier: MIT
/* netutils: the socket helpers the library shares: bound sockets of either family and transport,
 * raw address bytes of a socket address, numeric address parsing, datagrams with their receive
 * time. Any thread may call them; their one state is what the process has seen of the wall clock
 * (for receive times, under a lock of its own). The caller owns every socket and buffer
 * involved. */
#ifndef RAOP_NETUTILS_H
#define RAOP_NETUTILS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the socket layer is ready (always, on POSIX), negative on failure. */
int netutils_init(void);
void netutils_cleanup(void);

/* A socket bound to the wildcard address on *port (host byte order, 0 lets the system choose);
 * *port receives the bound port. IPv6 sockets are IPv6-only. Returns the descriptor, or -1 with
 * errno set (and *port unchanged). */
int netutils_init_socket(unsigned short *port, int use_ipv6, int use_udp);

/* The raw address bytes inside an IPv4 or IPv6 socket address (an IPv4-mapped IPv6 address gives
 * its 4 IPv4 bytes), *length 4 or 16; null with *length 0 for other families. The result points
 * into `sockaddr`. */
unsigned char *netutils_get_address(void *sockaddr, int *length);

/* Writes the socket address of the numeric address text `src` (AF_INET or AF_INET6, no name
 * lookup) into `dst` of `dstlen` bytes. Returns its length, or -1. */
int netutils_parse_address(int family, const char *src, void *dst, unsigned int dstlen);

/* Turns on TCP keepalive probes on a connected socket: after 20 s of silence, one every 10 s, and
 * the connection fails after 3 unanswered, so a peer that vanished is noticed within about a
 * minute. Errors are ignored (the connection then simply has no probes). */
void netutils_set_keepalive(int fd);

/* Has the kernel keep the receive time of each datagram of the UDP socket `fd`, for
 * netutils_recv_datagram, and notes the wall clock (before the socket's first receive time).
 * Returns 0, or -1 with errno set (the socket then keeps none). */
int netutils_keep_receive_times(int fd);

/* What is known of the wall clock (CLOCK_REALTIME), on which the kernel stamps a datagram's
 * receive time (Linux offers no other clock for it): its offset from CLOCK_MONOTONIC, which only
 * its steps change, and since when (CLOCK_MONOTONIC ns) it has been seen at that offset.
 * Zero-initialised: nothing known. netutils_recv_datagram keeps one for the process; the two
 * functions below are its arithmetic, for tests. */
struct netutils_wall_clock {
    int known;
    int64_t offset_ns; /* CLOCK_REALTIME - CLOCK_MONOTONIC */
    int64_t since_ns;
};

/* Notes the wall clock reading `real_ns` taken just before CLOCK_MONOTONIC read `mono_ns`: an
 * offset other than the one known (by more than 20 us, far beyond the readings' own spread) is a
 * step, and the offset is known anew from `mono_ns` on. */
void netutils_wall_clock_observe(struct netutils_wall_clock *clock, int64_t real_ns, int64_t mono_ns);

/* The CLOCK_MONOTONIC arrival of a datagram the kernel stamped `stamp_ns` on the wall clock, read
 * when the wall clock read `real_now_ns` and then CLOCK_MONOTONIC `mono_now_ns` (noted in
 * *clock): the stamp at the offset of now when the wall clock has kept it since before the stamp,
 * else `mono_now_ns` (a stamp in the future, from before the step last seen, or read first after
 * a step, which may have come before the datagram or after it). So a step moves an arrival at
 * most later, and no later than its read. */
int64_t netutils_stamped_arrival(struct netutils_wall_clock *clock, int64_t stamp_ns, int64_t real_now_ns,
                                 int64_t mono_now_ns);

/* Receives one datagram without waiting (as recvfrom with MSG_DONTWAIT) into `buffer`, its
 * sender into *from, and when it arrived on CLOCK_MONOTONIC (ns) into *arrival_ns: the kernel's
 * receive time when the socket keeps it (netutils_keep_receive_times), so that a datagram read
 * late still tells when it came, else the time of this call. The kernel keeps that time on the
 * wall clock, which is read too and noted for the process (netutils_stamped_arrival): a step of
 * the wall clock never moves an arrival before the datagram came nor after this call. Returns
 * the datagram's length, or -1 with errno set (EAGAIN when none is waiting). */
ssize_t netutils_recv_datagram(int fd, void *buffer, size_t length, struct sockaddr_storage *from,
                               int64_t *arrival_ns);

#ifdef __cplusplus
}
#endif

#endif
