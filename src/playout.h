// SPDX-License-Identifier: MIT
/* playout: the pull side of a timed stream. The stream's receive thread writes decoded frames
 * with their RTP timestamps and the stream's current timeline (clock_sync_mapping); the host's
 * audio thread pulls N frames to be heard from a CLOCK_MONOTONIC time t and gets exactly the frames
 * due then, silence where nothing is due yet or a frame never came. The audio thread's clock (how
 * fast it asks) and the sender's drift apart; the playout follows the sender by inserting or
 * dropping single frames where the signal changes least. The playout owns a ring of frames whose
 * size is fixed by the latency it is made for: it never grows with what the network sends. One
 * mutex guards it, held for one copy at a time; write, set_mapping and restart on one thread, pull
 * on another, stats on any.
 *
 * How the receive loop feeds it (through raop_stream, on the receive thread):
 *   - every decoded frame run, silence for a packet given up included: write(rtp, pcm, bytes)
 *   - after every sync packet and timing reply:                    set_mapping(mapping)
 *   - on FLUSH, new RECORD or a timeline jump:                     restart()
 */
#ifndef RAOP_PLAYOUT_H
#define RAOP_PLAYOUT_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "clock_sync.h"

struct playout_stats {
    uint64_t inserted = 0;      // frames repeated to follow a slower sender
    uint64_t dropped = 0;       // frames left out to follow a faster sender
    uint64_t resyncs = 0;       // times the read position jumped (start excluded)
    uint64_t audio_frames = 0;  // frames pulled that held stream audio
    uint64_t silent_frames = 0; // frames pulled as silence
};

class playout
{
  public:
    // `sample_rate` is the stream's (and the host output's) rate; the ring holds at least
    // `capacity_frames` frames of `channels` 16-bit samples.
    playout(uint32_t sample_rate, int channels, uint32_t capacity_frames);

    // Receive thread. `bytes` is a whole number of frames; frames behind the read position or
    // more than the ring's capacity ahead of it are dropped.
    void write(uint32_t rtp, const void *pcm, size_t bytes);
    void set_mapping(const clock_sync_mapping &mapping);
    // Drops every frame and the timeline; pulls give silence until the next set_mapping. A
    // larger `capacity_frames` than the ring's makes a new ring (0 keeps it).
    void restart(uint32_t capacity_frames = 0);

    // Audio thread: fills `out` with `frames` frames to be heard from `time_ns` on, at the nominal
    // sample rate. Returns how many of them held stream audio (the rest are silence).
    int pull(int64_t time_ns, void *out, int frames);

    playout_stats stats() const;
    uint32_t capacity() const;

    // The read position is corrected (one frame per pull at most) when it is more than
    // correct_frames off the timeline in the direction the clocks drift apart, which keeps it
    // within half a frame of it. Against the drift (the timeline itself stepped back) it is
    // corrected only beyond what the drift makes up within drift_horizon_s, and never less than
    // against_drift_frames: a correction the other way would have to be undone by the drift a
    // moment later, two frames changed where none was needed. A coarse timeline (known to
    // milliseconds only) moves by more at a time: there the horizon is coarse_drift_horizon_s. Between clocks
    // that do not drift apart it is corrected beyond still_frames either way. It jumps when it is further off
    // than jump_seconds, and moves to the due position unheard when only silence is there to play.
    static constexpr double correct_frames = 0.5;
    static constexpr double against_drift_frames = 1.5;
    static constexpr double drift_horizon_s = 2.0;
    static constexpr double coarse_drift_horizon_s = 10.0;
    static constexpr double still_frames = 1.0;
    static constexpr double jump_seconds = 0.002;

  private:
    static constexpr int chunk_frames = 4096;

    void allocate(uint32_t capacity_frames);
    // The host's time for a pull of `frames` from `time_ns`, smoothed against the pulls before
    // it (relative to host_base_).
    double host_time(int64_t time_ns, int frames);
    bool valid(uint32_t rtp) const;
    int pull_chunk(int64_t time_ns, int16_t *out, int frames);
    // Sets the read position to the frame nearest `due` (frames after mapping_.rtp); returns
    // how far it is from it.
    double place_cursor(double due);
    // Whether any of the `count` frames from the read position is held.
    bool holds_audio(int count) const;
    // Copies source frames from the read position into scratch_ (silence where none is held).
    int gather(int count);

    const uint32_t sample_rate_;
    const int channels_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<int16_t> samples_;
    std::vector<uint32_t> stamps_;
    std::vector<unsigned char> held_;
    uint32_t mask_ = 0;
    bool have_mapping_ = false;
    clock_sync_mapping mapping_;
    bool started_ = false; // the read position is set
    bool have_window_ = false;
    uint32_t window_start_ = 0; // frames before this are not taken
    uint32_t cursor_ = 0;       // the next source frame to play
    // The host's clock as its pulls show it: the time its next pull is expected for
    // (host_base_ + host_next_ ns) and how long it takes to hear a frame. A time read from a
    // device comes with some error; following it through this model keeps that error out of the
    // read position.
    bool have_host_ = false;
    int64_t host_base_ = 0;
    double host_next_ = 0.0;
    double host_ns_per_frame_ = 0.0;
    std::vector<int16_t> scratch_;
    std::vector<unsigned char> scratch_held_;
    playout_stats stats_;
};

#endif
