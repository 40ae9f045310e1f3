// SPDX-License-Identifier: MIT
// Cover art saved by the receiver program (--cover-dir): each image a sender sends becomes a file
// cover-<stream>-<n>.<jpg|png|bin> in the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace raop_receiver
{

// "jpg" or "png" for images of those kinds (by their first bytes), "bin" for anything else.
const char *image_extension(const uint8_t *data, size_t length);

class CoverStore
{
  public:
    explicit CoverStore(std::string dir) : dir_(std::move(dir)) {}

    bool enabled() const { return !dir_.empty(); }
    // Saves image `number` of stream `stream`. Returns the file's path, or an empty string with
    // `error` set (the path and the reason) if it could not be written.
    std::string save(int stream, int number, const uint8_t *data, size_t length, std::string &error) const;

  private:
    std::string dir_;
};

} // namespace raop_receiver
