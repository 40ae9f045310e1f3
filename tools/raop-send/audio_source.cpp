// SPDX-License-Identifier: MIT
#include "audio_source.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace raopsend
{

namespace
{

// Turns a WAV file or a computed tone into interleaved 16-bit samples, and writes samples out as
// raw bytes. read_wav() loads the whole file and gives it to parse_wav(), which walks the chunks,
// has check_format() approve the format and then copies the data chunk. Values are assembled and
// split byte by byte, so the host's byte order doesn't matter.
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before the shift, because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint16_t format_pcm = 1;
constexpr uint16_t format_extensible = 0xfffe;

// Checks a fmt chunk body; an empty result means it describes the one accepted format.
std::string check_format(const uint8_t *fmt, uint32_t size)
{
    if (size < 16) return "WAV fmt chunk too short";
    uint16_t format = le16(fmt);
    const uint16_t channels = le16(fmt + 2);
    const uint32_t rate = le32(fmt + 4);
    const uint16_t bits = le16(fmt + 14);
    if (format == format_extensible) {
        // The sub-format GUID starts with the plain format code.
        if (size < 40) return "WAV extensible fmt chunk too short";
        // The GUID fills bytes 24 to 39, hence the minimum of 40; only its first two bytes are
        // compared.
        format = le16(fmt + 24);
    }
    if (format != format_pcm) return "WAV file is not PCM";
    if (channels != channel_count || bits != 16 || rate != samples_per_second) {
        return "WAV file must be 16-bit stereo 44100 Hz (it is " + std::to_string(bits) + "-bit, " +
               std::to_string(channels) + " channel(s), " + std::to_string(rate) + " Hz)";
    }
    return "";
}

} // namespace

bool parse_wav(const uint8_t *data, size_t size, std::vector<int16_t> &samples, std::string &error)
{
    // The size is tested first, so an empty input, whose pointer may be null, is never read.
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        error = "not a RIFF/WAVE file";
        return false;
    }
    bool have_format = false;
    size_t offset = 12;
    // A whole 8-byte chunk header must remain, which also keeps `available` from wrapping below
    // zero.
    while (offset + 8 <= size) {
        const uint8_t *chunk = data + offset;
        const uint32_t chunk_size = le32(chunk + 4);
        const size_t available = size - offset - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // A cut fmt chunk can't be checked, so it ends the walk, unlike a cut data chunk.
            if (chunk_size > available) break;
            error = check_format(chunk + 8, chunk_size);
            if (!error.empty()) return false;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                error = "WAV data chunk before the fmt chunk";
                return false;
            }
            // The declared size may exceed what the file holds. With 1000 declared and 10 bytes
            // left, 10 / 4 gives 2 whole frames, so 4 samples.
            const size_t bytes = chunk_size < available ? chunk_size : available;
            const size_t frames = bytes / 4;
            samples.resize(frames * channel_count);
            for (size_t i = 0; i < frames * channel_count; i++)
                samples[i] = static_cast<int16_t>(le16(chunk + 8 + 2 * i));
            return true;
        }
        // Chunks are padded to an even size.
        offset += 8 + static_cast<size_t>(chunk_size) + (chunk_size & 1);
    }
    error = have_format ? "WAV file has no data chunk" : "WAV file has no complete fmt chunk";
    return false;
}

bool read_wav(const std::string &path, std::vector<int16_t> &samples, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!parse_wav(bytes.data(), bytes.size(), samples, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::vector<int16_t> make_tone(double seconds, double frequency, double level_db)
{
    const size_t frames = static_cast<size_t>(std::llround(seconds * samples_per_second));
    // 0 dB gives a peak of 32767 and -20 dB gives 3276.7. A level above 0 would leave the 16-bit
    // range.
    const double amplitude = 32767.0 * std::pow(10.0, level_db / 20.0);
    // Phase advance per frame in radians, one for each channel.
    const double step[channel_count] = {2 * std::numbers::pi * frequency / samples_per_second,
                                        2 * std::numbers::pi * frequency * 1.5 / samples_per_second};
    std::vector<int16_t> samples(frames * channel_count);
    for (size_t i = 0; i < frames; i++) {
        for (int ch = 0; ch < channel_count; ch++) {
            // The phase is computed from the frame number and not summed up, so rounding errors
            // don't accumulate over a long tone.
            const double value = amplitude * std::sin(step[ch] * static_cast<double>(i));
            samples[i * channel_count + static_cast<size_t>(ch)] = static_cast<int16_t>(std::lround(value));
        }
    }
    return samples;
}

bool write_pcm(const std::string &path, const std::vector<int16_t> &samples)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); i++) {
        // The unsigned value has the same bits: -2 becomes 0xfffe and is stored as fe ff.
        const auto value = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(value & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose() comes first in the expression so the file is closed even after a short write. Its
    // result counts because buffered bytes may fail only then.
    return std::fclose(file) == 0 && written;
}

} // namespace raopsend
