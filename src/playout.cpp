// SPDX-License-Identifier: MIT
// playout: a ring of frames indexed by RTP time, read at the position the timeline gives for the
// time asked, with single-frame corrections to follow the sender's clock.
#include "playout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "contract.h"

namespace
{

constexpr uint32_t max_capacity = 1u << 21; // frames (47 s at 44.1 kHz)
// The host's clock model: the weight of a pull's deviation from the predicted time in the
// smoothed time and in the time per frame, how far the rate may be from nominal, and how far off
// the prediction a pull restarts the model (the host stopped, or skipped ahead).
constexpr double host_time_gain = 1.0 / 16;
constexpr double host_rate_gain = 1.0 / 2048;
constexpr double host_max_rate = 1e-3;
constexpr double host_restart_ns = 1e6;
// Clocks this close (a frame more or less per million) count as not drifting: well beyond
// what the host's clock model errs by, so that the direction of the drift does not flip with it.
constexpr double no_drift = 10e-6;

uint32_t round_up_pow2(uint32_t value)
{
    uint32_t result = 1;
    while (result < value && result < max_capacity)
        result <<= 1;
    return result;
}

} // namespace

playout::playout(uint32_t sample_rate, int channels, uint32_t capacity_frames)
    : sample_rate_(sample_rate ? sample_rate : 44100), channels_(channels)
{
    RAOP_ASSERT("playout", channels > 0 && channels <= 8);
    allocate(capacity_frames);
    scratch_.resize(static_cast<size_t>(chunk_frames + 1) * static_cast<size_t>(channels_));
    scratch_held_.resize(static_cast<size_t>(chunk_frames + 1));
}

void playout::allocate(uint32_t capacity_frames)
{
    const uint32_t capacity = round_up_pow2(std::max<uint32_t>(capacity_frames, 1024));
    samples_.assign(static_cast<size_t>(capacity) * static_cast<size_t>(channels_), 0);
    stamps_.assign(capacity, 0);
    held_.assign(capacity, 0);
    mask_ = capacity - 1;
}

uint32_t playout::capacity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mask_ + 1;
}

void playout::write(uint32_t rtp, const void *pcm, size_t bytes)
{
    const size_t frame_bytes = sizeof(int16_t) * static_cast<size_t>(channels_);
    const size_t frames = bytes / frame_bytes;
    const auto *in = static_cast<const int16_t *>(pcm);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_window_) {
        have_window_ = true;
        window_start_ = rtp;
    }
    const uint32_t start = started_ ? cursor_ : window_start_;
    for (size_t i = 0; i < frames; i++) {
        const uint32_t frame = rtp + static_cast<uint32_t>(i);
        const uint32_t ahead = frame - start;
        if (ahead > mask_) continue; // behind the read position, or beyond the ring
        const uint32_t slot = frame & mask_;
        std::memcpy(&samples_[static_cast<size_t>(slot) * static_cast<size_t>(channels_)],
                    in + i * static_cast<size_t>(channels_), frame_bytes);
        stamps_[slot] = frame;
        held_[slot] = 1;
    }
}

void playout::set_mapping(const clock_sync_mapping &mapping)
{
    std::lock_guard<std::mutex> lock(mutex_);
    have_mapping_ = true;
    mapping_ = mapping;
}

void playout::restart(uint32_t capacity_frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_frames > mask_ + 1 && mask_ + 1 < max_capacity) {
        allocate(capacity_frames);
    } else {
        std::fill(held_.begin(), held_.end(), 0);
    }
    have_mapping_ = false;
    started_ = false;
    have_window_ = false;
    have_host_ = false;
}

bool playout::valid(uint32_t rtp) const
{
    const uint32_t slot = rtp & mask_;
    return held_[slot] && stamps_[slot] == rtp;
}

bool playout::holds_audio(int count) const
{
    for (int i = 0; i < count; i++) {
        if (valid(cursor_ + static_cast<uint32_t>(i))) return true;
    }
    return false;
}

int playout::gather(int count)
{
    int audio = 0;
    const size_t frame_samples = static_cast<size_t>(channels_);
    for (int i = 0; i < count; i++) {
        const uint32_t frame = cursor_ + static_cast<uint32_t>(i);
        int16_t *to = &scratch_[static_cast<size_t>(i) * frame_samples];
        scratch_held_[static_cast<size_t>(i)] = valid(frame);
        if (scratch_held_[static_cast<size_t>(i)]) {
            std::memcpy(to, &samples_[static_cast<size_t>(frame & mask_) * frame_samples],
                        frame_samples * sizeof(int16_t));
            audio++;
        } else {
            std::memset(to, 0, frame_samples * sizeof(int16_t));
        }
    }
    return audio;
}

int playout::pull(int64_t time_ns, void *out, int frames)
{
    RAOP_ASSERT("playout", out || frames == 0);
    RAOP_ASSERT("playout", frames >= 0);
    auto *to = static_cast<int16_t *>(out);
    int audio = 0;
    const double ns_per_frame = 1e9 / sample_rate_;
    std::lock_guard<std::mutex> lock(mutex_);
    const double smoothed = host_time(time_ns, frames); // sets host_base_ first
    const int64_t host_ns = host_base_ + std::llround(smoothed);
    for (int done = 0; done < frames;) {
        const int n = std::min(chunk_frames, frames - done);
        const int64_t at = host_ns + std::llround(done * ns_per_frame);
        audio += pull_chunk(at, to + static_cast<size_t>(done) * static_cast<size_t>(channels_), n);
        done += n;
    }
    stats_.audio_frames += static_cast<uint64_t>(audio);
    stats_.silent_frames += static_cast<uint64_t>(frames - audio);
    return audio;
}

double playout::host_time(int64_t time_ns, int frames)
{
    const double nominal = 1e9 / sample_rate_;
    double smoothed = 0.0;
    if (have_host_) {
        const double residual = static_cast<double>(time_ns - host_base_) - host_next_;
        if (std::fabs(residual) > host_restart_ns) {
            have_host_ = false;
        } else {
            smoothed = host_next_ + host_time_gain * residual;
            if (frames > 0)
                host_ns_per_frame_ = std::clamp(host_ns_per_frame_ + host_rate_gain * residual / frames,
                                                nominal * (1 - host_max_rate), nominal * (1 + host_max_rate));
        }
    }
    if (!have_host_) {
        // The rate learnt so far still holds: a host that skipped did not change its clock.
        have_host_ = true;
        host_base_ = time_ns;
        if (host_ns_per_frame_ == 0.0) host_ns_per_frame_ = nominal;
        smoothed = 0.0;
    }
    host_next_ = smoothed + frames * host_ns_per_frame_;
    return smoothed;
}

double playout::place_cursor(double due)
{
    // Only the position modulo 2^32 matters; the clamp keeps a time hours away from the
    // timeline (a sender's far-off clock, or the host's) within what the conversion takes.
    const double nearest = std::floor(std::clamp(due, -1e15, 1e15) + 0.5);
    cursor_ = mapping_.rtp + static_cast<uint32_t>(static_cast<int64_t>(nearest));
    return nearest - due;
}

int playout::pull_chunk(int64_t time_ns, int16_t *out, int frames)
{
    const size_t frame_samples = static_cast<size_t>(channels_);
    if (!have_mapping_) {
        std::memset(out, 0, static_cast<size_t>(frames) * frame_samples * sizeof(int16_t));
        return 0;
    }
    const double due = mapping_.position(time_ns); // frames after mapping_.rtp
    const double jump_frames = jump_seconds * sample_rate_;
    double error = 0.0; // read position - due position, frames
    if (started_) {
        error = static_cast<int32_t>(cursor_ - mapping_.rtp) - due;
        if (std::fabs(error) > jump_frames) {
            started_ = false;
            stats_.resyncs++;
        }
    }
    if (!started_) {
        started_ = true;
        error = place_cursor(due);
    }

    // Ahead of the timeline: repeat a frame (one source frame less); behind it: leave one out.
    // A sender faster than the host (drift > 0) leaves the read position behind: frames are left
    // out at correct_frames behind, and repeated only when it is `against` ahead.
    const double drift = host_ns_per_frame_ / mapping_.ns_per_frame - 1.0;
    const double horizon = mapping_.coarse ? coarse_drift_horizon_s : drift_horizon_s;
    const double against = std::max(against_drift_frames, std::fabs(drift) * sample_rate_ * horizon);
    double ahead_limit = still_frames, behind_limit = still_frames;
    if (drift > no_drift) {
        ahead_limit = against;
        behind_limit = correct_frames;
    } else if (drift < -no_drift) {
        ahead_limit = correct_frames;
        behind_limit = against;
    }
    int correction = 0;
    if (frames >= 3 && error > ahead_limit) {
        correction = 1;
    } else if (frames >= 3 && error < -behind_limit) {
        correction = -1;
    }
    if (correction != 0 && !holds_audio(frames + 1)) {
        // Nothing but silence to play here (nothing due yet, or a gap): the read position moves
        // to the due one unheard.
        place_cursor(due);
        correction = 0;
    }
    const int source = frames - correction;
    int audio = gather(source);
    const int16_t *src = scratch_.data();
    auto sample = [&](int frame, int channel) {
        return static_cast<int>(
            src[static_cast<size_t>(frame) * frame_samples + static_cast<size_t>(channel)]);
    };
    // Where the correction is least audible: repeating frame j-1 holds the wave for a frame, which
    // costs what the wave moves from j-1 to j; leaving frame j out joins j-1 to j+1.
    int at = 0;
    if (correction != 0) {
        long best = -1;
        const int last = correction > 0 ? frames - 2 : frames - 1; // within the source frames
        for (int j = 1; j <= last; j++) {
            long cost = 0;
            for (int c = 0; c < channels_; c++)
                cost +=
                    std::labs(static_cast<long>(sample(correction > 0 ? j : j + 1, c) - sample(j - 1, c)));
            if (best < 0 || cost < best) {
                best = cost;
                at = j;
            }
        }
    }
    const size_t frame_bytes = frame_samples * sizeof(int16_t);
    if (correction == 0) {
        std::memcpy(out, src, static_cast<size_t>(frames) * frame_bytes);
    } else if (correction > 0) {
        std::memcpy(out, src, static_cast<size_t>(at) * frame_bytes);
        std::memcpy(out + static_cast<size_t>(at) * frame_samples,
                    src + static_cast<size_t>(at - 1) * frame_samples, frame_bytes);
        std::memcpy(out + static_cast<size_t>(at + 1) * frame_samples,
                    src + static_cast<size_t>(at) * frame_samples,
                    static_cast<size_t>(frames - at - 1) * frame_bytes);
        audio += scratch_held_[static_cast<size_t>(at - 1)];
        stats_.inserted++;
    } else {
        std::memcpy(out, src, static_cast<size_t>(at) * frame_bytes);
        std::memcpy(out + static_cast<size_t>(at) * frame_samples,
                    src + static_cast<size_t>(at + 1) * frame_samples,
                    static_cast<size_t>(frames - at) * frame_bytes);
        audio -= scratch_held_[static_cast<size_t>(at)];
        stats_.dropped++;
    }
    cursor_ += static_cast<uint32_t>(source);
    return audio;
}

playout_stats playout::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}
