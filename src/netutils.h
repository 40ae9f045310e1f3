// SPDX-License-Identifier: MIT
/* netutils: the socket helpers the library shares: bound sockets of either family and transport,
 * raw address bytes of a socket address, numeric address parsing. Stateless; any thread may call
 * them. The caller owns every socket and buffer involved. */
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
 * netutils_recv_datagram. Returns 0, or -1 with errno set (the socket then keeps none). */
int netutils_keep_receive_times(int fd);

/* Receives one datagram without waiting (as recvfrom with MSG_DONTWAIT) into `buffer`, its
 * sender into *from, and when it arrived on CLOCK_MONOTONIC (ns) into *arrival_ns: the kernel's
 * receive time when the socket keeps it (netutils_keep_receive_times), so that a datagram read
 * late still tells when it came, else the time of this call. The kernel keeps that time on the
 * wall clock, which is read too: a receive time the wall clock's steps since made impossible (in
 * the future, or over a second old) counts as the time of the call. Returns the datagram's
 * length, or -1 with errno set (EAGAIN when none is waiting). */
ssize_t netutils_recv_datagram(int fd, void *buffer, size_t length, struct sockaddr_storage *from,
                               int64_t *arrival_ns);

#ifdef __cplusplus
}
#endif

#endif
