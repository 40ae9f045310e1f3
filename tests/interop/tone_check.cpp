// SPDX-License-Identifier: MIT
// Checks that a WAV file written by the receiver holds the test tone that a sender played: a
// sine of the given frequency and level on both channels, without gaps. Prints what it measured
// and exits 0 when every check passes, 1 otherwise.
//
//   tone_check FILE.wav FREQ_HZ LEVEL_DBFS [--min-seconds S]
#include <cmath>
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

struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<int16_t> samples;
};

uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool read_wav(const char *path, Wav &wav, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0) {
        error = "not a RIFF/WAVE file";
        return false;
    }
    if (le32(&b[4]) != b.size() - 8) {
        error = "RIFF size " + std::to_string(le32(&b[4])) + " does not match the file (" +
                std::to_string(b.size() - 8) + ")";
        return false;
    }
    size_t pos = 12;
    bool have_fmt = false;
    while (pos + 8 <= b.size()) {
        uint32_t len = le32(&b[pos + 4]);
        const uint8_t *body = &b[pos + 8];
        if (pos + 8 + len > b.size()) {
            error = "chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(&b[pos], "fmt ", 4) == 0 && len >= 16) {
            if (le16(body) != 1) {
                error = "not PCM";
                return false;
            }
            wav.channels = le16(body + 2);
            wav.rate = static_cast<int>(le32(body + 4));
            wav.bits = le16(body + 14);
            have_fmt = true;
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            if (!have_fmt || wav.bits != 16) {
                error = "data before fmt, or not 16-bit";
                return false;
            }
            wav.samples.resize(len / 2);
            for (size_t i = 0; i < wav.samples.size(); i++)
                wav.samples[i] = static_cast<int16_t>(le16(body + 2 * i));
            return true;
        }
        pos += 8 + len + (len & 1);
    }
    error = "no data chunk";
    return false;
}

struct Channel {
    double frequency = 0;
    double level_dbfs = 0;
    size_t longest_gap = 0;
    double seconds = 0;
};

// Measures one channel over the span from its first to its last loud sample: frequency from
// interpolated upward zero crossings, level as the RMS of a sine expressed in dBFS of its peak
// (RMS * sqrt 2 / 32768), and the longest run of near-silent samples inside the span.
Channel measure(const Wav &wav, int ch)
{
    Channel out;
    const auto n = wav.samples.size() / static_cast<size_t>(wav.channels);
    auto at = [&](size_t i) { return double(wav.samples[i * wav.channels + ch]); };
    const double loud = 1000.0, quiet = 64.0;
    size_t first = n, last = 0;
    for (size_t i = 0; i < n; i++) {
        if (std::fabs(at(i)) >= loud) {
            if (first == n) first = i;
            last = i;
        }
    }
    if (first >= last) return out;
    // Leave the fade-in and fade-out of the sender out of the measurement.
    size_t margin = static_cast<size_t>(wav.rate) / 10;
    size_t a = first + margin, z = last > margin ? last - margin : last;
    if (z <= a) return out;
    double sum = 0;
    double first_cross = -1, last_cross = -1;
    size_t crossings = 0, run = 0;
    for (size_t i = a; i < z; i++) {
        double v = at(i);
        sum += v * v;
        run = std::fabs(v) < quiet ? run + 1 : 0;
        // A sine at these frequencies is near zero for only a few samples per period: a longer
        // near-silent run is a gap.
        if (run > out.longest_gap) out.longest_gap = run;
        double prev = at(i - 1);
        if (prev < 0 && v >= 0) {
            double t = double(i - 1) + (-prev) / (v - prev);
            if (first_cross < 0) first_cross = t;
            last_cross = t;
            crossings++;
        }
    }
    if (crossings > 1) out.frequency = double(crossings - 1) * wav.rate / (last_cross - first_cross);
    double rms = std::sqrt(sum / double(z - a));
    out.level_dbfs = 20.0 * std::log10(rms * std::sqrt(2.0) / 32768.0);
    out.seconds = double(last - first) / wav.rate;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: tone_check FILE.wav FREQ_HZ LEVEL_DBFS [--min-seconds S]\n");
        return 2;
    }
    const double want_freq = std::atof(argv[2]);
    const double want_level = std::atof(argv[3]);
    double min_seconds = 1.0;
    if (argc >= 6 && std::strcmp(argv[4], "--min-seconds") == 0) min_seconds = std::atof(argv[5]);

    Wav wav;
    std::string error;
    if (!read_wav(argv[1], wav, error)) {
        std::printf("%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::printf("%s: %d channels, %d Hz, %d bits, %.2f s\n", argv[1], wav.channels, wav.rate, wav.bits,
                double(wav.samples.size()) / wav.channels / wav.rate);
    bool ok = wav.channels == 2 && wav.rate == 44100;
    // Any run of 32 or more near-silent samples inside the tone counts as a gap (a 1 kHz sine at
    // -6 dBFS spends about 1 sample per half period below the threshold).
    const size_t max_quiet_run = 32;
    for (int ch = 0; ch < wav.channels; ch++) {
        Channel c = measure(wav, ch);
        bool freq_ok = std::fabs(c.frequency - want_freq) <= 1.0;
        bool level_ok = std::fabs(c.level_dbfs - want_level) <= 0.5;
        bool gap_ok = c.longest_gap < max_quiet_run;
        bool length_ok = c.seconds >= min_seconds;
        std::printf(
            "channel %d: tone %.2f s, %.3f Hz (%s), %.2f dBFS (%s), longest quiet run %zu samples (%s)\n", ch,
            c.seconds, c.frequency, freq_ok ? "ok" : "WRONG", c.level_dbfs, level_ok ? "ok" : "WRONG",
            c.longest_gap, gap_ok ? "ok" : "GAP");
        ok = ok && freq_ok && level_ok && gap_ok && length_ok;
    }
    std::printf("%s\n", ok ? "tone check passed" : "tone check FAILED");
    return ok ? 0 : 1;
}
