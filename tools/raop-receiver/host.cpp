// SPDX-License-Identifier: MIT
#include "host.h"

#include "text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace raop_receiver
{

namespace
{

// The log callback has no context pointer, so the one host of the process is found here.
std::atomic<Host *> log_host{nullptr};

constexpr int64_t kReportInterval = 1'000'000'000; // playout events, per stream

const char *clock_source_name(int source)
{
    switch (source) {
    case 1:
        return "sync";
    case 2:
        return "timing";
    default:
        return "none";
    }
}

const char *timeline_reason_name(int reason)
{
    switch (reason) {
    case RAOP_TIMELINE_START:
        return "start";
    case RAOP_TIMELINE_FLUSH:
        return "flush";
    case RAOP_TIMELINE_RECORD:
        return "record";
    case RAOP_TIMELINE_RESYNC:
        return "resync";
    default:
        return "unknown";
    }
}

} // namespace

std::string playout_fields(const PlayoutReport &r)
{
    char text[512];
    int n =
        std::snprintf(text, sizeof text,
                      "\"event\":\"playout\",\"rtp\":%u,\"due_ns\":%lld,\"offset_ns\":%lld,\"rate_ppm\":%.3f,"
                      "\"best_round_trip_ns\":%lld,\"sender_latency\":%d,\"clock_source\":\"%s\"",
                      static_cast<unsigned>(r.rtp), static_cast<long long>(r.due_ns),
                      static_cast<long long>(r.timing.offset_ns), r.timing.rate_ppm,
                      static_cast<long long>(r.timing.best_round_trip_ns), r.timing.sender_latency,
                      clock_source_name(r.timing.clock_source));
    if (r.clocked && n > 0 && static_cast<size_t>(n) < sizeof text)
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ",\"sync_error_us\":%lld",
                      static_cast<long long>(r.sync_error_us));
    return text;
}

struct Host::Stream {
    int number;
    std::string remote;
    int samplerate;
    std::unique_ptr<Sink> sink;
    std::unique_ptr<ClockedOutput> clocked; // timed delivery to a sound card, instead of `sink`
    std::string clocked_name;               // its name, set before the stream is shown
    raop_stream_t *stream = nullptr;        // timed delivery: the library's side of the stream
    std::string sink_error;
    std::atomic<StreamState> state{StreamState::connected};
    std::atomic<uint64_t> frames{0};
    std::atomic<int32_t> gain{32768};
    std::atomic<int> sender_latency{-1}; // frames, -1 until known
    std::atomic<bool> has_sync_error{false};
    std::atomic<int64_t> sync_error_us{0};
    // Guarded by the host's mutex:
    TrackInfo track;
    bool has_volume = false;
    float volume_db = 0.0f;
    int covers = 0;
    // Receive thread only (or the clocked output's thread):
    std::vector<int16_t> scaled;
    bool write_failed = false;
    std::atomic<bool> reported{false}; // set false by a timeline jump (receive thread)
    int64_t next_report_ns = 0;        // pull: the output's time of the next playout event
    uint32_t reported_second = 0;      // push: RTP time / rate of the last playout event
};

int32_t volume_gain_q15(float volume_db)
{
    if (!(volume_db > -144.0f)) return 0; // -144 and anything below it (or NaN) is mute
    if (volume_db >= 0.0f) return 32768;
    double gain = std::pow(10.0, static_cast<double>(volume_db) / 20.0);
    return static_cast<int32_t>(std::lround(gain * 32768.0));
}

void apply_gain(const int16_t *in, int16_t *out, size_t count, int32_t gain_q15)
{
    for (size_t i = 0; i < count; i++) {
        out[i] = static_cast<int16_t>((int32_t{in[i]} * gain_q15 + 16384) >> 15);
    }
}

Host::Host(HostOptions options)
    : options_(std::move(options)), console_(options_.quiet, isatty(STDERR_FILENO) != 0),
      covers_(options_.cover_dir)
{
}

Host::~Host()
{
    Host *self = this;
    log_host.compare_exchange_strong(self, nullptr);
}

bool Host::open_event_log(std::string &error)
{
    if (options_.metadata_json.empty()) return true;
    return event_log_.open(options_.metadata_json, error);
}

raop_callbacks_t Host::callbacks()
{
    raop_callbacks_t cb{};
    cb.opaque = this;
    cb.audio_open = on_open;
    cb.audio_write = on_write;
    cb.audio_close = on_close;
    cb.audio_flush = on_flush;
    cb.audio_volume = on_volume;
    cb.audio_metadata = on_metadata;
    return cb;
}

raop_timed_callbacks_t Host::timed_callbacks()
{
    raop_timed_callbacks_t cb{};
    cb.size = sizeof cb;
    const bool clocked = options_.output.kind == OutputChoice::Kind::alsa;
    cb.delivery = clocked ? RAOP_DELIVERY_PULL : RAOP_DELIVERY_PUSH;
    cb.output_latency = clocked ? kClockedOutputLatency : 0;
    cb.stream_open = on_stream_open;
    cb.audio_timed = on_audio_timed;
    cb.timeline = on_timeline;
    return cb;
}

void Host::install_log_callback(raop_t *raop)
{
    log_host = this;
    raop_set_log_level(raop, options_.log_level);
    raop_set_log_callback(raop, on_log);
}

int Host::streams_seen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return next_stream_ - 1;
}

void Host::say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    console_.say(line);
}

void Host::on_log(int level, const char *message)
{
    Host *host = log_host.load();
    if (host && level <= host->options_.log_level) host->say("raop: " + terminal_text(message));
}

// Caller holds mutex_.
void Host::show(Stream &s, bool force)
{
    StatusFields f;
    f.number = s.number;
    f.remote = s.remote;
    f.state = s.state.load();
    f.track = &s.track;
    f.has_volume = s.has_volume;
    f.volume_db = s.volume_db;
    f.frames = s.frames.load();
    f.samplerate = s.samplerate;
    f.sender_latency = s.sender_latency.load();
    f.has_sync_error = s.has_sync_error.load();
    f.sync_error_us = s.sync_error_us.load();
    if (s.sink) f.sink_name = s.sink->name();
    if (!s.clocked_name.empty()) f.sink_name = s.clocked_name;
    console_.show(s.number, status_line(f), f.state == StreamState::closed, force);
}

// Caller holds mutex_.
void Host::event(const Stream &s, const std::string &fields)
{
    event_log_.write(s.number, s.remote, fields);
}

void Host::tick()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Stream *s : streams_) {
        if (console_.showing(s->number) || streams_.size() == 1) show(*s, false);
    }
}

// Opens the stream's output and makes the stream known: its number, status line and open event.
void Host::open_output(Stream &s, int bits, int channels, int samplerate)
{
    s.samplerate = samplerate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.number = next_stream_++;
    }
    if (bits != 16 || channels != 2) {
        s.sink_error = "unsupported format: " + std::to_string(bits) + " bits, " + std::to_string(channels) +
                       " channels";
    } else if (s.stream && options_.output.kind == OutputChoice::Kind::alsa) {
        s.clocked = open_clocked_alsa(options_.output.target, samplerate, s.sink_error);
        if (s.clocked) s.clocked_name = s.clocked->name();
    } else {
        s.sink = open_sink(options_.output, s.number, samplerate, s.sink_error);
    }
    if (!s.sink && !s.clocked) end_stream(s, s.sink_error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(&s);
        show(s, true);
        event(s, "\"event\":\"open\",\"samplerate\":" + std::to_string(samplerate));
    }
    if (s.clocked)
        s.clocked->start(
            [this, &s](int64_t time_ns, int16_t *pcm, int frames) { pull(s, time_ns, pcm, frames); },
            [this, &s](const std::string &why) { end_stream(s, why); });
}

// The stream's output cannot take its audio: an error line, and the library ends the stream and
// closes its sender's connection (audio_close follows on the receive thread). The receiver goes on
// taking new streams.
void Host::end_stream(Stream &s, const std::string &why)
{
    if (!s.stream) {
        say("raop-receiver: stream " + std::to_string(s.number) + ": " + why + "; its audio is dropped");
        return;
    }
    say("raop-receiver: stream " + std::to_string(s.number) + ": " + why + "; the stream ends");
    raop_stream_end(s.stream);
}

void *Host::on_open(void *opaque, int bits, int channels, int samplerate)
{
    auto *host = static_cast<Host *>(opaque);
    auto s = std::make_unique<Stream>();
    s->remote = "unknown";
    host->open_output(*s, bits, channels, samplerate);
    return s.release();
}

void *Host::on_stream_open(void *opaque, const raop_stream_info_t *info)
{
    auto *host = static_cast<Host *>(opaque);
    auto s = std::make_unique<Stream>();
    s->stream = info->stream;
    s->remote = info->address_text[0]
                    ? std::string(info->address_text, strnlen(info->address_text, sizeof info->address_text))
                    : "unknown";
    host->open_output(*s, info->bits, info->channels, info->samplerate);
    return s.release();
}

// Writes decoded audio to the stream's sink as it comes, with the soft volume.
void Host::play(Stream &s, const int16_t *samples, size_t count)
{
    if (s.write_failed) return;
    if (s.sink) {
        int32_t gain = s.gain.load(std::memory_order_relaxed);
        if (options_.soft_volume && gain != 32768) {
            if (s.scaled.size() < count) s.scaled.resize(count);
            apply_gain(samples, s.scaled.data(), count, gain);
            samples = s.scaled.data();
        }
        if (!s.sink->write(samples, count / 2)) {
            sink_failed(s);
            return;
        }
    }
    s.frames.fetch_add(count / 2, std::memory_order_relaxed);
    if (s.state.load() != StreamState::streaming) {
        s.state = StreamState::streaming;
        std::lock_guard<std::mutex> lock(mutex_);
        show(s, true);
    }
}

// The sink failed: the stream counts the frames that went out and ends.
void Host::sink_failed(Stream &s)
{
    s.write_failed = true;
    s.frames = s.sink->frames_out();
    end_stream(s, s.sink->error());
}

// Writes what the sink gathered, at a pause or a jump of the timeline, so that the output holds
// everything before it.
void Host::flush_sink(Stream &s)
{
    if (s.sink && !s.write_failed && !s.sink->flush()) sink_failed(s);
}

void Host::on_write(void *opaque, void *handle, const void *data, int datalen)
{
    if (datalen <= 0) return;
    static_cast<Host *>(opaque)->play(*static_cast<Stream *>(handle), static_cast<const int16_t *>(data),
                                      static_cast<size_t>(datalen) / 2);
}

void Host::on_audio_timed(void *opaque, void *handle, const void *data, int datalen, uint32_t rtp,
                          int64_t due_ns)
{
    auto *host = static_cast<Host *>(opaque);
    auto *s = static_cast<Stream *>(handle);
    if (datalen <= 0) return;
    host->play(*s, static_cast<const int16_t *>(data), static_cast<size_t>(datalen) / 2);
    // The packet that starts a new second of RTP time: receivers of the same stream report the
    // same frames, so that their due times can be compared.
    const uint32_t second = rtp / static_cast<uint32_t>(s->samplerate > 0 ? s->samplerate : 44100);
    if (!s->reported || second != s->reported_second) {
        host->report_playout(*s, rtp, due_ns - host->options_.latency_offset_ns, nullptr);
        s->reported = true;
        s->reported_second = second;
    }
}

// The clocked output's thread: the frames to leave the device at `time_ns`, which the listener
// hears a speaker's delay later.
void Host::pull(Stream &s, int64_t time_ns, int16_t *pcm, int frames)
{
    const int64_t heard_ns = time_ns + options_.latency_offset_ns;
    const int got = raop_stream_pull(s.stream, heard_ns, pcm, frames);
    const auto count = static_cast<size_t>(frames) * 2;
    const int32_t gain = s.gain.load(std::memory_order_relaxed);
    if (options_.soft_volume && gain != 32768) apply_gain(pcm, pcm, count, gain);
    if (got > 0) {
        s.frames.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        if (s.state.load() != StreamState::streaming) {
            s.state = StreamState::streaming;
            std::lock_guard<std::mutex> lock(mutex_);
            show(s, true);
        }
    }
    if (s.reported && time_ns < s.next_report_ns) return;
    raop_stream_timing_t timing{};
    timing.size = sizeof timing;
    if (raop_stream_get_timing(s.stream, &timing) != 1 || !(timing.ns_per_frame > 0)) return;
    // The frame due when this period leaves the device, and its own due time at the output.
    const auto rtp = static_cast<uint32_t>(
        timing.rtp + static_cast<uint32_t>(static_cast<int64_t>(
                         std::llround(static_cast<double>(heard_ns - timing.due_ns) / timing.ns_per_frame))));
    int64_t due_ns = 0;
    if (raop_stream_due_ns(s.stream, rtp, &due_ns) != 1) return;
    const OutputMeasure measure = s.clocked->measure();
    report_playout(s, rtp, due_ns - options_.latency_offset_ns, &measure);
    s.reported = true;
    s.next_report_ns = time_ns + kReportInterval;
}

// Writes a playout event and keeps the sender's latency and the sync error for the status line.
void Host::report_playout(Stream &s, uint32_t rtp, int64_t due_ns, const OutputMeasure *measure)
{
    PlayoutReport report;
    report.rtp = rtp;
    report.due_ns = due_ns;
    report.timing.size = sizeof report.timing;
    if (raop_stream_get_timing(s.stream, &report.timing) < 0) return;
    s.sender_latency = report.timing.sender_latency;
    if (measure) {
        // Where the output really is: the time the period was asked for, plus how much later the
        // device measured it, against the frame's due time.
        report.clocked = true;
        report.sync_error_us = (measure->asked_ns + measure->error_ns - due_ns) / 1000;
        s.sync_error_us = report.sync_error_us;
        s.has_sync_error = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    event(s, playout_fields(report));
}

void Host::on_timeline(void *opaque, void *handle, int reason, uint32_t rtp, int64_t due_ns)
{
    auto *host = static_cast<Host *>(opaque);
    auto *s = static_cast<Stream *>(handle);
    s->reported = false; // a playout event on the new timeline at once
    host->flush_sink(*s);
    char text[160];
    std::snprintf(text, sizeof text, "\"event\":\"timeline\",\"reason\":\"%s\",\"rtp\":%u,\"due_ns\":%lld",
                  timeline_reason_name(reason), static_cast<unsigned>(rtp),
                  static_cast<long long>(due_ns - host->options_.latency_offset_ns));
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->event(*s, text);
}

void Host::on_close(void *opaque, void *handle)
{
    auto *host = static_cast<Host *>(opaque);
    std::unique_ptr<Stream> s(static_cast<Stream *>(handle));
    // The output's thread stops pulling (and using s->clocked) before the library's stream goes away.
    if (s->clocked) s->clocked->stop();
    s->clocked.reset();
    // The audio the sink gathered goes out, and a WAV file is finalised, before the line says
    // "closed".
    if (s->sink && !s->write_failed && !s->sink->flush()) {
        s->frames = s->sink->frames_out();
        host->say("raop-receiver: stream " + std::to_string(s->number) + ": " + s->sink->error());
    }
    s->sink.reset();
    s->state = StreamState::closed;
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->show(*s, true);
    host->event(*s, "\"event\":\"close\",\"frames\":" + std::to_string(s->frames.load()));
    host->streams_.erase(std::remove(host->streams_.begin(), host->streams_.end(), s.get()),
                         host->streams_.end());
}

void Host::on_flush(void *opaque, void *handle)
{
    auto *host = static_cast<Host *>(opaque);
    auto *s = static_cast<Stream *>(handle);
    host->flush_sink(*s);
    s->state = StreamState::paused;
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->show(*s, true);
    host->event(*s, "\"event\":\"flush\"");
}

void Host::on_volume(void *opaque, void *handle, float volume)
{
    auto *host = static_cast<Host *>(opaque);
    auto *s = static_cast<Stream *>(handle);
    s->gain = volume_gain_q15(volume);
    std::lock_guard<std::mutex> lock(host->mutex_);
    s->has_volume = true;
    s->volume_db = volume;
    host->show(*s, true);
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"event\":\"volume\",\"volume_db\":%.3f", static_cast<double>(volume));
    host->event(*s, buf);
}

void Host::on_metadata(void *opaque, void *handle, const void *data, int datalen)
{
    auto *host = static_cast<Host *>(opaque);
    auto *s = static_cast<Stream *>(handle);
    TrackInfo info;
    dmap_decode_track(static_cast<const uint8_t *>(data), datalen > 0 ? static_cast<size_t>(datalen) : 0,
                      info);
    for (std::string *text : {&info.title, &info.artist, &info.album})
        *text = cut_text(*text, event_text_limit);
    std::lock_guard<std::mutex> lock(host->mutex_);
    s->track = info;
    host->show(*s, true);
    std::string fields = "\"event\":\"metadata\"";
    if (info.has_title) fields += ",\"title\":" + json_quote(info.title);
    if (info.has_artist) fields += ",\"artist\":" + json_quote(info.artist);
    if (info.has_album) fields += ",\"album\":" + json_quote(info.album);
    host->event(*s, fields);
}

void Host::on_coverart(void *opaque, void *handle, const char *type, const void *data, int datalen)
{
    auto *host = static_cast<Host *>(opaque);
    auto *s = static_cast<Stream *>(handle);
    if (datalen <= 0) return;
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::string path;
    int number;
    {
        std::lock_guard<std::mutex> lock(host->mutex_);
        number = ++s->covers;
    }
    if (host->covers_.enabled()) {
        std::string error;
        {
            std::lock_guard<std::mutex> lock(host->covers_mutex_);
            path = host->covers_.save(s->number, number, bytes, static_cast<size_t>(datalen), error);
        }
        if (path.empty()) host->say("raop-receiver: cannot save cover art to " + error);
    }
    std::lock_guard<std::mutex> lock(host->mutex_);
    std::string fields =
        "\"event\":\"coverart\",\"type\":" + json_quote(type) + ",\"bytes\":" + std::to_string(datalen);
    if (!path.empty()) fields += ",\"file\":" + json_quote(path);
    host->event(*s, fields);
}

} // namespace raop_receiver
