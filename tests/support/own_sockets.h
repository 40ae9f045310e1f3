// SPDX-License-Identifier: MIT
// own_sockets: what this process itself has open, read from /proc/self/fd. A port check made this
// way does not depend on other processes, which may take a port as soon as the receiver has let it
// go (tests run side by side). Header only.
#ifndef RAOP_TESTS_OWN_SOCKETS_H
#define RAOP_TESTS_OWN_SOCKETS_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace own_sockets
{

// The descriptors this process has open, without the one that lists them.
inline std::vector<int> descriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
    std::erase(fds, dirfd(dir));
    closedir(dir);
    return fds;
}

// Whether a socket of this process of socket `type` is bound to `port`.
inline bool port_held_here(uint16_t port, int type)
{
    for (int fd : descriptors()) {
        int socket_type = 0;
        socklen_t type_length = sizeof socket_type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &socket_type, &type_length) != 0 || socket_type != type)
            continue;
        sockaddr_storage addr{};
        socklen_t addr_length = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &addr_length) != 0) continue;
        if (addr.ss_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port) == port)
            return true;
        if (addr.ss_family == AF_INET6 &&
            ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port) == port)
            return true;
    }
    return false;
}

} // namespace own_sockets

#endif
