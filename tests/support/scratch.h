// SPDX-License-Identifier: MIT
// scratch: a scratch directory that goes with its object, and whole-file reads and writes.
#ifndef RAOP_TESTS_SCRATCH_H
#define RAOP_TESTS_SCRATCH_H

#include <cstdint>
#include <string>
#include <vector>

namespace support
{

using Bytes = std::vector<uint8_t>;

// A new directory under /tmp, removed with everything in it by the destructor. Throws
// std::runtime_error when it cannot be made.
class ScratchDir
{
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole file, empty when it cannot be read.
Bytes read_file(const std::string &path);
std::string read_text(const std::string &path);
// Replaces the file's content.
void write_file(const std::string &path, const Bytes &bytes);
void write_file(const std::string &path, const std::string &text);

} // namespace support

#endif
