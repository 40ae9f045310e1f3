// SPDX-License-Identifier: MIT
#include "utils.h"

#include "c_ptr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Opens `path` as a binary stream only when it is a regular file, so that the size found by
// seeking is the real one. The descriptor is opened non-blocking so that a FIFO can't stall the
// open; blocking mode is restored before reading.
std::FILE *open_regular_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat info;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
}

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
    c_ptr<std::FILE, std::fclose> file(open_regular_file(path));
    if (!file) return -1;

    if (std::fseek(file.get(), 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return -1;
    // The size is returned as an int: a larger file can't be handed out.
    if (size >= INT_MAX) return -2;

    char *data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!data) return -2;
    size_t offset = 0;
    const size_t wanted = static_cast<size_t>(size);
    do {
        const size_t got = std::fread(data + offset, 1, wanted - offset, file.get());
        if (got == 0) break;
        offset += got;
    } while (offset < wanted);
    data[offset] = '\0';
    file.reset();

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
