// SPDX-License-Identifier: MIT
// The receiver program's timed playout: the clock a sound card is fed by, and the playout events.
#include "clocked_output.h"
#include "host.h"
#include "status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace
{

using namespace raop_receiver;

// A sound card consuming 44100 frames a second of its own clock, `ppm` away from CLOCK_MONOTONIC,
// with a buffer of `buffer` frames; the writer blocks until a period fits.
struct SimulatedCard {
    double ppm;
    int64_t buffer = 4410;
    int64_t period = 882;
    int64_t start_ns = 1'000'000'000;
    int64_t written = 0;

    double frames_per_ns() const { return 44100e-9 * (1 + ppm * 1e-6); }
    // When frame `k` leaves the card.
    int64_t leaves_ns(int64_t k) const
    {
        return start_ns + std::llround(static_cast<double>(k) / frames_per_ns());
    }
    // Frames still queued at `now_ns`.
    int64_t delay(int64_t now_ns) const
    {
        const auto consumed = static_cast<int64_t>(static_cast<double>(now_ns - start_ns) * frames_per_ns());
        return std::max<int64_t>(0, written - std::max<int64_t>(0, consumed));
    }
    // The time at which the next period fits.
    int64_t next_write_ns() const
    {
        return written < buffer ? start_ns : leaves_ns(written - buffer + period);
    }
};

struct ClockCase {
    const char *name;
    double ppm;
    int64_t noise_ns;   // uniform jitter of each delay report, +-
    int64_t max_off_ns; // bound on |clock - when the frame really leaves| once settled
};

class OutputClockFollows : public testing::TestWithParam<ClockCase>
{
};

TEST_P(OutputClockFollows, TheCardWithinTheBound)
{
    const ClockCase &c = GetParam();
    SimulatedCard card{c.ppm};
    OutputClock clock(44100);
    std::mt19937 random(3);
    std::uniform_int_distribution<int64_t> noise(-c.noise_ns, c.noise_ns);
    int64_t worst = 0, worst_reported = 0;
    const int64_t steps = 10 * 60 * 50; // ten minutes of 20 ms periods
    for (int64_t step = 0; step < steps; step++) {
        // The delay is read at `now`, the time taken a little before or after it.
        const int64_t now = card.next_write_ns();
        const int64_t reported = clock.measure(now + noise(random), card.delay(now));
        const int64_t off = clock.next_ns() - card.leaves_ns(card.written);
        if (step > 500) { // after ten seconds
            worst = std::max<int64_t>(worst, std::llabs(off));
            worst_reported = std::max<int64_t>(worst_reported, std::llabs(reported));
        }
        card.written += card.period;
        clock.advance(card.period);
    }
    EXPECT_LE(worst, c.max_off_ns) << c.name;
    // What the clock reports as its error is at most the report's jitter plus the clock's own.
    EXPECT_LE(worst_reported, c.noise_ns + c.max_off_ns) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cards, OutputClockFollows,
    testing::Values(ClockCase{"Exact", 0, 0, 25'000}, ClockCase{"Slow50ppm", -50, 0, 50'000},
                    ClockCase{"Fast100ppm", 100, 0, 50'000}, ClockCase{"JitteryReports", 0, 500'000, 250'000},
                    ClockCase{"SlowAndJittery", -50, 500'000, 250'000}),
    [](const testing::TestParamInfo<ClockCase> &param_info) { return param_info.param.name; });

TEST(OutputClock, AJumpOfTheDeviceSetsTheClockAnew)
{
    OutputClock clock(44100);
    EXPECT_FALSE(clock.anchored());
    EXPECT_EQ(clock.measure(5'000'000'000, 4410), 0);
    EXPECT_TRUE(clock.anchored());
    EXPECT_EQ(clock.next_ns(), 5'100'000'000);
    clock.advance(441);
    EXPECT_EQ(clock.next_ns(), 5'110'000'000);
    // 1 ms late: nudged a little, the rest reported.
    const int64_t reported = clock.measure(5'011'000'000, 4410);
    EXPECT_GT(reported, 0);
    EXPECT_LT(reported, 1'000'000);
    EXPECT_GT(clock.next_ns(), 5'110'000'000);
    EXPECT_EQ(clock.measure(5'011'000'000, 4410) < reported, true);
    // 50 ms off after an underrun: set from the measure.
    EXPECT_EQ(clock.measure(5'200'000'000, 0), 0);
    EXPECT_EQ(clock.next_ns(), 5'200'000'000);
    clock.reset();
    EXPECT_FALSE(clock.anchored());
}

TEST(PlayoutEvent, NamesEveryFieldAndTheSyncErrorOnlyForClockedOutputs)
{
    PlayoutReport report;
    report.rtp = 4294967295u;
    report.due_ns = 1234567890123;
    report.timing.offset_ns = -1000000000000;
    report.timing.rate_ppm = 99.5;
    report.timing.best_round_trip_ns = 81000;
    report.timing.sender_latency = 88200;
    report.timing.clock_source = 2;
    const std::string push = playout_fields(report);
    EXPECT_EQ(
        push,
        "\"event\":\"playout\",\"rtp\":4294967295,\"due_ns\":1234567890123,\"offset_ns\":-1000000000000,"
        "\"rate_ppm\":99.500,\"best_round_trip_ns\":81000,\"sender_latency\":88200,"
        "\"clock_source\":\"timing\"");
    report.clocked = true;
    report.sync_error_us = -42;
    EXPECT_EQ(playout_fields(report), push + ",\"sync_error_us\":-42");
}

TEST(PlayoutStatus, ShowsTheLatencyOnceKnownAndTheSyncErrorOfClockedOutputs)
{
    struct Case {
        const char *name;
        int sender_latency;
        bool has_sync_error;
        int64_t sync_error_us;
        const char *tail; // what follows the time played
    };
    const Case cases[] = {
        {"nothing known", -1, false, 0, "  -> out.wav"},
        {"latency", 88200, false, 0, "  latency 2.00 s  -> out.wav"},
        {"latency and a late output", 66150, true, 120, "  latency 1.50 s  sync +120 us  -> out.wav"},
        {"an early output", 88200, true, -7, "  latency 2.00 s  sync -7 us  -> out.wav"},
    };
    for (const Case &c : cases) {
        StatusFields f;
        f.number = 1;
        f.remote = "127.0.0.1";
        f.state = StreamState::streaming;
        f.frames = 44100;
        f.samplerate = 44100;
        f.sink_name = "out.wav";
        f.sender_latency = c.sender_latency;
        f.has_sync_error = c.has_sync_error;
        f.sync_error_us = c.sync_error_us;
        EXPECT_EQ(status_line(f), "[1] 127.0.0.1  streaming  0:00:01" + std::string(c.tail)) << c.name;
    }
}

} // namespace
