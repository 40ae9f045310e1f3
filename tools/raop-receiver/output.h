// SPDX-License-Identifier: MIT
// Where the receiver program puts the PCM of a stream: a WAV file, raw s16le on standard output,
// or an ALSA device. One sink per stream, opened on the stream's receive thread at its start and
// closed (WAV header finalised) when the stream ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#ifdef RAOP_HAVE_ALSA
typedef struct _snd_pcm snd_pcm_t;
#endif

namespace raop_receiver
{

struct OutputChoice {
    enum class Kind { wav, pcm, alsa } kind = Kind::wav;
    std::string target; // WAV path template, "-" for pcm, ALSA device name
};

class Sink;

// One kind of output, a row of the table from which --output is parsed, described, checked at
// start and opened per stream, and from which the usage lists the kinds.
struct OutputKind {
    OutputChoice::Kind kind;
    const char *form; // as the usage and the manuals write it: "wav:PATH"
    const char *help; // what it is, in lines of the usage ('\n' between them)
    // The target named by --output's text, or nullopt when the text is not of this kind.
    std::optional<std::string> (*parse)(const std::string &text);
    std::string (*describe)(const std::string &target);
    // Whether the output can work, asked once at start: false with `error` set when it cannot.
    bool (*check)(const std::string &target, std::string &error);
    std::unique_ptr<Sink> (*open)(const std::string &target, int stream_number, int samplerate,
                                  std::string &error);
};

std::span<const OutputKind> output_kinds();

// The usage's lines of the kinds: each form at `indent`, its help from column `help_column`.
std::string output_usage(size_t indent, size_t help_column);

// "wav:PATH", "pcm:-" or "alsa[:DEVICE]"; nullopt with `error` set otherwise.
std::optional<OutputChoice> parse_output(const std::string &text, std::string &error);

// The default when no --output is given: ALSA's default device when it can be opened, else a WAV
// file per stream in the current directory.
OutputChoice default_output();

// Whether the output can work: the WAV directory exists and can be written, standard output is
// open for writing, the ALSA device opens. False with `error` set otherwise.
bool check_output(const OutputChoice &choice, std::string &error);

// Expands %n (stream number), %t (local time, YYYYMMDD-HHMMSS) and %% in a WAV path template.
std::string expand_path(const std::string &templ, int stream_number, long long unix_time);
bool has_placeholder(const std::string &templ);

std::string describe(const OutputChoice &choice);

class Sink
{
  public:
    virtual ~Sink() = default;
    // Interleaved signed 16-bit stereo frames in host byte order. False when the output failed
    // (error() says how); a WAV file then keeps the frames written before. File and standard
    // output sinks gather up to `pending_seconds` of audio and write it in one go (one write
    // for many packets): flush() writes what waits, and so does the end of the sink.
    virtual bool write(const int16_t *samples, size_t frames) = 0;
    // Writes what write() gathered; false when the output failed, as for write().
    virtual bool flush() { return true; }
    // Frames that really went out (gathered ones not yet), counting no frames of a failed write.
    uint64_t frames_out() const { return frames_out_; }
    // Where the audio goes, for the status line ("out-1.wav", "stdout", "alsa:default").
    virtual std::string name() const = 0;
    // Why the last write failed: "cannot write out-1.wav: No space left on device".
    const std::string &error() const { return error_; }

    // The most audio a file or standard output sink gathers before it writes.
    static constexpr double pending_seconds = 0.2;

  protected:
    std::string error_;
    uint64_t frames_out_ = 0;
};

// Opens the sink of one stream. nullptr with `error` set when it cannot be opened, or when the
// target (a fixed WAV path, standard output) is in use by another stream.
std::unique_ptr<Sink> open_sink(const OutputChoice &choice, int stream_number, int samplerate,
                                std::string &error);

#ifdef RAOP_HAVE_ALSA
// Opens an ALSA playback device for interleaved 16-bit stereo at `samplerate` with about
// `latency_us` of buffer; null with `error` set when it cannot be opened or configured.
snd_pcm_t *open_alsa_playback(const std::string &device, int samplerate, unsigned latency_us,
                              std::string &error);
#endif

} // namespace raop_receiver
