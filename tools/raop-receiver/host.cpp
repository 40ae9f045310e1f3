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
// The last "Remote: ..." address the library logged: the sender of the stream opened next.
std::mutex remote_mutex;
std::string last_remote = "unknown";

} // namespace

struct Host::Stream {
    int number;
    std::string remote;
    int samplerate;
    std::unique_ptr<Sink> sink;
    std::string sink_error;
    std::atomic<StreamState> state{StreamState::connected};
    std::atomic<uint64_t> frames{0};
    std::atomic<int32_t> gain{32768};
    // Guarded by the host's mutex:
    TrackInfo track;
    bool has_volume = false;
    float volume_db = 0.0f;
    int covers = 0;
    // Receive thread only:
    std::vector<int16_t> scaled;
    bool write_failed = false;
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
    cb.audio_coverart = on_coverart;
    return cb;
}

void Host::install_log_callback(raop_t *raop)
{
    log_host = this;
    // "Remote: ..." lines (level 6) name the sender of each connection, so the library logs at
    // least that much; on_log prints only what the user asked for.
    raop_set_log_level(raop, std::max(options_.log_level, 6));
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
    if (std::strncmp(message, "Remote: ", 8) == 0) {
        std::lock_guard<std::mutex> lock(remote_mutex);
        last_remote = message + 8;
    }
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
    if (s.sink) f.sink_name = s.sink->name();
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

void *Host::on_open(void *opaque, int bits, int channels, int samplerate)
{
    auto *host = static_cast<Host *>(opaque);
    auto s = std::make_unique<Stream>();
    s->samplerate = samplerate;
    {
        std::lock_guard<std::mutex> lock(remote_mutex);
        s->remote = last_remote;
    }
    {
        std::lock_guard<std::mutex> lock(host->mutex_);
        s->number = host->next_stream_++;
    }
    if (bits == 16 && channels == 2) {
        s->sink = open_sink(host->options_.output, s->number, samplerate, s->sink_error);
    } else {
        s->sink_error = "unsupported format: " + std::to_string(bits) + " bits, " + std::to_string(channels) +
                        " channels";
    }
    if (!s->sink) host->say("raop-receiver: stream " + std::to_string(s->number) + ": " + s->sink_error);
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->streams_.push_back(s.get());
    host->show(*s, true);
    host->event(*s, "\"event\":\"open\",\"samplerate\":" + std::to_string(samplerate));
    return s.release();
}

void Host::on_write(void *opaque, void *handle, const void *data, int datalen)
{
    auto *host = static_cast<Host *>(opaque);
    auto *s = static_cast<Stream *>(handle);
    if (datalen <= 0) return;
    size_t count = static_cast<size_t>(datalen) / 2;
    const auto *samples = static_cast<const int16_t *>(data);
    if (s->sink && !s->write_failed) {
        int32_t gain = s->gain.load(std::memory_order_relaxed);
        if (host->options_.soft_volume && gain != 32768) {
            if (s->scaled.size() < count) s->scaled.resize(count);
            apply_gain(samples, s->scaled.data(), count, gain);
            samples = s->scaled.data();
        }
        if (!s->sink->write(samples, count / 2)) {
            s->write_failed = true;
            host->say("raop-receiver: stream " + std::to_string(s->number) + ": writing to " +
                      s->sink->name() + " failed; its audio is dropped from here on");
        }
    }
    s->frames.fetch_add(count / 2, std::memory_order_relaxed);
    if (s->state.load() != StreamState::streaming) {
        s->state = StreamState::streaming;
        std::lock_guard<std::mutex> lock(host->mutex_);
        host->show(*s, true);
    }
}

void Host::on_close(void *opaque, void *handle)
{
    auto *host = static_cast<Host *>(opaque);
    std::unique_ptr<Stream> s(static_cast<Stream *>(handle));
    s->sink.reset(); // finalises a WAV file before the line says "closed"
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

void Host::on_coverart(void *opaque, void *handle, const void *data, int datalen)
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
    std::string fields = "\"event\":\"coverart\",\"bytes\":" + std::to_string(datalen);
    if (!path.empty()) fields += ",\"file\":" + json_quote(path);
    host->event(*s, fields);
}

} // namespace raop_receiver
