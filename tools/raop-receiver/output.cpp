// SPDX-License-Identifier: MIT
#include "output.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef RAOP_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace raop_receiver
{

#ifdef RAOP_HAVE_ALSA
// A non-null result is an open device that the caller must close with snd_pcm_close(). A null
// result leaves nothing open.
snd_pcm_t *open_alsa_playback(const std::string &device, int samplerate, unsigned latency_us,
                              std::string &error)
{
    snd_pcm_t *pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
        error = "cannot open ALSA device " + device + ": " + snd_strerror(rc);
        return nullptr;
    }
    // SND_PCM_FORMAT_S16 is the host's byte order, which is why AlsaSink can pass its samples on
    // unswapped. The 2 is the channel count, and the 1 after the rate lets ALSA resample, so a
    // device without this rate natively can still be used.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                            static_cast<unsigned>(samplerate), 1, latency_us);
    if (rc < 0) {
        error = "cannot configure ALSA device " + device + ": " + snd_strerror(rc);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}
#endif
namespace
{

// Targets that only one stream at a time may write: fixed WAV paths and standard output.
std::mutex busy_mutex;
// Holds expanded WAV paths, and "-" for standard output. Streams open their sinks on their own
// threads, so every access takes busy_mutex.
std::set<std::string> busy_targets;

// Holds a name in busy_targets for as long as the object lives. It cannot be copied, since the
// first copy to go would release a name the other still relies on.
class TargetClaim
{
  public:
    explicit TargetClaim(std::string target) : target_(std::move(target))
    {
        std::lock_guard<std::mutex> lock(busy_mutex);
        // insert() reports false when the name is already there, so the test and the claim are one
        // step under the lock and two streams cannot both win.
        claimed_ = busy_targets.insert(target_).second;
    }
    ~TargetClaim()
    {
        // A refused claim must leave the set alone: the name in it belongs to the stream that got
        // there first.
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

// Repeats write() until all bytes are out, because a pipe or a full disk may accept only a part. A
// call interrupted by a signal is simply tried again. With a length of 0 it succeeds without
// calling write(). On false, some leading bytes may already be out.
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

// Audio gathered for one descriptor and written in one go when the next frames would not fit, or
// when the owner flushes.
class PendingAudio
{
  public:
    // The product is cut to whole frames before it is turned into bytes, so the capacity is a
    // multiple of 4. At 44100 Hz it is 8820 frames, or 35280 bytes.
    explicit PendingAudio(int samplerate)
        : capacity_(static_cast<size_t>(samplerate * Sink::pending_seconds) * bytes_per_frame)
    {
        bytes_.reserve(capacity_);
    }
    size_t size() const { return bytes_.size(); }
    // Callers ask this before add(), which does not check. That keeps the vector within its
    // reserved capacity, so it does not reallocate while audio arrives.
    bool fits(size_t length) const { return bytes_.size() + length <= capacity_; }
    void add(const void *data, size_t length)
    {
        auto p = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + length);
    }
    // Writes what is gathered (and empties it); false with errno set when a write failed.
    bool write_to(int fd)
    {
        // The audio is dropped even when the write failed, so a later flush does not send it
        // again. A caller that needs the byte count must take size() before this call.
        const bool ok = write_all(fd, bytes_.data(), bytes_.size());
        bytes_.clear();
        return ok;
    }

    static constexpr size_t bytes_per_frame = 4;

  private:
    size_t capacity_;
    std::vector<uint8_t> bytes_;
};

// Little-endian samples for the file formats; a no-op on little-endian hosts.
const void *to_little_endian(const int16_t *samples, size_t count, std::vector<int16_t> &scratch)
{
    // The result points either at the caller's samples or into `scratch`, so it must be used
    // before either changes. Swapping turns 0x1234 into 0x3412.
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

// Bits above the low 16 are discarded; put_le32() builds on this by passing the two halves in
// turn.
void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The low half goes first: 0x00010002 becomes the bytes 02 00 01 00.
void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, v & 0xffff);
    put_le16(p + 2, v >> 16);
}

// Samples pass through pending_ to the file, and data_bytes_ grows only once a write has fully
// succeeded. The header is rewritten in place from that count. The sink owns the descriptor, and
// it holds the claim until after the file is closed, because members are destroyed after the
// destructor's body.
class WavSink final : public Sink
{
  public:
    WavSink(int fd, std::string path, int samplerate, std::unique_ptr<TargetClaim> claim)
        : fd_(fd), path_(std::move(path)), samplerate_(samplerate), claim_(std::move(claim)),
          pending_(samplerate)
    {
    }
    ~WavSink() override
    {
        // The flush must come before the header: it raises data_bytes_, and the header written
        // next records that final count.
        flush();
        write_header();
        ::close(fd_);
    }

    // write_header() uses pwrite(), which does not move the file offset. Without the seek the
    // first audio would be written over the 44 header bytes.
    bool write_header_initial() { return write_header() && ::lseek(fd_, 44, SEEK_SET) == 44; }

    bool write(const int16_t *samples, size_t frames) override
    {
        // A WAV file holds at most 4 GiB of data; further audio is dropped rather than wrapping
        // the header's sizes.
        uint64_t bytes = uint64_t{frames} * bytes_per_frame;
        // Gathered audio counts too, since it will reach the file later. The sum is 64-bit, so it
        // cannot wrap before the comparison.
        if (data_bytes_ + pending_.size() + bytes > max_data_bytes) {
            error_ = path_ + " holds the 4 GiB of audio a WAV file can";
            return false;
        }
        const void *le = to_little_endian(samples, frames * channels, scratch_);
        // At 44100 Hz, packets of 352 frames take 1408 bytes each: 25 of them (35200 bytes) fit
        // into 35280, and the 26th causes the flush and then starts the next batch.
        if (!pending_.fits(bytes) && !flush()) return false;
        if (pending_.fits(bytes)) {
            pending_.add(le, bytes);
            return true;
        }
        // pending_ is empty at this point, because the flush above has run, so writing directly
        // keeps the audio in order.
        return put(le, bytes); // more than the gathering holds
    }

    bool flush() override
    {
        if (pending_.size() == 0) return true;
        // Taken before write_to(), which empties the buffer.
        const uint64_t bytes = pending_.size();
        if (!pending_.write_to(fd_)) return failed();
        written(bytes);
        return true;
    }

    std::string name() const override { return path_; }

  private:
    static constexpr int channels = 2;
    static constexpr int bytes_per_frame = 4;
    // The RIFF size field holds 36 plus the data size and has 32 bits, so the data may reach
    // 4294967259 bytes; in whole frames that is 4294967256.
    static constexpr uint64_t max_data_bytes = 0xFFFFFFFFull - 36;

    bool put(const void *data, uint64_t bytes)
    {
        if (!write_all(fd_, data, bytes)) return failed();
        written(bytes);
        return true;
    }
    bool failed()
    {
        // errno is read first, since ftruncate() may replace it. data_bytes_ does not include the
        // failed write, so cutting the file at 44 + data_bytes_ removes whatever part of it got
        // through.
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        // A part of the frames may have been written: the file ends where its header says.
        (void)!::ftruncate(fd_, static_cast<off_t>(44 + data_bytes_));
        return false;
    }
    // Called after the bytes are in the file, so a header written from here does not announce
    // audio that is still to come. At 44100 Hz the threshold is 176400 bytes: with flushes of
    // 35200 bytes, five give 176000 and the sixth triggers the rewrite.
    void written(uint64_t bytes)
    {
        data_bytes_ += bytes;
        frames_out_ = data_bytes_ / bytes_per_frame;
        // Keep the header current about once a second, so that even a killed program leaves a
        // file that plays up to the last second.
        if (data_bytes_ - header_bytes_ >= uint64_t(samplerate_) * bytes_per_frame) write_header();
    }

    // Fills the 44-byte header of a PCM WAV file from data_bytes_ and writes it at offset 0.
    // pwrite() leaves the offset at the end of the audio, so the next write() carries on there.
    bool write_header()
    {
        std::array<uint8_t, 44> h{};
        auto data = static_cast<uint32_t>(data_bytes_);
        std::memcpy(h.data(), "RIFF", 4);
        // The RIFF size leaves out the 8 bytes of its own tag and size field: 44 - 8 = 36, plus
        // the audio.
        put_le32(&h[4], 36 + data);
        std::memcpy(&h[8], "WAVEfmt ", 8);
        // 16 is the length of the format block that follows, and the 1 after it marks uncompressed
        // PCM.
        put_le32(&h[16], 16);
        put_le16(&h[20], 1);
        put_le16(&h[22], channels);
        put_le32(&h[24], static_cast<uint32_t>(samplerate_));
        // Bytes per second, for example 44100 * 4 = 176400.
        put_le32(&h[28], static_cast<uint32_t>(samplerate_) * bytes_per_frame);
        put_le16(&h[32], bytes_per_frame);
        put_le16(&h[34], 16);
        std::memcpy(&h[36], "data", 4);
        put_le32(&h[40], data);
        // Set whether or not the write below succeeds, so after a failure written() tries again
        // about a second of audio later.
        header_bytes_ = data_bytes_;
        return ::pwrite(fd_, h.data(), h.size(), 0) == static_cast<ssize_t>(h.size());
    }

    int fd_;
    std::string path_;
    int samplerate_;
    // Null when the path template has a placeholder, as open_wav() claims fixed paths only.
    std::unique_ptr<TargetClaim> claim_;
    uint64_t data_bytes_ = 0; // written to the file, after the header
    // The value of data_bytes_ when the header was last written; written() compares the two.
    uint64_t header_bytes_ = 0;
    PendingAudio pending_;
    std::vector<int16_t> scratch_;
};

// Gathers like WavSink but has no header and no size limit. It does not close standard output,
// which belongs to the process; the claim is what it gives back at its end.
class PcmSink final : public Sink
{
  public:
    PcmSink(std::unique_ptr<TargetClaim> claim, int samplerate)
        : claim_(std::move(claim)), pending_(samplerate)
    {
    }
    // Sends the last gathered frames, up to 0.2 seconds, which would otherwise be lost. A failure
    // here has no one left to report to.
    ~PcmSink() override { flush(); }
    bool write(const int16_t *samples, size_t frames) override
    {
        const size_t bytes = frames * PendingAudio::bytes_per_frame;
        // Converted before gathering, so pending_ holds bytes ready to go out and scratch_ is free
        // for the next call.
        const void *le = to_little_endian(samples, frames * 2, scratch_);
        if (!pending_.fits(bytes) && !flush()) return false;
        if (pending_.fits(bytes)) {
            pending_.add(le, bytes);
            return true;
        }
        if (!write_all(STDOUT_FILENO, le, bytes)) return failed(); // more than the gathering holds
        // Frames that bypass the gathering are counted here, gathered ones in flush(), so none is
        // counted twice.
        frames_out_ += frames;
        return true;
    }
    bool flush() override
    {
        // Worked out before write_to() clears the buffer.
        const size_t frames = pending_.size() / PendingAudio::bytes_per_frame;
        if (frames == 0) return true;
        if (!pending_.write_to(STDOUT_FILENO)) return failed();
        frames_out_ += frames;
        return true;
    }
    std::string name() const override { return "stdout"; }

  private:
    bool failed()
    {
        error_ = std::string("cannot write to standard output: ") + std::strerror(errno);
        return false;
    }

    std::unique_ptr<TargetClaim> claim_;
    PendingAudio pending_;
    std::vector<int16_t> scratch_;
};

#ifdef RAOP_HAVE_ALSA
// Writes straight to the device, whose own buffer does the gathering, and keeps the base class's
// flush(), which has nothing to do. It owns the handle it is given.
class AlsaSink final : public Sink
{
  public:
    AlsaSink(snd_pcm_t *pcm, std::string device) : pcm_(pcm), device_(std::move(device)) {}
    ~AlsaSink() override
    {
        // Waits until the queued frames have been played; closing at once would cut off the end of
        // the stream.
        snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }
    bool write(const int16_t *samples, size_t frames) override
    {
        while (frames > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, frames);
            if (n < 0) {
                // Brings the device back after an underrun, a suspend or an interrupted call; the
                // 1 keeps ALSA from printing about it. After a recovery the loop offers the same
                // frames again, as neither `samples` nor `frames` has moved.
                const int rc = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
                if (rc < 0) {
                    error_ = "ALSA device " + device_ + " failed: " + snd_strerror(rc);
                    return false;
                }
                continue;
            }
            // ALSA counts frames and may take fewer than offered. A frame is two samples, so 100
            // accepted frames move the pointer by 200.
            samples += n * 2;
            frames -= static_cast<size_t>(n);
            frames_out_ += static_cast<uint64_t>(n);
        }
        return true;
    }
    std::string name() const override { return "alsa:" + device_; }

  private:
    snd_pcm_t *pcm_;
    std::string device_;
};

// Has C linkage because the ALSA library calls it, and an empty body so that its messages go
// nowhere.
extern "C" void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...) {}

snd_pcm_t *open_alsa(const std::string &device, int samplerate, std::string &error)
{
    // The latency is in microseconds: 200000 is 0.2 seconds, or 8820 frames at 44100 Hz.
    return open_alsa_playback(device, samplerate, 200000, error);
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

// The directory a WAV path template writes into, with its placeholders as the first stream would
// have them ("." for a bare file name).
std::string wav_directory(const std::string &templ)
{
    const std::string path = expand_path(templ, 1, static_cast<long long>(std::time(nullptr)));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a.wav" has its only slash at 0 and gives "/", where substr() would give an empty string;
    // "rec/a.wav" gives "rec".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> parse_wav(const std::string &text)
{
    // rfind() from position 0 can match only at the start, so this is a prefix test. A bare "wav:"
    // names no file and is refused.
    if (text.rfind("wav:", 0) != 0 || text.size() == 4) return std::nullopt;
    return text.substr(4);
}

// Looks at the directory and does not open the target, so a recording already there is not emptied
// by the check at start.
bool check_wav(const std::string &target, std::string &error)
{
    const std::string dir = wav_directory(target);
    struct stat st = {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "the WAV directory " + dir + " does not exist";
        return false;
    }
    // Creating a file needs both write and search permission on its directory.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write WAV files in " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<Sink> open_wav(const std::string &target, int stream_number, int samplerate,
                               std::string &error)
{
    std::string path = expand_path(target, stream_number, static_cast<long long>(std::time(nullptr)));
    std::unique_ptr<TargetClaim> claim;
    if (!has_placeholder(target)) {
        // The claim must come before open(): O_TRUNC would empty a file that another stream is
        // still writing.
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
    // The sink now owns the descriptor and the claim. If the header fails below, destroying the
    // sink closes the file and releases the path.
    auto sink = std::make_unique<WavSink>(fd, path, samplerate, std::move(claim));
    if (!sink->write_header_initial()) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return sink;
}

std::optional<std::string> parse_pcm(const std::string &text)
{
    if (text != "pcm:-") return std::nullopt;
    return std::string("-");
}

bool check_pcm(const std::string &, std::string &error)
{
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    // fcntl() fails when the descriptor is closed. O_ACCMODE masks out the access mode, so
    // write-only and read-write both pass.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        error = "standard output is not open for writing";
        return false;
    }
    return true;
}

std::unique_ptr<Sink> open_pcm(const std::string &, int, int samplerate, std::string &error)
{
    // Standard output is already open, so claiming the name "-" is all that can fail here.
    auto claim = std::make_unique<TargetClaim>("-");
    if (!claim->claimed()) {
        error = "standard output is being written by another stream";
        return nullptr;
    }
    return std::make_unique<PcmSink>(std::move(claim), samplerate);
}

std::optional<std::string> parse_alsa(const std::string &text)
{
    // "alsa" alone means the device "default", and "alsa:hw:0" gives "hw:0": everything after the
    // first colon is the name, further colons included. "alsa:" with nothing after it is refused.
    if (text == "alsa") return std::string("default");
    if (text.rfind("alsa:", 0) != 0 || text.size() == 5) return std::nullopt;
    return text.substr(5);
}

bool check_alsa(const std::string &target, std::string &error)
{
#ifdef RAOP_HAVE_ALSA
    // Quietly: ALSA prints its own complaints to stderr otherwise; the error says what failed.
    snd_lib_error_set_handler(quiet_alsa_errors);
    // Opens the device as a trial and closes it again, so that the stream's own sink can open it
    // later. Passing null afterwards restores ALSA's usual error handler.
    snd_pcm_t *pcm = open_alsa(target, 44100, error);
    snd_lib_error_set_handler(nullptr);
    if (!pcm) return false;
    snd_pcm_close(pcm);
    return true;
#else
    (void)target;
    error = "this build has no ALSA support (libasound was not found at build time)";
    return false;
#endif
}

std::unique_ptr<Sink> open_alsa_sink(const std::string &target, int, int samplerate, std::string &error)
{
#ifdef RAOP_HAVE_ALSA
    if (snd_pcm_t *pcm = open_alsa(target, samplerate, error)) return std::make_unique<AlsaSink>(pcm, target);
#else
    (void)target;
    (void)samplerate;
    error = "no ALSA support in this build";
#endif
    return nullptr;
}

// The order here is the order in which parse_output() tries the kinds and the usage lists them.
// The ALSA row stays in builds without ALSA, so that "alsa" gets an error about missing support
// and not one about an unknown output.
const OutputKind kinds[] = {
    {OutputChoice::Kind::wav, "wav:PATH",
     "a WAV file; %n in PATH is the stream number and %t\n"
     "the time (YYYYMMDD-HHMMSS), one file per stream;\n"
     "without them each stream rewrites PATH",
     parse_wav, [](const std::string &target) { return "WAV file " + target; }, check_wav, open_wav},
    {OutputChoice::Kind::pcm, "pcm:-", "raw 16-bit little-endian stereo on standard output", parse_pcm,
     [](const std::string &) { return std::string("raw s16le PCM on standard output"); }, check_pcm,
     open_pcm},
    {OutputChoice::Kind::alsa, "alsa[:DEV]", "an ALSA device (default device: \"default\")", parse_alsa,
     [](const std::string &target) { return "ALSA device " + target; }, check_alsa, open_alsa_sink},
};

// check_output(), describe() and open_sink() find their functions through this lookup, so a new
// Kind needs a row in the table and no change in them.
const OutputKind &kind_of(const OutputChoice &choice)
{
    for (const OutputKind &kind : kinds) {
        if (kind.kind == choice.kind) return kind;
    }
    return kinds[0]; // every Kind has its row
}

} // namespace

// Must read the template in the same pairs as expand_path(), because open_wav() decides from it
// whether the path is fixed and needs a claim. In "a%%%n" the first two '%' form a pair and "%n"
// is a placeholder.
bool has_placeholder(const std::string &templ)
{
    for (size_t i = 0; i + 1 < templ.size(); i++) {
        if (templ[i] != '%') continue;
        if (templ[i + 1] == 'n' || templ[i + 1] == 't') return true;
        i++; // skip the character after '%', so "%%n" is a literal "%n"
    }
    return false;
}

// With stream number 3, "out-%n.wav" becomes "out-3.wav" and "50%%" becomes "50%". An unknown pair
// such as "%x" and a single '%' at the end are kept as they are.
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
            // The _r form fills a local struct; localtime() shares one between threads, and
            // streams open their sinks on their own threads.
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

std::span<const OutputKind> output_kinds()
{
    return kinds;
}

std::string output_usage(size_t indent, size_t help_column)
{
    std::string text;
    for (const OutputKind &kind : kinds) {
        std::string line = std::string(indent, ' ') + kind.form;
        // Pads the form up to the help column, but by at least one space when the form is too
        // long. With indent 2 and column 14, "wav:PATH" ends at 10 and gets four spaces.
        line.resize(std::max(line.size() + 1, help_column), ' ');
        const std::string help = kind.help;
        // The <= lets an empty help text still print its form. When no newline is left, `next` is
        // the size and `at` goes one past it, which ends the loop.
        for (size_t at = 0; at <= help.size();) {
            const size_t next = std::min(help.find('\n', at), help.size());
            text += line + help.substr(at, next - at) + "\n";
            line = std::string(help_column, ' ');
            at = next + 1;
        }
    }
    return text;
}

std::optional<OutputChoice> parse_output(const std::string &text, std::string &error)
{
    for (const OutputKind &kind : kinds) {
        if (auto target = kind.parse(text)) {
            // Refused here, at parsing, so that the message names the build and not the device.
            if (kind.kind == OutputChoice::Kind::alsa && !alsa_supported()) {
                error = "this build has no ALSA support (libasound was not found at build time)";
                return std::nullopt;
            }
            return OutputChoice{kind.kind, *target};
        }
    }
    std::string forms;
    for (const OutputKind &kind : kinds)
        forms += std::string(forms.empty() ? "" : ", ") + kind.form;
    error = "unknown output '" + text + "' (use one of " + forms + ")";
    return std::nullopt;
}

OutputChoice default_output()
{
    const OutputChoice alsa{OutputChoice::Kind::alsa, "default"};
    std::string error;
    // Really opens the device once. The error is dropped, because failure just means falling back
    // to WAV files.
    if (alsa_supported() && check_output(alsa, error)) return alsa;
    // The time separates one run from the next, and the number separates streams that start within
    // the same second.
    return {OutputChoice::Kind::wav, "raop-%t-%n.wav"};
}

bool check_output(const OutputChoice &choice, std::string &error)
{
    return kind_of(choice).check(choice.target, error);
}

std::string describe(const OutputChoice &choice)
{
    return kind_of(choice).describe(choice.target);
}

std::unique_ptr<Sink> open_sink(const OutputChoice &choice, int stream_number, int samplerate,
                                std::string &error)
{
    return kind_of(choice).open(choice.target, stream_number, samplerate, error);
}

} // namespace raop_receiver
