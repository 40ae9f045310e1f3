// SPDX-License-Identifier: MIT
/* raop_stream: what the host sees of one stream: its open, frames and close through today's
 * callbacks or the timed ones, the stream's timeline (clock_sync) and, for pull delivery, its
 * playout. The RTP session owns it (raop_rtp_set_stream); the host reaches it as raop_stream_t
 * through raop_stream_pull / _get_timing / _due_ns from its own threads. One mutex guards the
 * timeline for those readers; no lock is held while a host callback runs.
 *
 * How the receive loop feeds it, all on the stream's receive thread, every time in CLOCK_MONOTONIC
 * ns (raop_stream_now_ns() when the loop has no better one, e.g. a socket timestamp):
 *   - instead of audio_open:                 handle = open(format, sender's control/timing port, now)
 *   - each datagram of the control socket:   on_control(bytes, length, arrival)   (reads syncs)
 *   - each datagram of the timing socket:    on_timing(bytes, length, arrival)    (reads replies)
 *   - when next_request_ns() has come:       n = timing_request(now, bytes) and send those n bytes
 *                                            to the sender's timing port
 *   - each audio packet as it arrives:       on_audio_packet(rtp, arrival)
 *   - each decoded packet (or silence for one given up), in stream order, instead of audio_write:
 *                                            write(rtp, pcm, bytes, now)
 *   - when it applies a FLUSH, instead of audio_flush: flush(now)
 *   - instead of audio_close:                close()
 * and may ask due_ns(rtp) (the frame's due time) and latency_frames() at any point, e.g. to give
 * up a missing packet only when its due time has come. The timeline callback is rate guarded
 * (raop_event_budget): one that comes faster waits, folded with those after it into one callback
 * with the timeline as it is then; the loop calls deliver_folded(now) when next_event_ns() has
 * come, and close() hands on one still waiting before audio_close. The RTSP thread calls record()
 * for every RECORD of the stream; it takes effect on the receive thread's next call. The host may end the
 * stream from any thread (raop_stream_end, end()): nothing more reaches it, the waker set by the
 * session wakes the receive loop, which ends once it sees ended(), and the RTSP thread closes the
 * connection when it sees the same.
 * Lifetime: the stream is counted. It is made with one reference, the session's (raop_stream_ptr),
 * and every raop_stream_* call of the host holds one more for its duration, so that a call that
 * began while the stream was valid finishes on live memory whatever ends the stream meanwhile; the
 * last release frees it. The session takes its waker back (set_waker(nullptr)) before it goes:
 * that waits for a wake under way, so end() never reaches a freed session.
 * With no timed callbacks registered, open/write/flush/close are exactly audio_open, audio_write,
 * audio_flush and audio_close, and nothing else reaches the host. */
#ifndef RAOP_STREAM_H
#define RAOP_STREAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "clock_sync.h"
#include "playout.h"
#include "raop.h"

// The sender as the RTSP connection saw it.
struct raop_sender {
    int address_len = 0; // 4 or 16
    unsigned char address[16] = {};
    unsigned short port = 0;
};

struct raop_stream_config {
    raop_callbacks_t callbacks{};
    bool timed = false;
    raop_timed_callbacks_t timed_callbacks{};
    raop_sender sender;
    int min_latency = 0;    // a=min-latency, frames
    int output_latency = 0; // the Audio-Latency answered, frames
    int protocol = RAOP_PROTOCOL_AIRPLAY1;
};

// The Audio-Latency answered when the host declares none: 0.25 s at 44.1 kHz, above what sound
// servers and devices commonly add, well under every sender's own latency.
constexpr int raop_stream_default_output_latency = 11025;

// The latency a sender keeps when it announces none: the first timeline's, before a sync.
constexpr int64_t raop_stream_default_latency_ns = 2'000'000'000;

int64_t raop_stream_now_ns();

// The host events of one kind that a stream may hand on: a token bucket of `burst` events in a
// row, then `rate` a second. An event that finds no token waits (folded with any that comes after
// it) until next_ns(). One thread (the stream's receive thread).
struct raop_event_budget {
    static constexpr double burst = 8;
    static constexpr double rate = 4; // a second

    // Takes an event's token at `now_ns` (CLOCK_MONOTONIC); false when none is there.
    bool take(int64_t now_ns);
    // When the next token is there (`now_ns` when one is).
    int64_t next_ns(int64_t now_ns);
    // The whole burst again (a stream's start).
    void reset() { *this = raop_event_budget{}; }

  private:
    void refill(int64_t now_ns);

    double tokens_ = burst;
    int64_t refilled_ns_ = 0; // 0: not used since the reset
};

// Test seam: when set, end() calls it between marking the stream ended and waking its receive
// loop, the moment at which the stream's end may overtake the caller.
extern void (*raop_stream_test_end_pause)();

struct raop_stream_s {
  public:
    explicit raop_stream_s(const raop_stream_config &config);
    raop_stream_s(const raop_stream_s &) = delete;
    raop_stream_s &operator=(const raop_stream_s &) = delete;

    // The counted references (any thread); the last release deletes a stream made with new.
    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Receive thread.
    void *open(int bits, int channels, int samplerate, int frames_per_packet, unsigned short control_port,
               unsigned short timing_port, int64_t now_ns);
    void close();
    void on_control(const unsigned char *packet, size_t length, int64_t arrival_ns);
    void on_timing(const unsigned char *packet, size_t length, int64_t arrival_ns);
    int64_t next_request_ns();
    size_t timing_request(int64_t now_ns, unsigned char *out, size_t size);
    void on_audio_packet(uint32_t rtp, int64_t arrival_ns);
    void write(uint32_t rtp, const void *pcm, int bytes, int64_t now_ns);
    void flush(int64_t now_ns);
    std::optional<int64_t> due_ns(uint32_t rtp);
    // A timeline callback that waits for its turn goes to the host once its turn has come at
    // `now_ns` (CLOCK_MONOTONIC), or at once with `force`.
    void deliver_folded(int64_t now_ns, bool force = false);
    // When a waiting timeline callback has its turn (INT64_MAX when none waits).
    int64_t next_event_ns(int64_t now_ns);
    // Timeline callbacks folded into another since the last call.
    unsigned take_folded();
    // The sender's clock runs further off than the rates its timeline follows.
    bool rate_beyond_range();
    uint32_t latency_frames();
    void *handle() const { return handle_; }

    // RTSP thread.
    void record();
    // How end() wakes the receive thread: set before the thread starts, taken back (nullptr)
    // before the session goes, which waits for a wake under way.
    void set_waker(std::function<void()> wake) noexcept;

    // Any thread (raop_stream_end): the host ends the stream. No audio reaches the host after it;
    // the receive loop ends once it sees ended(), and the RTSP thread closes the connection.
    void end();
    bool ended() const { return ended_.load(); }

    // Host threads (the public raop_stream_* functions).
    int pull(int64_t time_ns, void *pcm, int frames);
    int get_timing(raop_stream_timing_t *timing);
    bool timed() const { return config_.timed; }
    // Frames the pull ring holds (0 without one), for tests.
    uint32_t ring_capacity();
    int delivery() const { return config_.timed ? config_.timed_callbacks.delivery : 0; }

  private:
    // Under mutex_: a RECORD after the first restarts the timeline before the receive thread's
    // next input is taken.
    void apply_record_locked();
    // Under mutex_: the reason to tell the host when the timeline became known or jumped (0:
    // nothing to tell).
    int settle_timeline(clock_sync::jump jump);
    void restart_locked(int reason);
    void publish_locked();
    // The timeline callback for `reason` (0: none) at `now_ns`, or once its turn comes.
    void tell(int reason, int64_t now_ns);

    const raop_stream_config config_;
    std::atomic<unsigned> refs_{1};
    void *handle_ = nullptr;
    // Set by open on the receive thread, read by the host's pulls and timing queries.
    std::atomic<int> channels_{2};
    std::atomic<uint32_t> samplerate_{44100};
    // Pull delivery's ring. The receive thread alone replaces it (open); the host's threads take a
    // reference under playout_mutex_, so a stream opened again never frees a ring a pull reads.
    std::shared_ptr<playout> playout_;
    std::mutex playout_mutex_;
    std::shared_ptr<playout> current_playout();
    void replace_playout(std::shared_ptr<playout> ring);

    std::mutex mutex_;
    // Guarded by mutex_.
    clock_sync clock_{44100};
    int records_ = 0; // RECORDs seen
    bool record_pending_ = false;
    int next_reason_ = RAOP_TIMELINE_START; // the reason the next timeline is told with
    bool told_ = false;                     // the current timeline was told
    bool fallback_ = false;                 // the timeline comes from the first packet's arrival, not a sync
    uint32_t fallback_rtp_ = 0;
    int64_t fallback_due_ns_ = 0;
    // The timeline callbacks' budget, the reason of the one that waits for its turn (0: none; it
    // is told with the timeline as it is when it goes) and the callbacks folded into it.
    raop_event_budget timeline_budget_;
    int folded_reason_ = 0;
    unsigned folded_ = 0;
    std::atomic<uint64_t> written_frames_{0}; // frames the receive thread handed on
    std::atomic<bool> ended_{false};
    std::mutex wake_mutex_;
    std::function<void()> wake_; // guarded by wake_mutex_
};

// The session's reference to its stream.
struct raop_stream_release {
    void operator()(raop_stream_s *stream) const noexcept { stream->release(); }
};
using raop_stream_ptr = std::unique_ptr<raop_stream_s, raop_stream_release>;

#endif
