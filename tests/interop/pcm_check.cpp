// SPDX-License-Identifier: MIT
// Checks that a WAV file written by the receiver holds a sent PCM file sample for sample: finds
// where the sent audio starts in the file, compares every sample from there, and checks that the
// rest of the file is digital silence (a sender that pads with silence sends nothing else). Prints
// what it found and exits 0 when every sample matches, 1 otherwise, 2 on bad arguments.
//
//   pcm_check SENT.raw RECEIVED.wav     SENT.raw: 16-bit little-endian stereo; the WAV: 16-bit
//                                       stereo PCM at 44.1 kHz
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

constexpr int channels = 2;
constexpr int rate = 44100;

std::vector<uint8_t> read_file(const char *path, bool &ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

std::vector<int16_t> samples_of(const uint8_t *bytes, size_t length)
{
    std::vector<int16_t> samples(length / 2);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(le16(bytes + 2 * i));
    return samples;
}

// The samples of a 16-bit stereo 44.1 kHz PCM WAV file; false with `error` set otherwise.
bool read_wav(const char *path, std::vector<int16_t> &samples, std::string &error)
{
    bool ok = false;
    const std::vector<uint8_t> b = read_file(path, ok);
    if (!ok || b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0) {
        error = "not a RIFF/WAVE file";
        return false;
    }
    size_t pos = 12;
    bool have_fmt = false;
    while (pos + 8 <= b.size()) {
        const uint32_t length = le32(&b[pos + 4]);
        const uint8_t *body = &b[pos + 8];
        if (length > b.size() - pos - 8) {
            error = "a chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(&b[pos], "fmt ", 4) == 0 && length >= 16) {
            if (le16(body) != 1 || le16(body + 2) != channels || le32(body + 4) != rate ||
                le16(body + 14) != 16) {
                error = "not 16-bit stereo PCM at 44.1 kHz";
                return false;
            }
            have_fmt = true;
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            if (!have_fmt) {
                error = "data before fmt";
                return false;
            }
            samples = samples_of(body, length);
            return true;
        }
        pos += 8 + length + (length & 1);
    }
    error = "no data chunk";
    return false;
}

struct Frame {
    int16_t left, right;
    bool operator==(const Frame &) const = default;
};

Frame frame_at(const std::vector<int16_t> &s, size_t i)
{
    return {s[2 * i], s[2 * i + 1]};
}

// Frames of `sent` that equal those of `got` from `offset` on, up to the first difference.
size_t matching_prefix(const std::vector<int16_t> &sent, const std::vector<int16_t> &got, size_t offset)
{
    const size_t n = sent.size() / 2, m = got.size() / 2;
    size_t i = 0;
    while (i < n && offset + i < m && frame_at(sent, i) == frame_at(got, offset + i))
        i++;
    return i;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pcm_check SENT.raw RECEIVED.wav\n");
        return 2;
    }
    bool ok = false;
    const std::vector<uint8_t> raw = read_file(argv[1], ok);
    if (!ok || raw.size() % 4 != 0 || raw.empty()) {
        std::printf("%s: not readable, or not whole 16-bit stereo frames\n", argv[1]);
        return 2;
    }
    const std::vector<int16_t> sent = samples_of(raw.data(), raw.size());
    std::vector<int16_t> got;
    std::string error;
    if (!read_wav(argv[2], got, error)) {
        std::printf("%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    const size_t n = sent.size() / 2, m = got.size() / 2;
    std::printf("pcm_check: sent %zu frames (%.2f s), received %zu frames (%.2f s)\n", n, double(n) / rate, m,
                double(m) / rate);

    // The sent audio is placed by its first frame that is not silence.
    size_t first = 0;
    while (first < n && frame_at(sent, first) == Frame{0, 0})
        first++;
    if (first == n) {
        std::printf("pcm_check: the sent file is all silence\n");
        return 2;
    }
    // Of the places where that frame appears, the first that holds all of the sent audio, or
    // the one that holds most of it from its start.
    size_t best_offset = 0, best_prefix = 0;
    bool found = false;
    for (size_t r = first; r < m; r++) {
        if (!(frame_at(got, r) == frame_at(sent, first))) continue;
        const size_t offset = r - first;
        const size_t prefix = matching_prefix(sent, got, offset);
        if (prefix > best_prefix || !found) {
            best_prefix = prefix;
            best_offset = offset;
            found = true;
        }
        if (prefix == n) break;
    }
    if (!found) {
        std::printf("pcm_check: the first sounding frame of the sent audio (frame %zu: %d %d) is nowhere in "
                    "the file\n",
                    first, sent[2 * first], sent[2 * first + 1]);
        return 1;
    }

    // Every frame compared at that place, and the file around it.
    size_t differ = 0, missing = 0, first_diff = n;
    for (size_t i = 0; i < n; i++) {
        if (best_offset + i >= m) {
            missing++;
            continue;
        }
        if (!(frame_at(sent, i) == frame_at(got, best_offset + i))) {
            if (differ++ == 0) first_diff = i;
        }
    }
    size_t loud_before = 0, loud_after = 0;
    for (size_t r = 0; r < best_offset && r < m; r++)
        loud_before += frame_at(got, r) == Frame{0, 0} ? 0 : 1;
    for (size_t r = best_offset + n; r < m; r++)
        loud_after += frame_at(got, r) == Frame{0, 0} ? 0 : 1;

    std::printf("pcm_check: the sent audio starts at frame %zu (%.3f s) of the file; %zu of its frames match "
                "from there before the first difference\n",
                best_offset, double(best_offset) / rate, best_prefix);
    if (differ > 0) {
        std::printf(
            "pcm_check: %zu frames differ, the first at sent frame %zu (%.3f s): sent %d %d, received %d "
            "%d\n",
            differ, first_diff, double(first_diff) / rate, sent[2 * first_diff], sent[2 * first_diff + 1],
            got[2 * (best_offset + first_diff)], got[2 * (best_offset + first_diff) + 1]);
    }
    if (missing > 0) std::printf("pcm_check: the file ends %zu frames before the sent audio does\n", missing);
    if (loud_before + loud_after > 0)
        std::printf("pcm_check: %zu frames before the sent audio and %zu after it are not silence\n",
                    loud_before, loud_after);
    const bool passed = differ == 0 && missing == 0 && loud_before + loud_after == 0;
    std::printf("%s\n", passed ? "pcm check passed: every sample is the one sent" : "pcm check FAILED");
    return passed ? 0 : 1;
}
