// SPDX-License-Identifier: MIT
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace support
{

namespace
{

// The loopback (or, with `wildcard`, the any) address of `family` at `port`.
socklen_t address_of(int family, uint16_t port, bool wildcard, sockaddr_storage &storage)
{
    // Cleared first so that the fields not set below, such as the IPv6 scope and flow label, are
    // zero. Any family other than AF_INET6 is filled in as IPv4, and the returned length is that
    // of the structure actually used.
    storage = {};
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
        return sizeof(sockaddr_in6);
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
}

// `fd` connected to the loopback address of `family` at `port`; else closed, and -1 with errno set.
int connect_or_close(int fd, int family, uint16_t port)
{
    sockaddr_storage address;
    const socklen_t length = address_of(family, port, false, address);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

bool ipv6_loopback_available()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_storage address;
    // Port 0 lets the kernel choose, so a port in use cannot be mistaken for missing IPv6. The
    // bind is needed because an AF_INET6 socket can often be created even where ::1 is not
    // configured.
    const socklen_t length = address_of(AF_INET6, 0, false, address);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    close(fd);
    return ok;
}

int connect_loopback(int family, uint16_t port, int receive_buffer)
{
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Set before the handshake, so the advertised window stays small.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    return connect_or_close(fd, family, port);
}

int socket_from(int type, const char *source)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int connect_from(const char *source, uint16_t port)
{
    const int fd = socket_from(SOCK_STREAM, source);
    if (fd < 0) return -1;
    return connect_or_close(fd, AF_INET, port);
}

bool port_free(int family, int type, uint16_t port)
{
    const int fd = socket(family, type, 0);
    if (fd < 0) return false;
    int one = 1;
    // Lets a TCP bind succeed over connections in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Keeps the IPv6 wildcard from covering IPv4 as well; otherwise an IPv4 holder of the port
    // could make the IPv6 answer false.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_storage address;
    const socklen_t length = address_of(family, port, true, address);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    close(fd);
    return ok;
}

} // namespace support
