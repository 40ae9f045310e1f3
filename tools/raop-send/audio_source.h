// SPDX-License-Identifier: MIT
// Audio for raop-send: 16-bit stereo 44.1 kHz PCM, from a WAV file or a generated tone. Samples are
// interleaved, left first, in host byte order. Plain functions; the caller owns the vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raopsend
{

constexpr int samples_per_second = 44100;
constexpr int channel_count = 2;

// Parses a RIFF/WAVE image holding 16-bit stereo 44.1 kHz PCM (format 1, or extensible with the PCM
// sub-format). A data chunk cut short by the end of the file gives the whole frames it holds.
// Returns false with a one-line reason in `error`.
bool parse_wav(const uint8_t *data, size_t size, std::vector<int16_t> &samples, std::string &error);
bool read_wav(const std::string &path, std::vector<int16_t> &samples, std::string &error);

// A sine tone: left at `frequency`, right at 1.5 x `frequency`, peak `level_db` dBFS (0 or less),
// the same samples on every run.
std::vector<int16_t> make_tone(double seconds, double frequency, double level_db);

// Writes the samples as raw 16-bit little-endian PCM. Returns false on a write error.
bool write_pcm(const std::string &path, const std::vector<int16_t> &samples);

} // namespace raopsend
