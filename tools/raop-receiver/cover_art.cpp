// SPDX-License-Identifier: MIT
#include "cover_art.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace raop_receiver
{

// Writes cover images to disk and keeps a queue of what it wrote, oldest at the front, with a
// running byte total. A save picks the extension from the first bytes, writes the file, queues it,
// then trims the queue through one removal helper, so that files, queue and total stay in step.
const char *image_extension(const uint8_t *data, size_t length)
{
    if (length >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return "jpg";
    if (length >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
    return "bin";
}

void CoverStore::remove_at(std::deque<Saved>::iterator at)
{
    ::unlink(at->path.c_str());
    // Must come before the erase, which destroys the entry that `at` points to.
    bytes_ -= at->length;
    saved_.erase(at);
}

std::string CoverStore::save(int stream, int number, const uint8_t *data, size_t length, std::string &error)
{
    std::string path = dir_ + "/cover-" + std::to_string(stream) + "-" + std::to_string(number) + "." +
                       image_extension(data, length);
    if (length > limits_.max_image_bytes) {
        error = path + ": the image of " + std::to_string(length) + " bytes is larger than " +
                std::to_string(limits_.max_image_bytes) + " bytes";
        return {};
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, data, length) == static_cast<ssize_t>(length);
    // Kept at once, since close and unlink may overwrite errno before the message is built.
    const int saved_errno = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
        if (fd >= 0) ::unlink(path.c_str()); // no partial image stays behind
        error = path + ": " + std::strerror(saved_errno);
        return {};
    }
    saved_.push_back({path, stream, length});
    bytes_ += length;

    const auto of_stream = [stream](const Saved &s) { return s.stream == stream; };
    // With a limit of 4, a stream's fifth image removes that stream's oldest and leaves other
    // streams' files alone.
    while (static_cast<size_t>(std::count_if(saved_.begin(), saved_.end(), of_stream)) > limits_.per_stream)
        remove_at(std::find_if(saved_.begin(), saved_.end(), of_stream));
    while (saved_.size() > limits_.max_files || bytes_ > limits_.max_bytes)
        remove_at(saved_.begin());
    return path;
}

} // namespace raop_receiver
