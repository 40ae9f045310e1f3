// SPDX-License-Identifier: MIT
#include "utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

// Opens `path` only when it is a regular file, so that its size is the real one; the size goes to
// *size. The descriptor is opened non-blocking so that a FIFO can't stall the open; blocking mode is
// restored before reading. -1 when it can't be opened or is not a regular file.
int open_regular_file(const char *path, off_t *size)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat info;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    *size = info.st_size;
    return fd;
}

// Closes the descriptor when it goes out of scope.
struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

int format_hex(char *str, const unsigned char *bytes, int count, const char *digits, char separator)
{
    char *out = str;
    for (int i = 0; i < count; i++) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0x0f];
        if (separator) *out++ = separator;
    }
    if (separator && count > 0) out--;
    *out = '\0';
    return static_cast<int>(out - str) + 1;
}

} // namespace

char *utils_strsep(char **stringp, const char *separator)
{
    char *field = *stringp;
    if (!field) return nullptr;
    char *found = std::strstr(field, separator);
    if (found) {
        *found = '\0';
        *stringp = found + std::strlen(separator);
    } else {
        *stringp = nullptr;
    }
    return field;
}

int utils_read_file(char **buffer, const char *path)
{
    // Read with the descriptor alone: no stdio stream, whose buffer would be one more allocation
    // that could fail as "can't open".
    off_t size = 0;
    const fd_closer file{open_regular_file(path, &size)};
    if (file.fd < 0) return -1;
    // The size is returned as an int: a larger file can't be handed out.
    if (size < 0 || size >= INT_MAX) return -2;

    char *data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!data) return -2;
    size_t offset = 0;
    const size_t wanted = static_cast<size_t>(size);
    while (offset < wanted) {
        const ssize_t got = read(file.fd, data + offset, wanted - offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        offset += static_cast<size_t>(got);
    }
    data[offset] = '\0';

    if (offset != wanted) {
        std::free(data);
        return -3;
    }
    *buffer = data;
    return static_cast<int>(size);
}

int utils_hwaddr_raop(char *str, int size, const char *hwaddr, int hwaddrlen)
{
    if (size <= 0 || hwaddrlen < 0 || size < 2LL * hwaddrlen + 1) return -1;
    return format_hex(str, reinterpret_cast<const unsigned char *>(hwaddr), hwaddrlen, "0123456789ABCDEF",
                      '\0');
}

int utils_hwaddr_airplay(char *str, int size, const char *hwaddr, int hwaddrlen)
{
    if (size <= 0 || hwaddrlen < 0 || size < 3LL * hwaddrlen) return -1;
    return format_hex(str, reinterpret_cast<const unsigned char *>(hwaddr), hwaddrlen, "0123456789abcdef",
                      ':');
}
