// SPDX-License-Identifier: MIT
/* clock_sync: one stream's timeline. It relates the sender's clock to this host's CLOCK_MONOTONIC
 * (from timing replies, or from the arrival times of sync packets when no reply comes) and the
 * stream's RTP time to the sender's clock (from sync packets), and so answers when each frame is
 * due. It owns nothing but its samples and never touches a socket or reads a clock: every time is
 * passed in (CLOCK_MONOTONIC ns for this host, the packet's fields for the sender). Plain data:
 * one thread at a time (the stream's receive thread; raop_stream adds the lock for the others).
 *
 * How the receive loop feeds it:
 *   - every sync packet (control port, type 0x54):  on_sync_packet(bytes, length, arrival)
 *   - when next_request_ns() has come:              timing_request(now, bytes) and send the 32
 *                                                    bytes to the sender's timing port
 *   - every datagram of the timing port:            on_timing_packet(bytes, length, arrival)
 *   - FLUSH or a new RECORD:                        restart()
 * and asks due_ns(rtp) for the CLOCK_MONOTONIC time at which a frame is meant to be heard. */
#ifndef RAOP_CLOCK_SYNC_H
#define RAOP_CLOCK_SYNC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace clock_sync_wire
{
constexpr size_t timing_length = 32; // requests and replies
constexpr size_t sync_length = 20;
constexpr unsigned char type_timing_request = 0x52;
constexpr unsigned char type_timing_reply = 0x53;
constexpr unsigned char type_sync = 0x54;

// NTP time (32 bits of seconds, 32 of fraction) to ns and back.
int64_t ntp_to_ns(uint64_t ntp);
uint64_t ns_to_ntp(int64_t ns);
} // namespace clock_sync_wire

// The linear map from RTP time to CLOCK_MONOTONIC: frame T is due at
// due_ns + (int32_t)(T - rtp) * ns_per_frame.
struct clock_sync_mapping {
    uint32_t rtp = 0;
    int64_t due_ns = 0;
    double ns_per_frame = 0.0;
    // Without timing replies the timeline is known to milliseconds only (the sync packets'
    // arrivals, or a stand-in from the first packet's).
    bool coarse = false;
    // The sync before the last one, in force for the frames from `before_rtp` up to `rtp`: a
    // frame's time comes from the last sync at or before it on the timeline, whichever of its
    // packet and a later sync was read first.
    bool has_before = false;
    uint32_t before_rtp = 0;
    int64_t before_due_ns = 0;

    int64_t due(uint32_t frame) const;
    // The frame position (relative to `rtp`, fractional) due at `time_ns`.
    double position(int64_t time_ns) const;
};

struct clock_sync_stats {
    bool synced = false;             // a sync packet has set the timeline
    bool from_replies = false;       // the clock comes from timing replies (else from sync arrivals)
    int64_t offset_ns = 0;           // sender clock - CLOCK_MONOTONIC at the time asked
    double rate_ppm = 0.0;           // how much faster the sender's clock runs
    int64_t best_round_trip_ns = -1; // of the replies in use; -1 without replies
    uint32_t latency_frames = 0;     // rtp_next - rtp_now of the last sync
    int replies = 0;                 // replies in the estimate
    int syncs = 0;                   // sync packets of the current timeline
    // The sender's clock runs further off than the rates followed (clock_sync::max_rate and 1% to
    // spare; without replies 10%): rate_ppm stays at their edge, and the due times drift from the
    // true ones by the rest of the sender's rate. Set once no line within them fits the replies
    // (without replies: once a minute of sync arrivals leans beyond them), cleared once the
    // replies allow only rates within them (the arrivals, one within max_rate).
    bool rate_beyond_range = false;
};

class clock_sync
{
  public:
    // Why the timeline was (re)set by the last sync packet.
    enum class jump { none, first, extension, moved };

    explicit clock_sync(uint32_t sample_rate);

    // Forgets the timeline (FLUSH, new RECORD); the next sync sets it again. The estimate of the
    // sender's clock is kept unless later replies contradict it. Timing requests start again with
    // their quick succession.
    void restart();

    // A sync packet (type 0x54, 20 bytes; shorter or other types are ignored and return
    // jump::none). Returns what happened to the timeline.
    jump on_sync_packet(const unsigned char *packet, size_t length, int64_t arrival_ns);
    jump on_sync(uint32_t rtp_now, uint64_t ntp_now, uint32_t rtp_next, bool extension, int64_t arrival_ns);

    // When the next timing request is due (CLOCK_MONOTONIC ns).
    int64_t next_request_ns() const { return next_request_ns_; }
    // Writes the 32 bytes of a request sent at `now_ns` and remembers it for its reply.
    void timing_request(int64_t now_ns, std::array<unsigned char, 32> &request);
    // A datagram from the timing port: a reply (type 0x53) to one of the outstanding requests is
    // used, anything else ignored. Returns true when it was used.
    bool on_timing_packet(const unsigned char *packet, size_t length, int64_t arrival_ns);

    // The due time of frame `rtp`, once a sync packet has set the timeline and the clock is known.
    std::optional<int64_t> due_ns(uint32_t rtp) const;
    std::optional<clock_sync_mapping> mapping() const;
    // The sender's latency in frames (rtp_next - rtp_now of the last sync; 0 before one).
    uint32_t latency_frames() const { return latency_; }
    clock_sync_stats stats(int64_t now_ns) const;

    // The sender's clock, CLOCK_MONOTONIC ns to sender ns and back (0 offset before any sample).
    int64_t sender_time(int64_t mono_ns) const;
    int64_t mono_time(int64_t sender_ns) const;

    // The sender clock rates followed, faster or slower (as far as hardware clocks are seen to run
    // off): +-2000 ppm. A sender beyond is told in clock_sync_stats::rate_beyond_range.
    static constexpr double max_rate = 2000e-6;

    // The request schedule after a start or restart: request_burst requests at the shortest
    // interval, then as the estimate needs them, one each request_slow_interval_ns once the
    // offsets the replies allow, now and one slow interval ahead, lie within request_spread_ns of
    // each other, more often while they are further apart; never more often than request_floor
    // allows so long after the start (quickest in the first second, when the first frames'
    // due times are set).
    static constexpr int request_burst = 10;
    static constexpr int64_t request_slow_interval_ns = 2'000'000'000;
    static constexpr double request_spread_ns = 100e3;
    struct request_step {
        int64_t until_ns; // since the first request
        int64_t interval_ns;
    };
    static constexpr request_step request_floor[] = {{1'000'000'000, 5'000'000},
                                                     {25'000'000'000, 20'000'000},
                                                     {85'000'000'000, 50'000'000},
                                                     {INT64_MAX, 250'000'000}};
    // The interval after a request sent `since_start_ns` after the first.
    int64_t request_interval(int64_t since_start_ns) const;

  private:
    // One bound on the offset (sender - monotonic) at monotonic time `at`: from a reply's request
    // leg an upper bound, from its reply leg or a sync arrival a lower one.
    struct bound {
        int64_t at;
        double value; // offset - base_, ns
    };
    // The bounds of one kind within the window, in time order, and the convex hull that alone
    // decides which lines they allow: the lower hull of upper bounds (a line under all of them
    // is under its vertices), the upper hull of lower bounds. A bound joins the hull in amortised
    // constant time; the old ones leave in batches, each batch rebuilding the hull once.
    class bound_set
    {
      public:
        explicit bound_set(bool upper) : upper_(upper) {}
        // Adds `b` and drops bounds that left the window before `b.at`. Returns true when some
        // were dropped.
        bool add(const bound &b);
        void clear();
        bool empty() const { return points_.empty(); }
        size_t size() const { return points_.size(); }
        const std::deque<bound> &points() const { return points_; }
        const std::vector<bound> &hull() const { return hull_; }
        // The mean value, and the mean time relative to `ref`, of the bounds in the window.
        double mean_value() const;
        double mean_at(int64_t ref) const;

      private:
        void push_hull(const bound &b);
        void rebuild();

        bool upper_;
        std::deque<bound> points_;
        std::vector<bound> hull_;
        // Sums over points_, the times relative to origin_.
        int64_t origin_ = 0;
        double sum_value_ = 0, sum_at_ = 0;
    };
    struct request {
        uint64_t transmit;
        int64_t sent_ns;
    };

    void add_reply(int64_t t1, int64_t t2, int64_t t3, int64_t t4);
    void add_sync_arrival(int64_t ntp_ns, int64_t arrival_ns);
    void estimate();
    void estimate_from_replies();
    // Between the slopes b_lo and b_hi (those of the lines the bounds allow).
    void refine_asymmetric(double b_lo, double b_hi, int64_t ref);
    void estimate_from_syncs();

    uint32_t sample_rate_;
    // Timeline from the last sync packet.
    bool synced_ = false;
    uint32_t anchor_rtp_ = 0;
    int64_t anchor_ntp_ns_ = 0;
    // The sync before it on the same timeline.
    bool has_before_ = false;
    uint32_t before_rtp_ = 0;
    int64_t before_ntp_ns_ = 0;
    uint32_t latency_ = 0;
    int syncs_ = 0;

    // Clock samples and the estimate: offset(M) = base_ + offset_ + rate_ * (M - ref_).
    bool have_base_ = false;
    int64_t base_ = 0;
    bound_set upper_{true}, lower_{false}, sync_lower_{false};
    int64_t best_rtt_ = -1;
    std::deque<std::pair<int64_t, int64_t>> rtts_; // (request time, round trip), as upper_
    bool have_estimate_ = false;
    bool from_replies_ = false;
    int64_t ref_ = 0;
    double offset_ = 0.0;
    double rate_ = 0.0;
    bool beyond_range_ = false; // the sender's clock runs faster or slower than max_rate

    // Timing requests.
    std::array<request, 16> outstanding_{};
    size_t next_slot_ = 0;
    uint64_t last_transmit_ = 0;
    int64_t next_request_ns_ = 0; // 0: at once
    int requests_since_start_ = 0;
    int64_t first_request_ns_ = 0;
    double spread_ns_ = 0; // of the offsets the replies allow now
};

#endif
