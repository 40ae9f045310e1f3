// SPDX-License-Identifier: MIT
// raop_stream: one stream's delivery to the host (today's callbacks, timed push or pull) over its
// timeline, and the public raop_stream_* functions.
#include "raop_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "contract.h"

namespace
{

// The smallest `size` a caller may declare to get_timing(); anything below it is refused with -1.
constexpr size_t first_timing_size = sizeof(raop_stream_timing_t);

// A reference held for one public call.
class call_ref
{
  public:
    explicit call_ref(raop_stream_s *stream) : stream_(stream) { stream_->retain(); }
    ~call_ref() { stream_->release(); }
    call_ref(const call_ref &) = delete;
    call_ref &operator=(const call_ref &) = delete;

  private:
    raop_stream_s *stream_;
};

// Multiplies before dividing so no precision is lost: 11025 frames at 44100 Hz give exactly
// 250,000,000 ns.
int64_t frames_to_ns(int64_t frames, uint32_t samplerate)
{
    return frames * 1'000'000'000 / samplerate;
}

} // namespace

void (*raop_stream_test_end_pause)() = nullptr;

int64_t raop_stream_now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void raop_event_budget::refill(int64_t now_ns)
{
    if (refilled_ns_ == 0) {
        refilled_ns_ = now_ns;
        return;
    }
    // A time before the last (a socket's arrival stamp) refills nothing.
    if (now_ns <= refilled_ns_) return;
    tokens_ = std::min(burst, tokens_ + static_cast<double>(now_ns - refilled_ns_) * rate / 1e9);
    refilled_ns_ = now_ns;
}

bool raop_event_budget::take(int64_t now_ns)
{
    refill(now_ns);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

int64_t raop_event_budget::next_ns(int64_t now_ns)
{
    refill(now_ns);
    if (tokens_ >= 1) return now_ns;
    return now_ns + static_cast<int64_t>(std::ceil((1 - tokens_) * 1e9 / rate));
}

raop_stream_s::raop_stream_s(const raop_stream_config &config) : config_(config) {}

void *raop_stream_s::open(int bits, int channels, int samplerate, int frames_per_packet,
                          unsigned short control_port, unsigned short timing_port, int64_t)
{
    const raop_callbacks_t &cb = config_.callbacks;
    channels_ = channels > 0 ? channels : 2;
    samplerate_ = samplerate > 0 ? static_cast<uint32_t>(samplerate) : 44100;
    {
        // A stream opened again (a new SETUP after the last one's receive thread ended) starts
        // from nothing: none of the last one's timeline, read position or counts holds for it.
        // What is made here may throw std::bad_alloc: the receive loop then ends the stream
        // before the host heard of it.
        clock_sync fresh(samplerate_);
        std::lock_guard<std::mutex> lock(mutex_);
        clock_ = std::move(fresh);
        next_reason_ = RAOP_TIMELINE_START;
        told_ = false;
        fallback_ = false;
        fallback_rtp_ = 0;
        fallback_due_ns_ = 0;
        timeline_budget_.reset();
        folded_reason_ = 0;
        folded_ = 0;
    }
    written_frames_ = 0;
    replace_playout(nullptr);
    if (!config_.timed) {
        handle_ = cb.audio_open(cb.opaque, bits, channels, samplerate);
        return handle_;
    }
    if (config_.timed_callbacks.delivery == RAOP_DELIVERY_PULL) {
        // Room for the sender's usual latency (or its declared minimum) plus a second.
        const auto latency = static_cast<uint32_t>(std::max(config_.min_latency, 88200));
        replace_playout(std::make_shared<playout>(samplerate_, channels_, latency + samplerate_));
    }

    raop_stream_info_t info{};
    info.size = sizeof info;
    info.stream = this;
    info.bits = bits;
    info.channels = channels;
    info.samplerate = samplerate;
    info.frames_per_packet = frames_per_packet;
    const raop_sender &sender = config_.sender;
    info.family = sender.address_len == 16 ? 6 : 4;
    std::memcpy(info.address, sender.address, sizeof info.address);
    if (sender.address_len == 4 || sender.address_len == 16) {
        inet_ntop(sender.address_len == 16 ? AF_INET6 : AF_INET, sender.address, info.address_text,
                  sizeof info.address_text);
    }
    info.port = sender.port;
    info.control_port = control_port;
    info.timing_port = timing_port;
    info.min_latency = config_.min_latency;
    info.output_latency = config_.output_latency;
    info.protocol = config_.protocol;
    handle_ = config_.timed_callbacks.stream_open(cb.opaque, &info);
    return handle_;
}

void raop_stream_s::close()
{
    deliver_folded(raop_stream_now_ns(), true);
    {
        // A RECORD from now on is the first of the stream opened next.
        std::lock_guard<std::mutex> lock(mutex_);
        records_ = 0;
        record_pending_ = false;
    }
    const raop_callbacks_t &cb = config_.callbacks;
    cb.audio_close(cb.opaque, handle_);
}

void raop_stream_s::restart_locked(int reason)
{
    // The ring keeps room for the latency the sender kept so far: the restart forgets it.
    const uint32_t latency =
        std::max({clock_.latency_frames(), static_cast<uint32_t>(config_.min_latency), uint32_t{88200}});
    clock_.restart();
    fallback_ = false;
    told_ = false;
    next_reason_ = reason;
    // A callback that waits for its turn told of the timeline now void: the host hears of the
    // next one instead, with the restart's reason.
    if (folded_reason_) {
        folded_reason_ = 0;
        folded_++;
    }
    if (playout_) {
        try {
            playout_->restart(latency + static_cast<uint32_t>(config_.output_latency) + samplerate_);
        } catch (const std::bad_alloc &) {
            playout_->restart(); // the ring it has
        }
    }
}

void raop_stream_s::replace_playout(std::shared_ptr<playout> ring)
{
    std::lock_guard<std::mutex> lock(playout_mutex_);
    playout_.swap(ring);
}

std::shared_ptr<playout> raop_stream_s::current_playout()
{
    std::lock_guard<std::mutex> lock(playout_mutex_);
    return playout_;
}

uint32_t raop_stream_s::ring_capacity()
{
    const std::shared_ptr<playout> ring = current_playout();
    return ring ? ring->capacity() : 0;
}

void raop_stream_s::set_waker(std::function<void()> wake) noexcept
{
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_.swap(wake);
}

// The stream's timeline: the sender's, or until it has sent a sync, the first packet's arrival.
static std::optional<clock_sync_mapping> current_mapping(const clock_sync &clock, bool fallback, uint32_t rtp,
                                                         int64_t due, uint32_t samplerate)
{
    if (auto map = clock.mapping()) return map;
    if (!fallback) return std::nullopt;
    clock_sync_mapping map;
    map.rtp = rtp;
    map.due_ns = due;
    // The nominal rate, about 22675.7 ns per frame at 44100 Hz, as no measured one exists yet.
    map.ns_per_frame = 1e9 / samplerate;
    map.coarse = true;
    return map;
}

// Needed for pull delivery only, since timed push looks up due_ns() for each packet. With no
// mapping the playout keeps what it had.
void raop_stream_s::publish_locked()
{
    if (!playout_) return;
    if (auto map = current_mapping(clock_, fallback_, fallback_rtp_, fallback_due_ns_, samplerate_))
        playout_->set_mapping(*map);
}

// Called before an input is handled, so that input already counts for the new timeline. Several
// RECORDs between two inputs cause a single restart.
void raop_stream_s::apply_record_locked()
{
    if (!record_pending_) return;
    record_pending_ = false;
    restart_locked(RAOP_TIMELINE_RECORD);
}

int raop_stream_s::settle_timeline(clock_sync::jump jump)
{
    if (jump != clock_sync::jump::none) {
        // A sync replaces the stand-in timeline, and one with the extension bit or off the old
        // timeline starts a new one: each is a jump for the host when it had been told the old.
        if (told_ && (fallback_ || jump != clock_sync::jump::first)) next_reason_ = RAOP_TIMELINE_RESYNC;
        if (fallback_ || jump != clock_sync::jump::first) told_ = false;
        fallback_ = false;
    }
    // Done on every call, even with nothing to tell, so the playout follows changes in the mapping
    // that are not jumps.
    publish_locked();
    if (told_ || !current_mapping(clock_, fallback_, fallback_rtp_, fallback_due_ns_, samplerate_)) return 0;
    told_ = true;
    const int reason = next_reason_;
    // Whatever replaces this timeline is a resync unless restart_locked() stores another reason
    // first.
    next_reason_ = RAOP_TIMELINE_RESYNC;
    return reason;
}

void raop_stream_s::tell(int reason, int64_t now_ns)
{
    if (!reason || !config_.timed || !config_.timed_callbacks.timeline) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Folded into the callback that waits: it keeps its reason (a new timeline's, when the
        // stream began or restarted it) and goes with the timeline as it is when its turn comes.
        if (folded_reason_) {
            folded_++;
            return;
        }
        folded_reason_ = reason;
    }
    deliver_folded(now_ns);
}

void raop_stream_s::deliver_folded(int64_t now_ns, bool force)
{
    int reason = 0;
    std::optional<clock_sync_mapping> map;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!folded_reason_) return;
        map = current_mapping(clock_, fallback_, fallback_rtp_, fallback_due_ns_, samplerate_);
        if (map && !force && !timeline_budget_.take(now_ns)) return;
        reason = folded_reason_;
        folded_reason_ = 0;
        if (!map) {
            folded_++; // no timeline left to tell of
            return;
        }
    }
    const raop_callbacks_t &cb = config_.callbacks;
    config_.timed_callbacks.timeline(cb.opaque, handle_, reason, map->rtp, map->due_ns);
}

int64_t raop_stream_s::next_event_ns(int64_t now_ns)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return folded_reason_ ? timeline_budget_.next_ns(now_ns) : INT64_MAX;
}

unsigned raop_stream_s::take_folded()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(folded_, 0u);
}

void raop_stream_s::on_control(const unsigned char *packet, size_t length, int64_t arrival_ns)
{
    int reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        apply_record_locked();
        reason = settle_timeline(clock_.on_sync_packet(packet, length, arrival_ns));
    }
    tell(reason, arrival_ns);
}

void raop_stream_s::on_timing(const unsigned char *packet, size_t length, int64_t arrival_ns)
{
    int reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        apply_record_locked();
        clock_.on_timing_packet(packet, length, arrival_ns);
        reason = settle_timeline(clock_sync::jump::none);
    }
    tell(reason, arrival_ns);
}

int64_t raop_stream_s::next_request_ns()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_.next_request_ns();
}

size_t raop_stream_s::timing_request(int64_t now_ns, unsigned char *out, size_t size)
{
    // The whole request is copied to `out`, so a smaller buffer would be overrun.
    RAOP_ASSERT("raop_stream", size >= clock_sync_wire::timing_length);
    std::array<unsigned char, clock_sync_wire::timing_length> request{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        apply_record_locked();
        clock_.timing_request(now_ns, request);
    }
    std::memcpy(out, request.data(), request.size());
    return request.size();
}

void raop_stream_s::on_audio_packet(uint32_t rtp, int64_t arrival_ns)
{
    int reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        apply_record_locked();
        if (!fallback_ && !clock_.mapping()) {
            fallback_ = true;
            fallback_rtp_ = rtp;
            // The latency the sender announced, else the 2 s senders keep: its first sync then
            // moves the timeline by no more than the network's jitter.
            const int64_t latency = config_.min_latency > 0 ? frames_to_ns(config_.min_latency, samplerate_)
                                                            : raop_stream_default_latency_ns;
            fallback_due_ns_ = arrival_ns + latency;
        }
        reason = settle_timeline(clock_sync::jump::none);
    }
    tell(reason, arrival_ns);
}

void raop_stream_s::end()
{
    if (ended_.exchange(true)) return;
    if (raop_stream_test_end_pause) raop_stream_test_end_pause();
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_) wake_();
}

// Hands one decoded packet to the host, to the playout for pull delivery, or to nobody once the
// stream has ended.
void raop_stream_s::write(uint32_t rtp, const void *pcm, int bytes, int64_t now_ns)
{
    if (ended()) return;
    const raop_callbacks_t &cb = config_.callbacks;
    if (!config_.timed) {
        cb.audio_write(cb.opaque, handle_, pcm, bytes);
        return;
    }
    on_audio_packet(rtp, now_ns); // a stand-in timeline when the loop reported no arrival
    // Samples are 16-bit, so 1408 stereo bytes count as 352 frames. An empty packet adds nothing
    // and skips the playout, but timed push still passes it on.
    if (bytes > 0)
        written_frames_ += static_cast<uint64_t>(bytes) / (sizeof(int16_t) * static_cast<size_t>(channels_));
    if (playout_) {
        if (bytes > 0) playout_->write(rtp, pcm, static_cast<size_t>(bytes));
        return;
    }
    const int64_t due = due_ns(rtp).value_or(now_ns);
    config_.timed_callbacks.audio_timed(cb.opaque, handle_, pcm, bytes, rtp, due);
}

// In timed mode the timeline restarts before the host hears of the flush; the new timeline is told
// later, with the next input that finds a mapping. audio_flush is optional.
void raop_stream_s::flush(int64_t)
{
    if (config_.timed) {
        std::lock_guard<std::mutex> lock(mutex_);
        restart_locked(RAOP_TIMELINE_FLUSH);
    }
    const raop_callbacks_t &cb = config_.callbacks;
    if (cb.audio_flush) cb.audio_flush(cb.opaque, handle_);
}

void raop_stream_s::record()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The first RECORD belongs to the timeline open() just set up. Later ones only raise a flag,
    // leaving the restart to the receive thread, between two of its inputs.
    if (records_++ > 0) record_pending_ = true;
}

// Empty until a sync or a first audio packet has given the stream a timeline.
std::optional<int64_t> raop_stream_s::due_ns(uint32_t rtp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto map = current_mapping(clock_, fallback_, fallback_rtp_, fallback_due_ns_, samplerate_);
    if (!map) return std::nullopt;
    return map->due(rtp);
}

bool raop_stream_s::rate_beyond_range()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_.stats(raop_stream_now_ns()).rate_beyond_range;
}

uint32_t raop_stream_s::latency_frames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_.latency_frames();
}

int raop_stream_s::pull(int64_t time_ns, void *pcm, int frames)
{
    const std::shared_ptr<playout> ring = current_playout();
    if (!ring || ended()) {
        std::memset(pcm, 0, static_cast<size_t>(frames) * static_cast<size_t>(channels_) * sizeof(int16_t));
        return ring || delivery() == RAOP_DELIVERY_PULL ? 0 : -1;
    }
    return ring->pull(time_ns, pcm, frames);
}

int raop_stream_s::get_timing(raop_stream_timing_t *timing)
{
    if (timing->size < first_timing_size) return -1;
    raop_stream_timing_t t{};
    t.size = timing->size;
    std::optional<clock_sync_mapping> map;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const clock_sync_stats s = clock_.stats(raop_stream_now_ns());
        t.synced = s.synced;
        t.clock_source = s.from_replies ? 2 : s.syncs > 0 ? 1 : 0;
        t.offset_ns = s.offset_ns;
        t.rate_ppm = s.rate_ppm;
        t.best_round_trip_ns = s.best_round_trip_ns;
        t.sender_latency = static_cast<int>(s.latency_frames);
        map = current_mapping(clock_, fallback_, fallback_rtp_, fallback_due_ns_, samplerate_);
    }
    t.min_latency = config_.min_latency;
    if (map) {
        t.rtp = map->rtp;
        t.due_ns = map->due_ns;
        t.ns_per_frame = map->ns_per_frame;
    }
    t.written_frames = written_frames_;
    if (const std::shared_ptr<playout> ring = current_playout()) {
        const playout_stats p = ring->stats();
        t.inserted = p.inserted;
        t.dropped = p.dropped;
    }
    std::memcpy(timing, &t, std::min(timing->size, sizeof t));
    return map ? 1 : 0;
}

extern "C" {

int raop_stream_pull(raop_stream_t *stream, int64_t time_ns, void *pcm, int frames)
{
    RAOP_ASSERT("raop_stream", stream);
    const call_ref ref(stream);
    RAOP_ASSERT("raop_stream", frames >= 0);
    RAOP_ASSERT("raop_stream", pcm || frames == 0);
    return stream->pull(time_ns, pcm, frames);
}

int raop_stream_get_timing(raop_stream_t *stream, raop_stream_timing_t *timing)
{
    RAOP_ASSERT("raop_stream", stream);
    const call_ref ref(stream);
    RAOP_ASSERT("raop_stream", timing);
    return stream->get_timing(timing);
}

void raop_stream_end(raop_stream_t *stream)
{
    RAOP_ASSERT("raop_stream", stream);
    const call_ref ref(stream);
    stream->end();
}

int raop_stream_due_ns(raop_stream_t *stream, uint32_t rtp, int64_t *due_ns)
{
    RAOP_ASSERT("raop_stream", stream);
    const call_ref ref(stream);
    RAOP_ASSERT("raop_stream", due_ns);
    auto due = stream->due_ns(rtp);
    if (!due) return 0;
    *due_ns = *due;
    return 1;
}

} // extern "C"
