// SPDX-License-Identifier: MIT
#include "output.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

#ifdef RAOP_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace raop_receiver
{
namespace
{

// Targets that only one stream at a time may write: fixed WAV paths and standard output.
std::mutex busy_mutex;
std::set<std::string> busy_targets;

class TargetClaim
{
  public:
    explicit TargetClaim(std::string target) : target_(std::move(target))
    {
        std::lock_guard<std::mutex> lock(busy_mutex);
        claimed_ = busy_targets.insert(target_).second;
    }
    ~TargetClaim()
    {
        if (!claimed_) return;
        std::lock_guard<std::mutex> lock(busy_mutex);
        busy_targets.erase(target_);
    }
    TargetClaim(const TargetClaim &) = delete;
    TargetClaim &operator=(const TargetClaim &) = delete;
    bool claimed() const { return claimed_; }

  private:
    std::string target_;
    bool claimed_ = false;
};

bool write_all(int fd, const void *data, size_t length)
{
    auto p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Little-endian samples for the file formats; a no-op on little-endian hosts.
const void *to_little_endian(const int16_t *samples, size_t count, std::vector<int16_t> &scratch)
{
    if constexpr (std::endian::native == std::endian::little) {
        return samples;
    } else {
        scratch.resize(count);
        for (size_t i = 0; i < count; i++) {
            auto u = static_cast<uint16_t>(samples[i]);
            scratch[i] = static_cast<int16_t>((u >> 8) | (u << 8));
        }
        return scratch.data();
    }
}

void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, v & 0xffff);
    put_le16(p + 2, v >> 16);
}

class WavSink final : public Sink
{
  public:
    WavSink(int fd, std::string path, int samplerate, std::unique_ptr<TargetClaim> claim)
        : fd_(fd), path_(std::move(path)), samplerate_(samplerate), claim_(std::move(claim))
    {
    }
    ~WavSink() override
    {
        write_header();
        ::close(fd_);
    }

    bool write_header_initial() { return write_header() && ::lseek(fd_, 44, SEEK_SET) == 44; }

    bool write(const int16_t *samples, size_t frames) override
    {
        // A WAV file holds at most 4 GiB of data; further audio is dropped rather than wrapping
        // the header's sizes.
        uint64_t bytes = uint64_t{frames} * bytes_per_frame;
        if (data_bytes_ + bytes > max_data_bytes) return false;
        const void *le = to_little_endian(samples, frames * channels, scratch_);
        if (!write_all(fd_, le, bytes)) return false;
        data_bytes_ += bytes;
        // Keep the header current about once a second, so that even a killed program leaves a
        // file that plays up to the last second.
        if (data_bytes_ - header_bytes_ >= uint64_t(samplerate_) * bytes_per_frame) write_header();
        return true;
    }

    std::string name() const override { return path_; }

  private:
    static constexpr int channels = 2;
    static constexpr int bytes_per_frame = 4;
    static constexpr uint64_t max_data_bytes = 0xFFFFFFFFull - 36;

    bool write_header()
    {
        std::array<uint8_t, 44> h{};
        auto data = static_cast<uint32_t>(data_bytes_);
        std::memcpy(h.data(), "RIFF", 4);
        put_le32(&h[4], 36 + data);
        std::memcpy(&h[8], "WAVEfmt ", 8);
        put_le32(&h[16], 16);
        put_le16(&h[20], 1);
        put_le16(&h[22], channels);
        put_le32(&h[24], static_cast<uint32_t>(samplerate_));
        put_le32(&h[28], static_cast<uint32_t>(samplerate_) * bytes_per_frame);
        put_le16(&h[32], bytes_per_frame);
        put_le16(&h[34], 16);
        std::memcpy(&h[36], "data", 4);
        put_le32(&h[40], data);
        header_bytes_ = data_bytes_;
        return ::pwrite(fd_, h.data(), h.size(), 0) == static_cast<ssize_t>(h.size());
    }

    int fd_;
    std::string path_;
    int samplerate_;
    std::unique_ptr<TargetClaim> claim_;
    uint64_t data_bytes_ = 0;
    uint64_t header_bytes_ = 0;
    std::vector<int16_t> scratch_;
};

class PcmSink final : public Sink
{
  public:
    explicit PcmSink(std::unique_ptr<TargetClaim> claim) : claim_(std::move(claim)) {}
    bool write(const int16_t *samples, size_t frames) override
    {
        const void *le = to_little_endian(samples, frames * 2, scratch_);
        return write_all(STDOUT_FILENO, le, frames * 4);
    }
    std::string name() const override { return "stdout"; }

  private:
    std::unique_ptr<TargetClaim> claim_;
    std::vector<int16_t> scratch_;
};

#ifdef RAOP_HAVE_ALSA
class AlsaSink final : public Sink
{
  public:
    AlsaSink(snd_pcm_t *pcm, std::string device) : pcm_(pcm), device_(std::move(device)) {}
    ~AlsaSink() override
    {
        snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }
    bool write(const int16_t *samples, size_t frames) override
    {
        while (frames > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, frames);
            if (n < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return false;
                continue;
            }
            samples += n * 2;
            frames -= static_cast<size_t>(n);
        }
        return true;
    }
    std::string name() const override { return "alsa:" + device_; }

  private:
    snd_pcm_t *pcm_;
    std::string device_;
};

extern "C" void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...) {}

snd_pcm_t *open_alsa(const std::string &device, int samplerate, std::string &error)
{
    snd_pcm_t *pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
        error = "cannot open ALSA device " + device + ": " + snd_strerror(rc);
        return nullptr;
    }
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                            static_cast<unsigned>(samplerate), 1, 200000);
    if (rc < 0) {
        error = "cannot configure ALSA device " + device + ": " + snd_strerror(rc);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}
#endif

bool alsa_supported()
{
#ifdef RAOP_HAVE_ALSA
    return true;
#else
    return false;
#endif
}

} // namespace

std::optional<OutputChoice> parse_output(const std::string &text, std::string &error)
{
    OutputChoice choice;
    if (text.rfind("wav:", 0) == 0 && text.size() > 4) {
        choice.kind = OutputChoice::Kind::wav;
        choice.target = text.substr(4);
        return choice;
    }
    if (text == "pcm:-") {
        choice.kind = OutputChoice::Kind::pcm;
        choice.target = "-";
        return choice;
    }
    if (text == "alsa" || (text.rfind("alsa:", 0) == 0 && text.size() > 5)) {
        if (!alsa_supported()) {
            error = "this build has no ALSA support (libasound was not found at build time)";
            return std::nullopt;
        }
        choice.kind = OutputChoice::Kind::alsa;
        choice.target = text == "alsa" ? "default" : text.substr(5);
        return choice;
    }
    error = "unknown output '" + text + "' (use wav:PATH, pcm:- or alsa[:DEVICE])";
    return std::nullopt;
}

OutputChoice default_output()
{
#ifdef RAOP_HAVE_ALSA
    std::string error;
    // Probe quietly: ALSA prints its own complaints to stderr otherwise.
    snd_lib_error_set_handler(quiet_alsa_errors);
    if (snd_pcm_t *pcm = open_alsa("default", 44100, error)) {
        snd_pcm_close(pcm);
        snd_lib_error_set_handler(nullptr);
        return {OutputChoice::Kind::alsa, "default"};
    }
    snd_lib_error_set_handler(nullptr);
#endif
    return {OutputChoice::Kind::wav, "raop-%t-%n.wav"};
}

bool has_placeholder(const std::string &templ)
{
    for (size_t i = 0; i + 1 < templ.size(); i++) {
        if (templ[i] != '%') continue;
        if (templ[i + 1] == 'n' || templ[i + 1] == 't') return true;
        i++; // skip the character after '%', so "%%n" is a literal "%n"
    }
    return false;
}

std::string expand_path(const std::string &templ, int stream_number, long long unix_time)
{
    std::string out;
    for (size_t i = 0; i < templ.size(); i++) {
        char c = templ[i];
        if (c != '%' || i + 1 == templ.size()) {
            out += c;
            continue;
        }
        char k = templ[++i];
        if (k == 'n') {
            out += std::to_string(stream_number);
        } else if (k == 't') {
            std::time_t t = static_cast<std::time_t>(unix_time);
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
            out += buf;
        } else if (k == '%') {
            out += '%';
        } else {
            out += '%';
            out += k;
        }
    }
    return out;
}

std::string describe(const OutputChoice &choice)
{
    switch (choice.kind) {
    case OutputChoice::Kind::wav:
        return "WAV file " + choice.target;
    case OutputChoice::Kind::pcm:
        return "raw s16le PCM on standard output";
    case OutputChoice::Kind::alsa:
        return "ALSA device " + choice.target;
    }
    return {};
}

std::unique_ptr<Sink> open_sink(const OutputChoice &choice, int stream_number, int samplerate,
                                std::string &error)
{
    switch (choice.kind) {
    case OutputChoice::Kind::wav: {
        std::string path =
            expand_path(choice.target, stream_number, static_cast<long long>(std::time(nullptr)));
        std::unique_ptr<TargetClaim> claim;
        if (!has_placeholder(choice.target)) {
            claim = std::make_unique<TargetClaim>(path);
            if (!claim->claimed()) {
                error = path + " is being written by another stream";
                return nullptr;
            }
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        auto sink = std::make_unique<WavSink>(fd, path, samplerate, std::move(claim));
        if (!sink->write_header_initial()) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        return sink;
    }
    case OutputChoice::Kind::pcm: {
        auto claim = std::make_unique<TargetClaim>("-");
        if (!claim->claimed()) {
            error = "standard output is being written by another stream";
            return nullptr;
        }
        return std::make_unique<PcmSink>(std::move(claim));
    }
    case OutputChoice::Kind::alsa:
#ifdef RAOP_HAVE_ALSA
        if (snd_pcm_t *pcm = open_alsa(choice.target, samplerate, error)) {
            return std::make_unique<AlsaSink>(pcm, choice.target);
        }
#else
        error = "no ALSA support in this build";
#endif
        return nullptr;
    }
    return nullptr;
}

} // namespace raop_receiver
