// SPDX-License-Identifier: MIT
#include "cover_art.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace raop_receiver
{

const char *image_extension(const uint8_t *data, size_t length)
{
    if (length >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return "jpg";
    if (length >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
    return "bin";
}

std::string CoverStore::save(int stream, int number, const uint8_t *data, size_t length,
                             std::string &error) const
{
    std::string path = dir_ + "/cover-" + std::to_string(stream) + "-" + std::to_string(number) + "." +
                       image_extension(data, length);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, data, length) == static_cast<ssize_t>(length);
    const int saved_errno = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
        error = path + ": " + std::strerror(saved_errno);
        return {};
    }
    return path;
}

} // namespace raop_receiver
