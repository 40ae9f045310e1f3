// SPDX-License-Identifier: MIT
// Cover art saved by the receiver program (--cover-dir): each image a sender sends becomes a file
// cover-<stream>-<n>.<jpg|png|bin> in the directory. The directory stays bounded whatever the
// senders send: each stream keeps its last `per_stream` images, all streams together at most
// `max_files` files and `max_bytes` bytes (the oldest files go first), and an image larger than
// `max_image_bytes` is not saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace raop_receiver
{

// "jpg" or "png" for images of those kinds (by their first bytes), "bin" for anything else.
const char *image_extension(const uint8_t *data, size_t length);

struct CoverLimits {
    size_t per_stream = 4;
    size_t max_files = 64;
    uint64_t max_bytes = 64u << 20;
    size_t max_image_bytes = 8u << 20;
};

// Not thread-safe; the host serialises the calls.
class CoverStore
{
  public:
    explicit CoverStore(std::string dir, CoverLimits limits = {}) : dir_(std::move(dir)), limits_(limits) {}

    bool enabled() const { return !dir_.empty(); }
    // Saves image `number` of stream `stream`, then removes what the limits no longer allow.
    // Returns the file's path, or an empty string with `error` set (the path and the reason) if it
    // was not written.
    std::string save(int stream, int number, const uint8_t *data, size_t length, std::string &error);

    // The files saved and still kept, oldest first.
    size_t files() const { return saved_.size(); }
    uint64_t bytes() const { return bytes_; }

  private:
    struct Saved {
        std::string path;
        int stream;
        size_t length;
    };
    void remove_at(std::deque<Saved>::iterator at);

    std::string dir_;
    CoverLimits limits_;
    std::deque<Saved> saved_;
    uint64_t bytes_ = 0;
};

} // namespace raop_receiver
