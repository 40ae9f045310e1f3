// SPDX-License-Identifier: MIT
// The receiver program's side of the library's callbacks: one Stream per audio stream, with its
// output sink, soft volume, track information and status line (status.h), events for the JSON
// event log (event_log.h) and cover art for the cover directory (cover_art.h). Audio callbacks arrive on each
// stream's receive thread, the log callback on any library thread; everything shared here is guarded by the
// Host's mutexes.
#pragma once

#include "clocked_output.h"
#include "cover_art.h"
#include "dmap.h"
#include "event_log.h"
#include "output.h"
#include "status.h"

#include <raop.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace raop_receiver
{

// The Audio-Latency answered for a clocked output: its device buffer (100 ms).
constexpr int kClockedOutputLatency = 4410;

struct HostOptions {
    OutputChoice output;
    bool soft_volume = true;
    bool quiet = false;
    int log_level = 4;             // library messages at or below this level are printed
    bool paced = true;             // streams no faster than real time beyond a burst (raop_set_paced)
    std::string cover_dir;         // empty: cover art is not saved
    std::string metadata_json;     // empty: no event log
    int64_t latency_offset_ns = 0; // the speaker's own delay: frames leave the output this much earlier
};

// What a playout event says: frame `rtp` is due at the output at `due_ns` (CLOCK_MONOTONIC),
// with the library's view of the sender's clock and, for a clocked output, how far the output is
// from that due time.
struct PlayoutReport {
    uint32_t rtp = 0;
    int64_t due_ns = 0;
    raop_stream_timing_t timing{};
    bool clocked = false;
    int64_t sync_error_us = 0;
};

// The members of a "playout" event line.
std::string playout_fields(const PlayoutReport &report);

// Gain for a volume in dB as senders send it (-144 is mute, 0 is full scale), in Q15:
// 32768 means unity.
int32_t volume_gain_q15(float volume_db);
// Scales interleaved samples by a Q15 gain, rounding to nearest.
void apply_gain(const int16_t *in, int16_t *out, size_t count, int32_t gain_q15);

class Host
{
  public:
    explicit Host(HostOptions options);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    bool open_event_log(std::string &error);
    raop_callbacks_t callbacks();
    // Cover art of every image type, with its Content-Type (raop_set_coverart_callback).
    static raop_coverart_callback_t coverart_callback() { return on_coverart; }
    // Timed delivery: pull for a clocked output (ALSA), push with due times for the others.
    raop_timed_callbacks_t timed_callbacks();
    // Installs this host as the target of the library's log messages (one host per process).
    void install_log_callback(raop_t *raop);
    // Redraws the status lines of running streams (called about once a second).
    void tick();
    // Whether tick() draws anything: false when quiet or not on a terminal, where the status
    // lines are printed only when a stream's state changes.
    bool redraws_status() const { return console_.redraws(); }
    int streams_seen() const;

    // Prints a line of the program's own, keeping a status line on a terminal intact.
    void say(const std::string &line);

  private:
    struct Stream;
    static void *on_open(void *opaque, int bits, int channels, int samplerate);
    static void on_write(void *opaque, void *handle, const void *data, int datalen);
    static void on_close(void *opaque, void *handle);
    static void on_flush(void *opaque, void *handle);
    static void on_volume(void *opaque, void *handle, float volume);
    static void on_metadata(void *opaque, void *handle, const void *data, int datalen);
    static void on_coverart(void *opaque, void *handle, const char *type, const void *data, int datalen);
    static void on_log(int level, const char *message);
    static void *on_stream_open(void *opaque, const raop_stream_info_t *info);
    static void on_audio_timed(void *opaque, void *handle, const void *data, int datalen, uint32_t rtp,
                               int64_t due_ns);
    static void on_timeline(void *opaque, void *handle, int reason, uint32_t rtp, int64_t due_ns);

    void open_output(Stream &stream, int bits, int channels, int samplerate);
    void end_stream(Stream &stream, const std::string &why);
    void play(Stream &stream, const int16_t *samples, size_t count);
    void sink_failed(Stream &stream);
    void flush_sink(Stream &stream);
    void pull(Stream &stream, int64_t time_ns, int16_t *pcm, int frames);
    void report_playout(Stream &stream, uint32_t rtp, int64_t due_ns, const OutputMeasure *measure);

    void show(Stream &stream, bool force);
    void event(const Stream &stream, const std::string &fields);

    HostOptions options_;
    mutable std::mutex mutex_; // streams, counters, the console and the event log
    std::vector<Stream *> streams_;
    int next_stream_ = 1;
    Console console_;
    EventLog event_log_;
    std::mutex covers_mutex_; // covers_, whose files are written outside mutex_
    CoverStore covers_;
};

} // namespace raop_receiver
