// SPDX-License-Identifier: MIT
// raop_stream opened again on the same session (a new SETUP after the last stream's receive thread
// ended): the new stream starts from nothing, whatever the last one left (its stand-in timeline,
// the host told of it, its RECORDs, its counts). Driven as the receive loop drives it, with
// simulated times.
#include "raop_stream.h"

#include "support/timing_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t rate = 44100;
constexpr int64_t second = 1'000'000'000;
constexpr int frames_per_packet = 352;
constexpr int min_latency = 11025; // the stand-in timeline: a packet is due this long after it came

struct timeline_event {
    int reason;
    uint32_t rtp;
    int64_t due_ns;
};

struct packet_heard {
    uint32_t rtp;
    int64_t due_ns;
};

struct host {
    int opened = 0;
    std::vector<timeline_event> timelines; // of the stream opened last
    std::vector<packet_heard> packets;     // of the stream opened last
};

raop_stream_config push_config(host &h)
{
    raop_stream_config config;
    config.callbacks.opaque = &h;
    config.callbacks.audio_open = [](void *, int, int, int) -> void * { return nullptr; };
    config.callbacks.audio_write = [](void *, void *, const void *, int) {};
    config.callbacks.audio_close = [](void *, void *) {};
    config.timed = true;
    config.timed_callbacks.size = sizeof config.timed_callbacks;
    config.timed_callbacks.delivery = RAOP_DELIVERY_PUSH;
    config.timed_callbacks.stream_open = [](void *opaque, const raop_stream_info_t *) -> void * {
        auto *recorder = static_cast<host *>(opaque);
        recorder->opened++;
        recorder->timelines.clear();
        recorder->packets.clear();
        return nullptr;
    };
    config.timed_callbacks.audio_timed = [](void *opaque, void *, const void *, int, uint32_t rtp,
                                            int64_t due) {
        static_cast<host *>(opaque)->packets.push_back({rtp, due});
    };
    config.timed_callbacks.timeline = [](void *opaque, void *, int reason, uint32_t rtp, int64_t due) {
        static_cast<host *>(opaque)->timelines.push_back({reason, rtp, due});
    };
    config.min_latency = min_latency;
    return config;
}

// `count` packets from `rtp`, one each packet's duration from `arrival`.
void stream_packets(raop_stream_t &stream, uint32_t rtp, int count, int64_t arrival)
{
    std::vector<int16_t> pcm(2 * frames_per_packet, 100);
    for (int k = 0; k < count; k++) {
        const uint32_t at = rtp + static_cast<uint32_t>(k * frames_per_packet);
        const int64_t now = arrival + k * frames_per_packet * second / rate;
        stream.on_audio_packet(at, now);
        stream.write(at, pcm.data(), static_cast<int>(pcm.size() * sizeof(int16_t)), now);
    }
}

struct reopen_case {
    const char *name;
    bool first_synced;          // the first stream's timeline came from a sync packet
    bool record_before_packets; // the second stream's RECORD came before its first packet
};

class StreamReopen : public ::testing::TestWithParam<reopen_case>
{
};

TEST_P(StreamReopen, StartsFromNothing)
{
    const reopen_case &c = GetParam();
    host h;
    raop_stream_t stream(push_config(h));

    // The first stream: RECORD, 100 packets from frame 5000 (and a sync), then its thread ends.
    const int64_t first_open = 10 * second;
    stream.open(16, 2, rate, frames_per_packet, 6001, 6002, first_open);
    stream.record();
    if (c.first_synced) {
        const auto sync = timing_wire::sync(5000, clock_sync_wire::ns_to_ntp(first_open + 1000 * second),
                                            5000 + 88200, true);
        stream.on_control(sync.data(), sync.size(), first_open);
    }
    stream_packets(stream, 5000, 100, first_open);
    stream.close();

    // The second stream, a minute later, from another RTP time and without a sync yet.
    const int64_t second_open = 70 * second;
    const uint32_t rtp = 0x80000000u;
    stream.open(16, 2, rate, frames_per_packet, 6001, 6002, second_open);
    ASSERT_EQ(h.opened, 2);
    const int64_t arrival = second_open + second / 10;
    if (c.record_before_packets) stream.record();
    stream_packets(stream, rtp, 1, arrival);
    if (!c.record_before_packets) stream.record();
    stream_packets(stream, rtp + frames_per_packet, 9, arrival + frames_per_packet * second / rate);

    // Its timeline: from its own first packet, told to the host as the stream's first.
    const int64_t due0 = arrival + int64_t{min_latency} * second / rate;
    ASSERT_EQ(h.timelines.size(), 1u);
    EXPECT_EQ(h.timelines[0].reason, RAOP_TIMELINE_START);
    EXPECT_EQ(h.timelines[0].rtp, rtp);
    EXPECT_EQ(h.timelines[0].due_ns, due0);
    ASSERT_EQ(h.packets.size(), 10u);
    for (const packet_heard &p : h.packets) {
        const auto frames = static_cast<int64_t>(p.rtp - rtp);
        EXPECT_NEAR(static_cast<double>(p.due_ns), static_cast<double>(due0 + frames * second / rate), 1.0)
            << p.rtp;
    }
    raop_stream_timing_t timing{};
    timing.size = sizeof timing;
    EXPECT_EQ(stream.get_timing(&timing), 1);
    EXPECT_EQ(timing.written_frames, 10u * frames_per_packet);
    EXPECT_EQ(timing.rtp, rtp);
    EXPECT_EQ(timing.due_ns, due0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamReopen,
                         ::testing::Values(reopen_case{"RecordFirst", false, true},
                                           reopen_case{"PacketBeforeRecord", false, false},
                                           reopen_case{"FirstStreamSyncedRecordFirst", true, true},
                                           reopen_case{"FirstStreamSyncedPacketBeforeRecord", true, false}),
                         [](const auto &test) { return std::string(test.param.name); });

// A second RECORD within one stream still starts a new timeline, told as such.
TEST(StreamReopen, ASecondRecordOfOneStreamStillRestartsItsTimeline)
{
    host h;
    raop_stream_t stream(push_config(h));
    stream.open(16, 2, rate, frames_per_packet, 6001, 6002, second);
    stream.record();
    stream_packets(stream, 1000, 10, 2 * second);
    stream.record();
    stream_packets(stream, 900'000, 10, 5 * second);
    ASSERT_EQ(h.timelines.size(), 2u);
    EXPECT_EQ(h.timelines[0].reason, RAOP_TIMELINE_START);
    EXPECT_EQ(h.timelines[1].reason, RAOP_TIMELINE_RECORD);
    EXPECT_EQ(h.timelines[1].rtp, 900'000u);
    EXPECT_EQ(h.timelines[1].due_ns, 5 * second + int64_t{min_latency} * second / rate);
}

// Before the first sync the timeline counts from the first packet's arrival plus the latency the
// sender announced, else plus the 2 s senders keep, so that the first sync moves it little.
TEST(StreamFirstTimeline, WithoutAnAnnouncedLatencyCountsTheTwoSecondsSendersKeep)
{
    for (const int announced : {0, 11025}) {
        host h;
        raop_stream_config config = push_config(h);
        config.min_latency = announced;
        raop_stream_t stream(config);
        stream.open(16, 2, rate, frames_per_packet, 6001, 6002, second);
        stream.record();
        stream_packets(stream, 5000, 1, 3 * second);
        const int64_t latency = announced ? int64_t{announced} * second / rate : 2 * second;
        ASSERT_EQ(h.timelines.size(), 1u) << announced;
        EXPECT_EQ(h.timelines[0].due_ns, 3 * second + latency) << announced;
        ASSERT_EQ(h.packets.size(), 1u) << announced;
        EXPECT_EQ(h.packets[0].due_ns, 3 * second + latency) << announced;
    }
}

// Pull delivery's ring holds what a sender sends ahead of its due time. A flush restarts the
// timeline and with it the latency learnt from the syncs; the ring keeps room for the latency the
// sender kept (here 6 s, more than the 3 s the ring starts with), not for the none it has just
// after the restart.
TEST(StreamRing, AFlushKeepsRoomForTheLatencyTheSenderKept)
{
    host h;
    raop_stream_config config = push_config(h);
    config.min_latency = 0;
    config.timed_callbacks.delivery = RAOP_DELIVERY_PULL;
    config.timed_callbacks.audio_timed = nullptr;
    raop_stream_t stream(config);
    stream.open(16, 2, rate, frames_per_packet, 6001, 6002, second);
    stream.record();
    const uint32_t latency = 6 * rate;
    const auto sync = timing_wire::sync(1000, clock_sync_wire::ns_to_ntp(2 * second), 1000 + latency, true);
    stream.on_control(sync.data(), sync.size(), 2 * second);
    ASSERT_EQ(stream.latency_frames(), latency);
    stream.flush(3 * second);
    EXPECT_GE(stream.ring_capacity(), latency + raop_stream_default_output_latency);
}

} // namespace
