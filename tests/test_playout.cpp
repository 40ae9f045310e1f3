// SPDX-License-Identifier: MIT
// playout: pulls give exactly the frames due, silence where none is, single-frame corrections as
// many as the drift needs, a bounded ring, and a writer and a reader on two threads.
#include "playout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace
{

constexpr uint32_t rate = 44100;
constexpr int64_t second = 1'000'000'000;
constexpr double ns_per_frame = 1e9 / rate;

// Each frame carries its own RTP timestamp: left = low 16 bits, right = high 16 bits.
std::vector<int16_t> labelled(uint32_t rtp, int frames)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; i++) {
        const uint32_t label = rtp + static_cast<uint32_t>(i);
        pcm[static_cast<size_t>(i) * 2] = static_cast<int16_t>(label & 0xffff);
        pcm[static_cast<size_t>(i) * 2 + 1] = static_cast<int16_t>(label >> 16);
    }
    return pcm;
}

uint32_t label_of(const std::vector<int16_t> &pcm, int frame)
{
    const auto lo = static_cast<uint16_t>(pcm[static_cast<size_t>(frame) * 2]);
    const auto hi = static_cast<uint16_t>(pcm[static_cast<size_t>(frame) * 2 + 1]);
    return (uint32_t{hi} << 16) | lo;
}

bool silent(const std::vector<int16_t> &pcm, int frame)
{
    return pcm[static_cast<size_t>(frame) * 2] == 0 && pcm[static_cast<size_t>(frame) * 2 + 1] == 0;
}

void write_packets(playout &p, uint32_t first, int packets, int frames_per_packet = 352,
                   const std::vector<int> &missing = {})
{
    for (int k = 0; k < packets; k++) {
        if (std::find(missing.begin(), missing.end(), k) != missing.end()) continue;
        const uint32_t rtp = first + static_cast<uint32_t>(k * frames_per_packet);
        auto pcm = labelled(rtp, frames_per_packet);
        p.write(rtp, pcm.data(), pcm.size() * sizeof(int16_t));
    }
}

clock_sync_mapping mapping_at(uint32_t rtp, int64_t due, double ppm = 0)
{
    clock_sync_mapping m;
    m.rtp = rtp;
    m.due_ns = due;
    m.ns_per_frame = ns_per_frame / (1 + ppm * 1e-6);
    return m;
}

TEST(Playout, PullsSilenceBeforeItHasATimeline)
{
    playout p(rate, 2, 88200);
    write_packets(p, 1000, 4);
    std::vector<int16_t> out(2 * 512, 7);
    EXPECT_EQ(p.pull(second, out.data(), 512), 0);
    for (int i = 0; i < 512; i++)
        EXPECT_TRUE(silent(out, i)) << i;
    EXPECT_EQ(p.stats().silent_frames, 512u);
}

// Each case: where the first pull starts against the first frame's due time, the frames that
// are missing, and what must come out.
struct due_case {
    const char *name;
    int start_frames;         // first pull starts this many frames after frame 1000 is due
    std::vector<int> missing; // packets (of 352 frames from frame 1000) never written
    int expected_audio;       // frames of audio in a pull of 1408 frames
};

class PlayoutDue : public ::testing::TestWithParam<due_case>
{
};

TEST_P(PlayoutDue, GivesExactlyTheFramesDueAndSilenceElsewhere)
{
    const due_case &c = GetParam();
    const uint32_t first = 0xffffff00u; // the ring wraps the RTP time on the way
    playout p(rate, 2, 88200);
    write_packets(p, first, 4, 352, c.missing);
    const int64_t due0 = 50 * second;
    p.set_mapping(mapping_at(first, due0));
    const int frames = 1408;
    std::vector<int16_t> out(2 * static_cast<size_t>(frames));
    const int64_t t = due0 + std::llround(c.start_frames * ns_per_frame);
    EXPECT_EQ(p.pull(t, out.data(), frames), c.expected_audio);
    for (int i = 0; i < frames; i++) {
        const int64_t offset = c.start_frames + i; // frames after `first`
        const bool missing = offset < 0 || offset >= 1408 ||
                             std::find(c.missing.begin(), c.missing.end(), offset / 352) != c.missing.end();
        if (missing) {
            EXPECT_TRUE(silent(out, i)) << i;
        } else {
            EXPECT_EQ(label_of(out, i), first + static_cast<uint32_t>(offset)) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayoutDue,
                         ::testing::Values(due_case{"OnTime", 0, {}, 1408},
                                           due_case{"NothingDueYet", -500, {}, 908},
                                           due_case{"StartsLate", 300, {}, 1108},
                                           due_case{"APacketNeverCame", 0, {1}, 1056},
                                           due_case{"TwoPacketsNeverCame", 0, {0, 3}, 704}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(Playout, ConsecutivePullsContinueWhereTheLastEnded)
{
    playout p(rate, 2, 88200);
    write_packets(p, 5000, 40);
    p.set_mapping(mapping_at(5000, 10 * second));
    std::vector<int16_t> out(2 * 441);
    uint32_t expected = 5000;
    for (int k = 0; k < 20; k++) {
        const int64_t t = 10 * second + std::llround(k * 441 * ns_per_frame);
        ASSERT_EQ(p.pull(t, out.data(), 441), 441);
        for (int i = 0; i < 441; i++)
            ASSERT_EQ(label_of(out, i), expected++) << k << " " << i;
    }
    EXPECT_EQ(p.stats().inserted + p.stats().dropped, 0u);
}

// The host's clock runs `host_ppm` against CLOCK_MONOTONIC, the sender's `sender_ppm`: over a
// minute the playout corrects as many frames as the difference needs, in the right direction,
// and keeps the frame heard at each pull within two frames of the one due.
// The host reads each pull's time with up to `read_error_us` of error (as from a device's delay).
struct drift_case {
    const char *name;
    double sender_ppm;
    double host_ppm;
    double read_error_us = 0;
};

class PlayoutDrift : public ::testing::TestWithParam<drift_case>
{
};

TEST_P(PlayoutDrift, CorrectsAsManyFramesAsTheDriftNeeds)
{
    const drift_case &c = GetParam();
    const uint32_t first = 100;
    const int seconds = 60;
    playout p(rate, 2, 4 * rate);
    const auto mapping = mapping_at(first, second, c.sender_ppm);
    p.set_mapping(mapping);
    const int block = 441;
    std::vector<int16_t> out(2 * static_cast<size_t>(block));
    uint32_t written = first;
    const double host_ns_per_frame = ns_per_frame / (1 + c.host_ppm * 1e-6);
    double worst = 0;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> read_error(0, c.read_error_us * 1e3);
    for (int64_t pulled = 0; pulled < int64_t{seconds} * rate; pulled += block) {
        // Keep two seconds written ahead, like a jitter buffer.
        while (static_cast<int32_t>(written - first) < pulled + 2 * rate) {
            auto pcm = labelled(written, 352);
            p.write(written, pcm.data(), pcm.size() * sizeof(int16_t));
            written += 352;
        }
        const int64_t t = second + std::llround(static_cast<double>(pulled) * host_ns_per_frame);
        ASSERT_EQ(p.pull(t + std::llround(read_error(rng)), out.data(), block), block);
        const double due = mapping.position(t);
        worst = std::max(worst, std::fabs(static_cast<double>(label_of(out, 0) - first) - due));
    }
    const double needed = std::fabs(c.sender_ppm - c.host_ppm) * 1e-6 * rate * seconds;
    const playout_stats s = p.stats();
    const double made = static_cast<double>(s.inserted + s.dropped);
    EXPECT_NEAR(made, needed, 3.0);
    // A sender faster than the host gives more frames than it consumes: some are left out.
    if (c.sender_ppm > c.host_ppm) {
        EXPECT_EQ(s.inserted, 0u);
    }
    if (c.sender_ppm < c.host_ppm) {
        EXPECT_EQ(s.dropped, 0u);
    }
    EXPECT_LE(worst, 3.0);
    EXPECT_EQ(s.resyncs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayoutDrift,
                         ::testing::Values(drift_case{"SameClocks", 0, 0}, drift_case{"FastSender", 100, 0},
                                           drift_case{"SlowSender", -100, 0}, drift_case{"SlowHost", 0, -50},
                                           drift_case{"FastSenderSlowHost", 100, -50},
                                           drift_case{"SameClocksReadWithError", 0, 0, 20},
                                           drift_case{"FastSenderReadWithError", 100, 0, 20},
                                           drift_case{"SlowSenderReadWithError", -100, 0, 20},
                                           drift_case{"FastSenderSlowHostReadWithError", 100, -50, 20}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(Playout, CorrectsWhereTheSignalChangesLeast)
{
    // A loud wave (+-20000 each frame) with a quiet stretch at frames 1000..1099 of every 2048.
    constexpr int period = 2048, blocks = 16;
    std::vector<int16_t> pcm(2 * static_cast<size_t>(period * blocks));
    auto value = [](int frame) -> int16_t {
        const int in_block = frame % period;
        return (in_block >= 1000 && in_block < 1100) ? 5 : ((frame % 2) ? 20000 : -20000);
    };
    for (int i = 0; i < period * blocks; i++)
        pcm[2 * static_cast<size_t>(i)] = pcm[2 * static_cast<size_t>(i) + 1] = value(i);
    playout p(rate, 2, 88200);
    p.write(0, pcm.data(), pcm.size() * sizeof(int16_t));
    p.set_mapping(mapping_at(0, second));
    std::vector<int16_t> out(2 * static_cast<size_t>(period));
    p.pull(second, out.data(), period);
    // From now on the timeline is 3 frames behind the read position: a frame must be repeated.
    p.set_mapping(mapping_at(0, second + std::llround(3 * ns_per_frame)));
    for (int k = 1; k < blocks - 1; k++) {
        p.pull(second + std::llround(k * period * ns_per_frame), out.data(), period);
        if (p.stats().inserted == 0) continue;
        int first_difference = -1;
        for (int i = 0; i < period && first_difference < 0; i++) {
            if (out[2 * static_cast<size_t>(i)] != value(k * period + i)) first_difference = i;
        }
        // A repeat inside the quiet stretch shows only where the stretch ends.
        EXPECT_GE(first_difference, 1000);
        EXPECT_LE(first_difference, 1100);
        return;
    }
    FAIL() << "no frame was repeated";
}

TEST(Playout, FramesBeyondTheRingOrBehindTheReadPositionAreNotKept)
{
    playout p(rate, 2, 8192);
    const uint32_t capacity = p.capacity();
    ASSERT_GE(capacity, 8192u);
    p.set_mapping(mapping_at(1000, second));
    std::vector<int16_t> out(2 * 352);
    EXPECT_EQ(p.pull(second, out.data(), 352), 0); // the read position is frame 1000
    write_packets(p, 1352 + capacity, 1);          // a ring's length ahead of the read position
    write_packets(p, 1000 - 352, 1);               // behind the read position
    write_packets(p, 1352, 1);                     // next: kept
    EXPECT_EQ(p.pull(second + std::llround(352 * ns_per_frame), out.data(), 352), 352);
    EXPECT_EQ(label_of(out, 0), 1352u);
    EXPECT_EQ(p.pull(second + std::llround((352 + capacity) * ns_per_frame), out.data(), 352), 0);
    EXPECT_EQ(p.pull(second - std::llround(352 * ns_per_frame), out.data(), 352), 0);
}

// A day of stream time is more frames than an int holds: the frames due then are still found
// (the position counts modulo 2^32, as RTP time does).
TEST(Playout, FramesADayAlongTheTimelineAreFound)
{
    playout p(rate, 2, 88200);
    p.set_mapping(mapping_at(1000, second));
    const int64_t day = 86400;
    const uint32_t due_then = static_cast<uint32_t>(1000 + day * rate);
    write_packets(p, due_then, 2);
    std::vector<int16_t> out(2 * 352);
    EXPECT_EQ(p.pull(second + day * second, out.data(), 352), 352);
    EXPECT_EQ(label_of(out, 0), due_then);
}

TEST(Playout, RestartDropsTheFramesAndTheTimeline)
{
    playout p(rate, 2, 88200);
    write_packets(p, 1000, 4);
    p.set_mapping(mapping_at(1000, second));
    std::vector<int16_t> out(2 * 352);
    EXPECT_EQ(p.pull(second, out.data(), 352), 352);
    p.restart();
    EXPECT_EQ(p.pull(second + std::llround(352 * ns_per_frame), out.data(), 352), 0);
    p.set_mapping(mapping_at(1000, second));
    EXPECT_EQ(p.pull(second + std::llround(352 * ns_per_frame), out.data(), 352), 0);
    write_packets(p, 2000, 1);
    p.set_mapping(mapping_at(2000, 3 * second));
    EXPECT_EQ(p.pull(3 * second, out.data(), 352), 352);
    EXPECT_EQ(label_of(out, 0), 2000u);
}

TEST(Playout, AJumpInTheTimelineMovesTheReadPosition)
{
    playout p(rate, 2, 88200);
    write_packets(p, 0, 100);
    p.set_mapping(mapping_at(0, second));
    std::vector<int16_t> out(2 * 352);
    p.pull(second, out.data(), 352);
    // The timeline now says frame 0 was due 0.5 s earlier: frame 22050 + 352 is due next.
    p.set_mapping(mapping_at(0, second - second / 2));
    p.pull(second + std::llround(352 * ns_per_frame), out.data(), 352);
    EXPECT_EQ(label_of(out, 0), 22050u + 352u);
    EXPECT_EQ(p.stats().resyncs, 1u);
}

// The timeline steps back against the drift (a sender 100 ppm fast, whose frames the playout
// leaves out): a step the drift makes up within playout::drift_horizon_s is left to it, a larger
// one is corrected back to that; no frame is repeated otherwise, and the read position ends up
// within a frame of the due one.
struct step_case {
    const char *name;
    double step_frames;
    bool coarse = false; // a timeline known to milliseconds only (no timing replies)
};

class PlayoutStep : public ::testing::TestWithParam<step_case>
{
};

TEST_P(PlayoutStep, AgainstTheDriftIsLeftToTheDriftWithinItsHorizon)
{
    const step_case &c = GetParam();
    const double ppm = 100;
    playout p(rate, 2, 4 * rate);
    const uint32_t first = 100;
    auto mapping = mapping_at(first, second, ppm);
    mapping.coarse = c.coarse;
    p.set_mapping(mapping);
    const int block = 441;
    std::vector<int16_t> out(2 * static_cast<size_t>(block));
    uint32_t written = first;
    for (int64_t pulled = 0; pulled < int64_t{40} * rate; pulled += block) {
        while (static_cast<int32_t>(written - first) < pulled + 2 * rate) {
            auto pcm = labelled(written, 352);
            p.write(written, pcm.data(), pcm.size() * sizeof(int16_t));
            written += 352;
        }
        if (pulled == 10 * rate) {
            // Every frame is now due `step_frames` later than before.
            mapping.due_ns += std::llround(c.step_frames * mapping.ns_per_frame);
            p.set_mapping(mapping);
        }
        const int64_t t = second + std::llround(static_cast<double>(pulled) * ns_per_frame);
        ASSERT_EQ(p.pull(t, out.data(), block), block);
        if (pulled > 30 * rate) {
            EXPECT_NEAR(static_cast<double>(label_of(out, 0) - first), mapping.position(t), 1.0);
        }
    }
    // What the drift makes up within the horizon: 100 ppm of 44100 frames a second for 2 s (10 s
    // for a coarse timeline).
    const double horizon_frames =
        ppm * 1e-6 * rate * (c.coarse ? playout::coarse_drift_horizon_s : playout::drift_horizon_s);
    const double repeated = std::max(0.0, c.step_frames - horizon_frames);
    if (repeated == 0) {
        EXPECT_EQ(p.stats().inserted, 0u);
    } else {
        // The drift goes on making up while the frames are repeated, one a pull.
        EXPECT_NEAR(static_cast<double>(p.stats().inserted), repeated, 3.0);
    }
    EXPECT_EQ(p.stats().resyncs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayoutStep,
                         ::testing::Values(step_case{"WithinTheHorizon", 5},
                                           step_case{"BeyondTheHorizon", 20},
                                           step_case{"FarBeyondTheHorizon", 60},
                                           step_case{"CoarseWithinTheHorizon", 30, true},
                                           step_case{"CoarseBeyondTheHorizon", 80, true}),
                         [](const auto &test) { return std::string(test.param.name); });

// Over silence (nothing written there yet) the read position follows the timeline unheard: no
// frame is counted as repeated or left out, and the first audio is the frame due.
TEST(Playout, FollowsTheTimelineUnheardOverSilence)
{
    playout p(rate, 2, 4 * rate);
    auto mapping = mapping_at(100'000, second);
    p.set_mapping(mapping);
    std::vector<int16_t> out(2 * 441);
    int64_t t = second - second / 10; // 0.1 s before the first frame is due
    for (int k = 0; k < 40; k++, t += std::llround(441 * ns_per_frame)) {
        if (k < 30 && k % 4 == 0) {
            mapping.due_ns += std::llround(30 * ns_per_frame); // the estimate moves 30 frames
            p.set_mapping(mapping);
        }
        if (k == 30) write_packets(p, 99'000, 40);
        const int audio = p.pull(t, out.data(), 441);
        if (k < 30) {
            ASSERT_EQ(audio, 0) << k;
        } else {
            ASSERT_EQ(audio, 441) << k;
            EXPECT_NEAR(static_cast<double>(label_of(out, 0) - 100'000u), mapping.position(t), 1.0) << k;
        }
    }
    EXPECT_EQ(p.stats().inserted + p.stats().dropped, 0u);
    EXPECT_EQ(p.stats().resyncs, 0u);
}

// The receive thread writes while the audio thread pulls: every frame pulled is the one due or
// silence, and nothing is torn.
TEST(PlayoutThreaded, AWriterAndAReaderShareTheRing)
{
    playout p(rate, 2, 4 * rate);
    p.set_mapping(mapping_at(0, second));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t rtp = 0; rtp < 20 * rate; rtp += 352) {
            auto pcm = labelled(rtp, 352);
            p.write(rtp, pcm.data(), pcm.size() * sizeof(int16_t));
            if (rtp % 35200 == 0) p.set_mapping(mapping_at(0, second));
        }
        done = true;
    });
    std::vector<int16_t> out(2 * 441);
    uint64_t wrong = 0, audio = 0;
    for (int64_t pulled = 0; pulled < int64_t{20} * rate - 441; pulled += 441) {
        const int64_t t = second + std::llround(static_cast<double>(pulled) * ns_per_frame);
        audio += static_cast<uint64_t>(p.pull(t, out.data(), 441));
        for (int i = 0; i < 441; i++) {
            if (!silent(out, i) && label_of(out, i) != static_cast<uint32_t>(pulled + i)) wrong++;
        }
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(audio + p.stats().silent_frames, p.stats().audio_frames + p.stats().silent_frames);
    EXPECT_TRUE(done);
}

} // namespace
