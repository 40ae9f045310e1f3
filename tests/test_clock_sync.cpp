// SPDX-License-Identifier: MIT
// clock_sync: the timeline from sync packets, the sender's clock from timing replies or sync
// arrivals, request bytes and reply matching, restarts. Time is simulated.
#include "clock_sync.h"

#include "support/timing_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace
{

using namespace clock_sync_wire;

constexpr uint32_t rate = 44100;
constexpr int64_t second = 1'000'000'000;

using timing_wire::get64;
using timing_wire::put64;

// A sender whose clock reads offset + M * (1 + ppm / 1e6) at monotonic time M.
struct sim_sender {
    double offset_s = 1000.0;
    double ppm = 0.0;

    int64_t clock(int64_t mono) const
    {
        return static_cast<int64_t>(
            std::llround(offset_s * 1e9 + static_cast<double>(mono) * (1 + ppm * 1e-6)));
    }
    int64_t mono(int64_t sender) const
    {
        return static_cast<int64_t>(
            std::llround((static_cast<double>(sender) - offset_s * 1e9) / (1 + ppm * 1e-6)));
    }
    // The reply to `request` (received d1 after t1, answered 50 us later).
    std::array<unsigned char, 32> reply(const std::array<unsigned char, 32> &request, int64_t t1,
                                        int64_t d1) const
    {
        const int64_t t2 = clock(t1 + d1);
        return timing_wire::reply(request.data(), ns_to_ntp(t2), ns_to_ntp(t2 + 50'000));
    }
    int64_t reply_sent(int64_t t1, int64_t d1) const { return mono(clock(t1 + d1) + 50'000); }
    // A sync packet whose frame rtp_now is heard at sender time `at`.
    std::array<unsigned char, 20> sync(uint32_t rtp_now, int64_t at, uint32_t latency, bool extension) const
    {
        return timing_wire::sync(rtp_now, ns_to_ntp(at), rtp_now + latency, extension);
    }
};

// Runs `seconds` of a stream: a sync each second (frame rtp0 + k*rate due at sender time start +
// k s), timing requests as the clock asks, replies when `replies`, delays uniform in [0, delay]
// (a request's way to the sender in [0, request_delay] when that is set, for legs of their own).
// With `reorder`, replies are handled as they arrive, one overtaking another when its legs were
// faster; else each as soon as it is sent. The due times are checked from `measured_from` after
// the start (half the run when negative).
struct run_result {
    double max_error_us = 0; // |due_ns - truth| over the part of the run measured
    clock_sync_stats stats;
    int64_t end = 0;
    int late_requests = 0; // requests sent in the last half of the run
};

run_result run(clock_sync &clock, const sim_sender &sender, uint32_t rtp0, int seconds, bool replies,
               double delay_ms, unsigned seed = 1, int64_t start = 5 * second, bool reorder = false,
               double request_delay_ms = -1, int64_t measured_from = -1)
{
    std::vector<std::pair<int64_t, std::array<unsigned char, 32>>> in_flight; // by arrival
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> delay(0, delay_ms * 1e6);
    std::uniform_real_distribution<double> request_delay(
        0, (request_delay_ms < 0 ? delay_ms : request_delay_ms) * 1e6);
    if (measured_from < 0) measured_from = seconds * second / 2;
    const int64_t sender_start = sender.clock(start);
    run_result result;
    std::array<unsigned char, 32> request{};
    for (int64_t now = start; now < start + seconds * second; now += 10'000'000) {
        const int64_t since = now - start;
        std::sort(in_flight.begin(), in_flight.end());
        while (!in_flight.empty() && in_flight.front().first <= now) {
            EXPECT_TRUE(clock.on_timing_packet(in_flight.front().second.data(), 32, in_flight.front().first));
            in_flight.erase(in_flight.begin());
        }
        if (since % second == 0) {
            const int64_t k = since / second;
            const int64_t sent = sender.mono(sender_start + k * second);
            auto s =
                sender.sync(rtp0 + static_cast<uint32_t>(k * rate), sender_start + k * second, 88200, k == 0);
            clock.on_sync_packet(s.data(), s.size(), sent + static_cast<int64_t>(delay(rng)));
        }
        if (now >= clock.next_request_ns()) {
            clock.timing_request(now, request);
            if (since > seconds * second / 2) result.late_requests++;
            if (replies) {
                const auto d1 = static_cast<int64_t>(request_delay(rng));
                auto r = sender.reply(request, now, d1);
                const int64_t arrival = sender.reply_sent(now, d1) + static_cast<int64_t>(delay(rng));
                if (reorder) {
                    in_flight.emplace_back(arrival, r);
                } else {
                    EXPECT_TRUE(clock.on_timing_packet(r.data(), r.size(), arrival));
                }
            }
        }
        if (since >= measured_from) {
            // Frame F is due when the sender's clock reads sender_start + (F - rtp0) / rate.
            const uint32_t frame = rtp0 + static_cast<uint32_t>(since * rate / second) + 88200;
            auto due = clock.due_ns(frame);
            EXPECT_TRUE(due.has_value());
            if (!due) break;
            const auto frames = static_cast<int64_t>(static_cast<uint32_t>(frame - rtp0));
            const int64_t truth = sender.mono(sender_start + frames * second / rate);
            result.max_error_us =
                std::max(result.max_error_us, std::fabs(static_cast<double>(*due - truth)) / 1e3);
        }
    }
    result.stats = clock.stats(start + seconds * second);
    result.end = start + seconds * second;
    return result;
}

TEST(ClockSyncWire, NtpTimeRoundTripsToTheNanosecond)
{
    for (int64_t ns :
         {int64_t{0}, int64_t{1}, int64_t{999'999'999}, 1000 * second + 123'456'789, 4'000'000'000 * second})
        EXPECT_NEAR(static_cast<double>(ntp_to_ns(ns_to_ntp(ns))), static_cast<double>(ns), 1.0) << ns;
    EXPECT_EQ(ns_to_ntp(3 * second + 500'000'000), (uint64_t{3} << 32) | 0x80000000u);
}

TEST(ClockSyncRequests, AreThirtyTwoBytesWithTheTransmitTimeSet)
{
    clock_sync clock(rate);
    std::array<unsigned char, 32> request{};
    const int64_t now = 77 * second + 250'000'000;
    clock.timing_request(now, request);
    EXPECT_EQ(request[0], 0x80);
    EXPECT_EQ(request[1], 0xd2);
    EXPECT_EQ(request[2], 0x00);
    EXPECT_EQ(request[3], 0x07);
    for (int i = 4; i < 24; i++)
        EXPECT_EQ(request[static_cast<size_t>(i)], 0) << i;
    EXPECT_EQ(get64(request.data() + 24), ns_to_ntp(now));
}

TEST(ClockSyncRequests, FollowTheScheduleFromTheStartAndAgainAfterARestart)
{
    clock_sync clock(rate);
    std::array<unsigned char, 32> request{};
    EXPECT_EQ(clock.next_request_ns(), 0);
    int64_t now = second;
    auto gap_of_next = [&] {
        clock.timing_request(now, request);
        const int64_t gap = clock.next_request_ns() - now;
        now = clock.next_request_ns();
        return gap;
    };
    for (int i = 0; i < clock_sync::request_burst; i++)
        ASSERT_EQ(gap_of_next(), clock_sync::request_floor[0].interval_ns) << i;
    // No reply came: the slow pace.
    EXPECT_EQ(gap_of_next(), clock_sync::request_slow_interval_ns);
    EXPECT_EQ(gap_of_next(), clock_sync::request_slow_interval_ns);
    clock.restart();
    EXPECT_EQ(clock.next_request_ns(), 0);
    EXPECT_EQ(gap_of_next(), clock_sync::request_floor[0].interval_ns);
}

// A burst of replies over a quiet network pins the offset down at once, but not yet the rate:
// the offsets the lines allowed reach a slow interval ahead are far apart. The requests keep
// coming until the rate is known too, and then slow down.
TEST(ClockSyncRequests, KeepComingWhileTheRateIsOpenThoughTheOffsetIsKnown)
{
    sim_sender sender;
    sender.ppm = 100;
    clock_sync clock(rate);
    std::array<unsigned char, 32> request{};
    int64_t now = 5 * second;
    constexpr int64_t leg = 10'000; // each way
    auto ask = [&] {
        clock.timing_request(now, request);
        const auto reply = sender.reply(request, now, leg);
        EXPECT_TRUE(clock.on_timing_packet(reply.data(), reply.size(), sender.reply_sent(now, leg) + leg));
        const int64_t gap = clock.next_request_ns() - now;
        now = clock.next_request_ns();
        return gap;
    };
    for (int i = 0; i < clock_sync::request_burst; i++)
        ask();
    EXPECT_LT(clock.stats(now).best_round_trip_ns, 3 * leg);
    EXPECT_LE(ask(), clock_sync::request_slow_interval_ns / 10);
    int64_t gap = 0;
    while (now < 65 * second && gap < clock_sync::request_slow_interval_ns)
        gap = ask();
    EXPECT_EQ(gap, clock_sync::request_slow_interval_ns);
    EXPECT_NEAR(clock.stats(now).rate_ppm, 100, 0.5);
}

// On a network that delays nothing the bounds leave next to no doubt: the offsets they allow lie
// a nanosecond or less apart, or on one line. The requests slow to the slow pace all the same,
// however small that spread is, and never go beyond it or below the floor.
struct exact_case {
    const char *name;
    double ppm;
    int64_t request_leg, reply_leg; // ns
};

class ClockSyncExactPace : public ::testing::TestWithParam<exact_case>
{
};

TEST_P(ClockSyncExactPace, SlowsToTheSlowPace)
{
    const exact_case &c = GetParam();
    sim_sender sender;
    sender.ppm = c.ppm;
    clock_sync clock(rate);
    std::array<unsigned char, 32> request{};
    const int64_t start = 5 * second;
    int64_t now = start;
    std::vector<int64_t> gaps;
    while (now < start + 60 * second) {
        clock.timing_request(now, request);
        const auto reply = sender.reply(request, now, c.request_leg);
        ASSERT_TRUE(clock.on_timing_packet(reply.data(), reply.size(),
                                           sender.reply_sent(now, c.request_leg) + c.reply_leg));
        const int64_t gap = clock.next_request_ns() - now;
        ASSERT_GE(gap, clock_sync::request_floor[0].interval_ns);
        ASSERT_LE(gap, clock_sync::request_slow_interval_ns);
        gaps.push_back(gap);
        now = clock.next_request_ns();
    }
    ASSERT_GE(gaps.size(), size_t{clock_sync::request_burst + 10});
    for (size_t i = gaps.size() - 10; i < gaps.size(); i++)
        EXPECT_EQ(gaps[i], clock_sync::request_slow_interval_ns) << i;
    EXPECT_NEAR(clock.stats(now).rate_ppm, c.ppm, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockSyncExactPace,
                         ::testing::Values(exact_case{"NoDelay", 0, 0, 0},              // apart by 1e-12 ns
                                           exact_case{"OneNanosecondOneWay", 0, 1, 0},  // by about 1 ns
                                           exact_case{"NoDelayFastSender", 100, 0, 0}), // none
                         [](const auto &test) { return std::string(test.param.name); });

// Replies that match no outstanding request change nothing.
struct unmatched_case {
    const char *name;
    void (*mutate)(std::array<unsigned char, 32> &reply);
    bool answer_twice;
};

class ClockSyncUnmatched : public ::testing::TestWithParam<unmatched_case>
{
};

TEST_P(ClockSyncUnmatched, RepliesAreIgnored)
{
    const sim_sender sender;
    clock_sync clock(rate);
    std::array<unsigned char, 32> request{};
    const int64_t t1 = 10 * second;
    clock.timing_request(t1, request);
    auto reply = sender.reply(request, t1, 1'000'000);
    const int64_t t4 = sender.reply_sent(t1, 1'000'000) + 1'000'000;
    if (GetParam().answer_twice) {
        ASSERT_TRUE(clock.on_timing_packet(reply.data(), reply.size(), t4));
    }
    GetParam().mutate(reply);
    EXPECT_FALSE(clock.on_timing_packet(reply.data(), reply.size(), t4 + 1000));
    EXPECT_EQ(clock.stats(t4).replies, GetParam().answer_twice ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockSyncUnmatched,
    ::testing::Values(
        unmatched_case{"UnsolicitedOrigin",
                       [](std::array<unsigned char, 32> &r) { put64(r.data() + 8, 12345); }, false},
        unmatched_case{"ZeroOrigin", [](std::array<unsigned char, 32> &r) { put64(r.data() + 8, 0); }, false},
        unmatched_case{"SecondAnswerToOneRequest", [](std::array<unsigned char, 32> &) {}, true},
        unmatched_case{"NotAReply", [](std::array<unsigned char, 32> &r) { r[1] = 0xd2; }, false},
        unmatched_case{"SenderTimesMissing",
                       [](std::array<unsigned char, 32> &r) { put64(r.data() + 16, 0); }, false}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(ClockSyncReplies, ShorterThanThirtyTwoBytesAreIgnored)
{
    const sim_sender sender;
    clock_sync clock(rate);
    std::array<unsigned char, 32> request{};
    clock.timing_request(second, request);
    auto reply = sender.reply(request, second, 1000);
    EXPECT_FALSE(clock.on_timing_packet(reply.data(), 31, 2 * second));
    EXPECT_TRUE(clock.on_timing_packet(reply.data(), 32, sender.reply_sent(second, 1000) + 1000));
}

// The timeline: the due time of a frame, across the RTP wrap, and the jumps.
TEST(ClockSyncTimeline, DueTimesCountFramesAcrossTheRtpWrap)
{
    const sim_sender sender;
    clock_sync clock(rate);
    const int64_t arrival = 20 * second;
    const uint32_t rtp_now = 0xffffff00u;
    auto s = sender.sync(rtp_now, sender.clock(arrival), 88200, true);
    EXPECT_EQ(clock.on_sync_packet(s.data(), s.size(), arrival), clock_sync::jump::first);
    auto before = clock.due_ns(rtp_now);
    auto after = clock.due_ns(rtp_now + 44100u); // past the wrap
    auto earlier = clock.due_ns(rtp_now - 44100u);
    ASSERT_TRUE(before && after && earlier);
    EXPECT_EQ(*after - *before, second);
    EXPECT_EQ(*before - *earlier, second);
    EXPECT_EQ(clock.latency_frames(), 88200u);
}

TEST(ClockSyncTimeline, RestartForgetsItUntilTheNextSyncAndSyncsTellTheirJumps)
{
    const sim_sender sender;
    clock_sync clock(rate);
    int64_t now = 20 * second;
    auto sync_at = [&](uint32_t rtp, bool extension) {
        auto s = sender.sync(rtp, sender.clock(now), 88200, extension);
        return clock.on_sync_packet(s.data(), s.size(), now);
    };
    EXPECT_FALSE(clock.due_ns(1000).has_value());
    EXPECT_EQ(sync_at(1000, true), clock_sync::jump::first);
    now += second;
    EXPECT_EQ(sync_at(1000 + rate, false), clock_sync::jump::none);
    now += second;
    EXPECT_EQ(sync_at(1000 + 2 * rate, true), clock_sync::jump::extension);
    now += second;
    EXPECT_EQ(sync_at(500'000, false), clock_sync::jump::moved); // the timeline moved by seconds
    clock.restart();
    EXPECT_FALSE(clock.due_ns(500'000).has_value());
    EXPECT_EQ(clock.latency_frames(), 0u);
    now += second;
    EXPECT_EQ(sync_at(9000, false), clock_sync::jump::first);
    EXPECT_TRUE(clock.due_ns(9000).has_value());
}

// A sender whose timeline slips (PipeWire's and PulseAudio's do by milliseconds on a busy
// machine) means each sync from its own frame on: a frame before the last sync keeps the time the
// sync before gave it, whether its packet is read before that sync or after.
TEST(ClockSyncTimeline, AFrameKeepsTheTimeOfTheLastSyncAtOrBeforeIt)
{
    const sim_sender sender;
    clock_sync clock(rate);
    const int64_t start = 20 * second;
    auto sync_at = [&](uint32_t rtp, int64_t heard, bool extension) {
        auto s = sender.sync(rtp, sender.clock(heard), 88200, extension);
        return clock.on_sync_packet(s.data(), s.size(), heard);
    };
    ASSERT_EQ(sync_at(1000, start, true), clock_sync::jump::first);
    ASSERT_EQ(sync_at(1000 + rate, start + second, false), clock_sync::jump::none);
    constexpr int64_t slip = 6'300'000;
    ASSERT_EQ(sync_at(1000 + 2 * rate, start + 2 * second + slip, false), clock_sync::jump::moved);
    // No replies: the clock comes from the syncs' arrivals, here the times they name.
    auto mono = [&](uint32_t frame) {
        auto due = clock.due_ns(frame);
        EXPECT_TRUE(due.has_value()) << frame;
        return due.value_or(0);
    };
    struct {
        uint32_t frame;
        int64_t heard;
    } cases[] = {
        {1000 + rate, start + second},                                     // the sync before's own frame
        {1000 + 2 * rate - 704, start + 2 * second - 704 * second / rate}, // before the last sync
        {1000 + 2 * rate, start + 2 * second + slip},                      // the last sync's own frame
        {1000 + 2 * rate + 352, start + 2 * second + slip + 352 * second / rate},
    };
    for (const auto &c : cases) // to the nanosecond, but for rounding
        EXPECT_NEAR(static_cast<double>(mono(c.frame)), static_cast<double>(c.heard), 2) << c.frame;
    // A new timeline has no sync before it.
    ASSERT_EQ(sync_at(1000 + 3 * rate, start + 10 * second, true), clock_sync::jump::extension);
    EXPECT_NEAR(static_cast<double>(mono(1000 + 3 * rate - 44100)), static_cast<double>(start + 9 * second),
                2);
}

TEST(ClockSyncTimeline, ShortOrOtherControlPacketsAreIgnored)
{
    const sim_sender sender;
    clock_sync clock(rate);
    auto s = sender.sync(1000, sender.clock(second), 88200, true);
    EXPECT_EQ(clock.on_sync_packet(s.data(), 19, second), clock_sync::jump::none);
    s[1] = 0xd6;
    EXPECT_EQ(clock.on_sync_packet(s.data(), s.size(), second), clock_sync::jump::none);
    EXPECT_FALSE(clock.stats(second).synced);
}

// The sender's clock: offset and rate with replies, a fallback to sync arrivals without.
struct clock_case {
    const char *name;
    double ppm;
    bool replies;
    double delay_ms;
    double max_error_us; // of the due times in the second half of the run
    double rate_tolerance_ppm;
    int seconds = 120;
    bool reorder = false;
    double request_delay_ms = -1; // the requests' own leg, when it differs
};

class ClockSyncEstimate : public ::testing::TestWithParam<clock_case>
{
};

TEST_P(ClockSyncEstimate, FollowsTheSendersOffsetAndRate)
{
    const clock_case &c = GetParam();
    sim_sender sender;
    sender.ppm = c.ppm;
    clock_sync clock(rate);
    const run_result r = run(clock, sender, 0xfff00000u, c.seconds, c.replies, c.delay_ms, 1, 5 * second,
                             c.reorder, c.request_delay_ms);
    EXPECT_LE(r.max_error_us, c.max_error_us);
    EXPECT_NEAR(r.stats.rate_ppm, c.ppm, c.rate_tolerance_ppm);
    EXPECT_EQ(r.stats.from_replies, c.replies);
    EXPECT_TRUE(r.stats.synced);
    EXPECT_FALSE(r.stats.rate_beyond_range);
    if (c.replies) {
        EXPECT_GE(r.stats.best_round_trip_ns, 0);
        const double truth = static_cast<double>(sender.clock(r.end) - r.end);
        EXPECT_NEAR(static_cast<double>(r.stats.offset_ns), truth, c.max_error_us * 1e3);
    } else {
        EXPECT_EQ(r.stats.best_round_trip_ns, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockSyncEstimate,
    ::testing::Values(clock_case{"FastSenderExactNetwork", 100, true, 0.0, 5, 0.5},
                      clock_case{"SlowSenderExactNetwork", -100, true, 0.0, 5, 0.5},
                      clock_case{"FastSenderJitter", 100, true, 20.0, 500, 10},
                      clock_case{"SlowSenderJitter", -100, true, 20.0, 500, 10},
                      clock_case{"NoRepliesFastSender", 100, false, 20.0, 5000, 30},
                      clock_case{"NoRepliesSlowSender", -100, false, 20.0, 5000, 30},
                      clock_case{"RepliesOvertakeEachOther", 100, true, 20.0, 500, 10, 120, true},
                      // One quiet leg pins the clock down, however loud the other.
                      clock_case{"QuietRequestsJitteredReplies", 100, true, 20.0, 25, 0.2, 120, false, 0.02},
                      clock_case{"JitteredRequestsQuietReplies", -100, true, 0.02, 25, 0.2, 120, false, 20.0},
                      // Old bounds leave the window; those left still hold.
                      clock_case{"LongerThanTheWindow", -100, true, 20.0, 500, 10, 700},
                      clock_case{"NoRepliesLongerThanTheWindow", 100, false, 20.0, 5000, 30, 700}),
    [](const auto &test) { return std::string(test.param.name); });

// Senders' clocks as far off as real hardware runs them (+-2000 ppm) are followed as closely as
// the common ones.
INSTANTIATE_TEST_SUITE_P(WideRates, ClockSyncEstimate,
                         ::testing::Values(clock_case{"Minus2000Ppm", -2000, true, 20.0, 500, 10},
                                           clock_case{"Minus1000Ppm", -1000, true, 20.0, 500, 10},
                                           clock_case{"Plus600Ppm", 600, true, 20.0, 500, 10},
                                           clock_case{"Plus1000Ppm", 1000, true, 20.0, 500, 10},
                                           clock_case{"Plus2000Ppm", 2000, true, 20.0, 500, 10},
                                           clock_case{"Plus2000PpmExactNetwork", 2000, true, 0.0, 5, 0.5},
                                           clock_case{"NoRepliesMinus1500Ppm", -1500, false, 20.0, 5000, 30},
                                           clock_case{"NoRepliesPlus1500Ppm", 1500, false, 20.0, 5000, 30}),
                         [](const auto &test) { return std::string(test.param.name); });

// A sender's clock beyond the rates followed is told, from the first half minute on (a minute
// without replies) and all along, also through the restarts of the estimate that its growing
// error brings; it is followed at the edge of the range. Senders within the range, those at its
// edge too, are never told.
struct range_case {
    const char *name;
    double ppm;
    bool replies;
    bool beyond;
};

class ClockSyncRange : public ::testing::TestWithParam<range_case>
{
};

TEST_P(ClockSyncRange, ASenderBeyondTheRatesFollowedIsTold)
{
    const range_case &c = GetParam();
    for (unsigned seed : {1u, 2u, 3u}) {
        sim_sender sender;
        sender.ppm = c.ppm;
        clock_sync clock(rate);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> delay(0, 20e6);
        std::array<unsigned char, 32> request{};
        const int64_t start = 5 * second, told_from = (c.replies ? 30 : 70) * second;
        int checks = 0, told = 0;
        for (int64_t now = start; now < start + 300 * second; now += 10'000'000) {
            const int64_t since = now - start;
            if (since % second == 0) {
                const auto k = static_cast<uint32_t>(since / second);
                const auto sync = sender.sync(1000 + k * rate, sender.clock(now), 88200, k == 0);
                clock.on_sync_packet(sync.data(), sync.size(), now + static_cast<int64_t>(delay(rng)));
                const bool beyond = clock.stats(now).rate_beyond_range;
                if (!c.beyond || since >= told_from) {
                    checks++;
                    told += beyond ? 1 : 0;
                }
            }
            if (c.replies && now >= clock.next_request_ns()) {
                clock.timing_request(now, request);
                const auto d1 = static_cast<int64_t>(delay(rng));
                const auto reply = sender.reply(request, now, d1);
                clock.on_timing_packet(reply.data(), reply.size(),
                                       sender.reply_sent(now, d1) + static_cast<int64_t>(delay(rng)));
            }
        }
        EXPECT_EQ(told, c.beyond ? checks : 0) << seed;
        // Followed at the edge of the rates searched (with some to spare).
        const double edge = clock_sync::max_rate * 1e6 * (c.replies ? 1.01 : 1.1);
        if (c.beyond) {
            EXPECT_NEAR(std::fabs(clock.stats(start + 300 * second).rate_ppm), edge, 0.001 * edge) << seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockSyncRange,
                         ::testing::Values(range_case{"Plus3000Ppm", 3000, true, true},
                                           range_case{"Minus3000Ppm", -3000, true, true},
                                           range_case{"Plus2100Ppm", 2100, true, true},
                                           range_case{"NoRepliesPlus3000Ppm", 3000, false, true},
                                           range_case{"NoRepliesMinus2400Ppm", -2400, false, true},
                                           range_case{"Plus2000Ppm", 2000, true, false},
                                           range_case{"Minus2000Ppm", -2000, true, false},
                                           range_case{"Plus100Ppm", 100, true, false},
                                           range_case{"NoRepliesPlus2000Ppm", 2000, false, false},
                                           range_case{"NoRepliesMinus1900Ppm", -1900, false, false},
                                           range_case{"NoRepliesMinus100Ppm", -100, false, false}),
                         [](const auto &test) { return std::string(test.param.name); });

// A sender that holds its replies back (or a link loud one way) leaves the other leg quiet: that
// leg alone sets the clock, from the first second on.
TEST(ClockSyncEstimate, OneQuietLegSetsTheClockWithinASecond)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        sim_sender sender;
        sender.ppm = 100;
        clock_sync clock(rate);
        const run_result r = run(clock, sender, 1000, 10, true, 20.0, seed, 5 * second, false, 0.02, second);
        EXPECT_LE(r.max_error_us, 300) << seed;
        EXPECT_NEAR(r.stats.rate_ppm, 100, 5) << seed;
    }
}

// The first replies, milliseconds apart, say little of the rate. On a busy machine the scheduler
// holds single replies back by milliseconds, which makes one leg look far louder than the other;
// the rate must still stay with what clocks commonly do, not go to the end of the range searched.
TEST(ClockSyncEstimate, RepliesHeldBackByTheSchedulerInTheFirstBurstLeaveTheRateNearZero)
{
    sim_sender sender; // 0 ppm
    for (unsigned seed = 1; seed <= 50; seed++) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0, 1);
        std::exponential_distribution<double> jitter(1.0 / 5000);
        clock_sync clock(rate);
        std::array<unsigned char, 32> request{};
        int64_t now = 5 * second;
        double worst_ppm = 0;
        for (int i = 0; i < 30; i++) {
            clock.timing_request(now, request);
            const auto d1 = static_cast<int64_t>(10'000 + jitter(rng));
            auto d2 = static_cast<int64_t>(10'000 + jitter(rng));
            if (u(rng) < 0.3) d2 += static_cast<int64_t>(1e6 + 4e6 * u(rng)); // held back
            const auto reply = sender.reply(request, now, d1);
            const int64_t arrival = sender.reply_sent(now, d1) + d2;
            ASSERT_TRUE(clock.on_timing_packet(reply.data(), reply.size(), arrival));
            if (i >= 2) worst_ppm = std::max(worst_ppm, std::fabs(clock.stats(arrival).rate_ppm));
            now = std::max(clock.next_request_ns(), arrival);
        }
        EXPECT_LT(worst_ppm, 400) << seed;
    }
}

TEST(ClockSyncEstimate, ASenderClockThatJumpsIsLearntAfresh)
{
    sim_sender sender;
    clock_sync clock(rate);
    run(clock, sender, 1000, 20, true, 1.0);
    sender.offset_s += 3600; // the sender's clock jumps by an hour
    clock.restart();
    const run_result r = run(clock, sender, 1000, 20, true, 1.0, 2, 40 * second);
    EXPECT_LE(r.max_error_us, 500);
}

// The requests follow the estimate's need: on a quiet network the clock is soon known and
// they slow to one each request_slow_interval_ns; with 20 ms of jitter they keep coming faster.
struct pace_case {
    const char *name;
    double delay_ms;
    bool slow; // the second half of the run at the slow pace
};

class ClockSyncPace : public ::testing::TestWithParam<pace_case>
{
};

TEST_P(ClockSyncPace, FollowsWhatTheEstimateNeeds)
{
    sim_sender sender;
    sender.ppm = 50;
    clock_sync clock(rate);
    const int seconds = 120;
    const run_result r = run(clock, sender, 1000, seconds, true, GetParam().delay_ms);
    const int slow_pace = static_cast<int>(seconds / 2 * second / clock_sync::request_slow_interval_ns);
    if (GetParam().slow) {
        EXPECT_NEAR(r.late_requests, slow_pace, 1);
    } else {
        EXPECT_GT(r.late_requests, 2 * slow_pace);
    }
    // Never more often than the floor allows by then.
    const int64_t shortest = std::end(clock_sync::request_floor)[-1].interval_ns;
    EXPECT_LE(r.late_requests, static_cast<int>(seconds / 2 * second / shortest) + 1);
    EXPECT_LE(r.max_error_us, 500);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockSyncPace,
                         ::testing::Values(pace_case{"QuietNetwork", 0.1, true},
                                           pace_case{"Jitter", 20.0, false}),
                         [](const auto &test) { return std::string(test.param.name); });

// The estimate depends on the replies, not on the order they came in: replies that overtake
// each other give the same due times as the same replies in order.
TEST(ClockSyncEstimate, RepliesInAnotherOrderGiveTheSameEstimate)
{
    sim_sender sender;
    sender.ppm = 80;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> delay(0, 20e6);
    clock_sync in_order(rate), overtaken(rate);
    std::array<unsigned char, 32> request{}, copy{}, held{};
    int64_t held_arrival = 0;
    const auto first_sync = sender.sync(1000, sender.clock(5 * second), 88200, true);
    in_order.on_sync_packet(first_sync.data(), first_sync.size(), 5 * second);
    overtaken.on_sync_packet(first_sync.data(), first_sync.size(), 5 * second);
    int i = 0;
    for (int64_t now = 5 * second; now < 65 * second; now += 100'000'000, i++) {
        in_order.timing_request(now, request);
        overtaken.timing_request(now, copy);
        ASSERT_EQ(request, copy);
        // The replies that overtake have the faster request legs: their bounds count.
        const auto d1 = static_cast<int64_t>(delay(rng) / (i % 2 ? 100 : 1));
        const auto reply = sender.reply(request, now, d1);
        const int64_t arrival = sender.reply_sent(now, d1) + static_cast<int64_t>(delay(rng));
        ASSERT_TRUE(in_order.on_timing_packet(reply.data(), reply.size(), arrival));
        // Every other reply is handled after the next one.
        if (i % 2 == 0) {
            held = reply;
            held_arrival = arrival;
        } else {
            ASSERT_TRUE(overtaken.on_timing_packet(reply.data(), reply.size(), arrival));
            ASSERT_TRUE(overtaken.on_timing_packet(held.data(), held.size(), held_arrival));
            auto a = in_order.due_ns(1000 + rate), b = overtaken.due_ns(1000 + rate);
            ASSERT_TRUE(a && b);
            ASSERT_NEAR(static_cast<double>(*a), static_cast<double>(*b), 2.0) << i;
        }
    }
    const auto sync = sender.sync(1000, sender.clock(70 * second), 88200, true);
    in_order.on_sync_packet(sync.data(), sync.size(), 70 * second);
    overtaken.on_sync_packet(sync.data(), sync.size(), 70 * second);
    for (uint32_t frame : {1000u, 1000u + 10 * rate}) {
        auto a = in_order.due_ns(frame), b = overtaken.due_ns(frame);
        ASSERT_TRUE(a && b);
        EXPECT_NEAR(static_cast<double>(*a), static_cast<double>(*b), 2.0) << frame;
    }
}

// A sender's clock whose rate changes (it warmed up): once the bounds from before the change have
// left the window, the estimate follows the new rate alone.
TEST(ClockSyncEstimate, ARateThatChangesIsFollowedOnceTheOldBoundsLeave)
{
    sim_sender sender;
    sender.ppm = 100;
    clock_sync clock(rate);
    run(clock, sender, 1000, 400, true, 1.0);
    const int64_t change = 5 * second + 400 * second;
    // The same clock reading at the change, 10 ppm slower from then on.
    sender.offset_s -= static_cast<double>(change) / 1e9 * (90 - 100) * 1e-6;
    sender.ppm = 90;
    clock.restart();
    const run_result r = run(clock, sender, 50'000, 800, true, 1.0, 2, change);
    EXPECT_NEAR(r.stats.rate_ppm, 90, 0.5);
    EXPECT_LE(r.max_error_us, 50);
}

} // namespace
