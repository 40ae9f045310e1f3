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

    // The read position follows the timeline within this many frames before it is corrected (one
    // frame per pull), and jumps when it is further off than jump_frames.
    static constexpr double correct_frames = 1.0;
    static constexpr double jump_seconds = 0.002;

  private:
    static constexpr int chunk_frames = 4096;

    void allocate(uint32_t capacity_frames);
    bool valid(uint32_t rtp) const;
    int pull_chunk(int64_t time_ns, int16_t *out, int frames);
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
    double error_ = 0.0;        // smoothed (read position - due position), frames
    std::vector<int16_t> scratch_;
    std::vector<unsigned char> scratch_held_;
    playout_stats stats_;
};

#endif
