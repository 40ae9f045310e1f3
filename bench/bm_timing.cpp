// SPDX-License-Identifier: MIT
// Timed playback against simulated clocks and a simulated network, faster than real time.
//
// BM_timing_<s> runs ten minutes of one stream through raop_stream (the stream's
// timeline: clock_sync; pull delivery: playout) exactly as the receive loop and a host's audio
// thread drive it, with every time simulated:
//   - the sender's clock reads 1000 s + (1 + ppm) * CLOCK_MONOTONIC; it sends a 352-frame packet
//     each 352 frames of its own time, 88200 frames (2 s) ahead of when it means them heard, a
//     sync packet each second of its time (extension bit on the first), and answers timing
//     requests (holding each 0 to 1 ms);
//   - every packet, request and reply is delayed by 0 to 20 ms at random, independently, and lost
//     with 2% probability; a lost audio packet comes again 20 to 60 ms later (a resend), unless
//     that is lost too (2%), when its frames are given up as silence;
//   - the host's sound card consumes 44100 frames a second of its own clock, which runs `device
//     ppm` against CLOCK_MONOTONIC; its audio thread pulls 441 frames at a time for the time its
//     first frame will be heard, as it would read it from the device (with 0 to 20 us of error).
// Every frame the card plays carries its RTP timestamp in its samples, so the sync error is
// measured on what is really heard: |heard - meant|, with `meant` from the sender's true clock.
//   a: +100 ppm sender    b: -100 ppm sender    c: +100 ppm sender, -50 ppm card
//   d: +100 ppm sender, no timing replies (the sync packets' arrival times only)
// Each scenario runs three times with other random delays and losses; the counters pool the runs:
// sync_error_p99_us, sync_error_max_us (over every frame heard), settle_ms (the heard time
// after RECORD of the last frame off by 1 ms or more; 0 when none is), corrections_per_min
// (frames repeated or left out) and corrections_needed_per_min (what the drift needs), silent_frames,
// timing_requests_per_min.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

#include "raop_stream.h"
#include "support/timing_wire.h"

namespace
{

constexpr uint32_t rate = 44100;
constexpr int64_t second = 1'000'000'000;
constexpr uint32_t frames_per_packet = 352;
constexpr uint32_t latency = 88200;
constexpr uint32_t rtp0 = 0x10000000; // labels never read as silence
constexpr int pull_frames = 441;

struct scenario {
    double sender_ppm;
    double device_ppm;
    bool replies;
};

constexpr scenario scenarios[] = {{100, 0, true}, {-100, 0, true}, {100, -50, true}, {100, 0, false}};

struct sender_clock {
    double ppm;
    int64_t at(int64_t mono) const
    {
        return 1000 * second + mono + std::llround(static_cast<double>(mono) * ppm * 1e-6);
    }
    int64_t mono(int64_t sender) const
    {
        return std::llround(static_cast<double>(sender - 1000 * second) / (1 + ppm * 1e-6));
    }
};

// What reaches the receiver, and when.
struct delivery {
    int64_t at;
    enum class kind { audio, sync, reply } what;
    uint32_t rtp = 0;
    std::vector<unsigned char> bytes;
    bool operator>(const delivery &other) const { return at > other.at; }
};

// What the runs of one scenario heard, pooled.
struct tally {
    std::vector<uint64_t> histogram =
        std::vector<uint64_t>(100'001, 0); // 1 us bins, the last: 100 ms or more
    uint64_t heard_frames = 0, silent = 0, corrections = 0, requests = 0;
    double max_error_ns = 0, settle_ms = 0, minutes = 0;

    double p99_us() const
    {
        uint64_t seen = 0;
        for (size_t i = 0; i < histogram.size(); i++) {
            seen += histogram[i];
            if (seen >= static_cast<uint64_t>(std::ceil(0.99 * static_cast<double>(heard_frames))))
                return static_cast<double>(i + 1); // the bin's upper edge
        }
        return static_cast<double>(histogram.size());
    }
};

void run(const scenario &s, int64_t duration, unsigned seed, tally &t)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    auto delay = [&] { return static_cast<int64_t>(unit(rng) * 20e6); };
    auto lost = [&] { return unit(rng) < 0.02; };
    const sender_clock sender{s.sender_ppm};

    raop_stream_config config;
    config.callbacks.audio_open = [](void *, int, int, int) -> void * { return nullptr; };
    config.callbacks.audio_write = [](void *, void *, const void *, int) {};
    config.callbacks.audio_close = [](void *, void *) {};
    config.timed = true;
    config.timed_callbacks.size = sizeof config.timed_callbacks;
    config.timed_callbacks.delivery = RAOP_DELIVERY_PULL;
    config.timed_callbacks.stream_open = [](void *, const raop_stream_info_t *) -> void * { return nullptr; };
    config.output_latency = raop_stream_default_output_latency;
    raop_stream_t stream(config);

    const int64_t record = 3 * second; // RECORD, on CLOCK_MONOTONIC
    stream.open(16, 2, rate, frames_per_packet, 6001, 6002, record);
    // The sender means frame rtp0 to be heard 2 s after RECORD on its clock.
    const int64_t sender_start = sender.at(record) + 2 * second;
    auto meant_sender_time = [&](uint32_t frame) {
        return sender_start + static_cast<int64_t>(static_cast<int32_t>(frame - rtp0)) * second / rate;
    };
    // The card: frame n of its output is heard at card_start + n / (rate * (1 + device ppm)).
    const int64_t card_start = record + second / 2;
    const double card_ns_per_frame = 1e9 / rate / (1 + s.device_ppm * 1e-6);
    auto heard = [&](int64_t n) {
        return card_start + static_cast<int64_t>(std::llround(static_cast<double>(n) * card_ns_per_frame));
    };

    std::priority_queue<delivery, std::vector<delivery>, std::greater<>> network;
    int64_t next_packet = 0, next_sync = 0, pulled = 0;
    std::vector<int16_t> pcm(2 * frames_per_packet);
    std::vector<int16_t> out(2 * pull_frames);
    int64_t last_bad = -1;
    const int64_t end = record + duration;

    for (;;) {
        // The next thing to happen: a packet or sync leaves the sender, something arrives, or the
        // audio thread pulls (20 ms before the block is heard).
        const int64_t packet_at = sender.mono(
            meant_sender_time(rtp0 + static_cast<uint32_t>(next_packet) * frames_per_packet) - 2 * second);
        const int64_t sync_at = sender.mono(sender.at(record) + next_sync * second);
        const int64_t pull_at = heard(pulled) - 20'000'000;
        const int64_t arrive_at = network.empty() ? INT64_MAX : network.top().at;
        const int64_t now = std::min({packet_at, sync_at, pull_at, arrive_at});
        if (now >= end) break;

        if (now == packet_at) {
            const uint32_t rtp = rtp0 + static_cast<uint32_t>(next_packet++) * frames_per_packet;
            int64_t at = now + delay();
            if (lost()) at = lost() ? -1 : at + 20'000'000 + static_cast<int64_t>(unit(rng) * 40e6);
            if (at >= 0) network.push({at, delivery::kind::audio, rtp, {}});
        } else if (now == sync_at) {
            const uint32_t rtp_now = rtp0 - latency + static_cast<uint32_t>(next_sync * rate);
            const auto sync = timing_wire::sync(rtp_now, clock_sync_wire::ns_to_ntp(sender.at(now)),
                                                rtp_now + latency, next_sync == 0);
            next_sync++;
            if (!lost()) network.push({now + delay(), delivery::kind::sync, 0, {sync.begin(), sync.end()}});
        } else if (now == arrive_at) {
            delivery d = network.top();
            network.pop();
            if (d.what == delivery::kind::audio) {
                stream.on_audio_packet(d.rtp, now);
                for (uint32_t i = 0; i < frames_per_packet; i++) {
                    const uint32_t label = d.rtp + i;
                    pcm[2 * i] = static_cast<int16_t>(label & 0xffff);
                    pcm[2 * i + 1] = static_cast<int16_t>(label >> 16);
                }
                stream.write(d.rtp, pcm.data(), static_cast<int>(pcm.size() * sizeof(int16_t)), now);
            } else if (d.what == delivery::kind::sync) {
                stream.on_control(d.bytes.data(), d.bytes.size(), now);
            } else {
                stream.on_timing(d.bytes.data(), d.bytes.size(), now);
            }
        } else {
            // The audio thread: timing requests first (the receive loop's deadline), then a pull.
            if (now >= stream.next_request_ns()) {
                unsigned char request[32];
                stream.timing_request(now, request, sizeof request);
                t.requests++;
                if (s.replies && !lost()) {
                    const int64_t received = now + delay();
                    const int64_t hold = static_cast<int64_t>(unit(rng) * 1e6);
                    const auto reply =
                        timing_wire::reply(request, clock_sync_wire::ns_to_ntp(sender.at(received)),
                                           clock_sync_wire::ns_to_ntp(sender.at(received + hold)));
                    if (!lost())
                        network.push({received + hold + delay(),
                                      delivery::kind::reply,
                                      0,
                                      {reply.begin(), reply.end()}});
                }
            }
            const int64_t measured = heard(pulled) + static_cast<int64_t>(unit(rng) * 20e3);
            stream.pull(measured, out.data(), pull_frames);
            for (int i = 0; i < pull_frames; i++) {
                const auto lo = static_cast<uint16_t>(out[2 * static_cast<size_t>(i)]);
                const auto hi = static_cast<uint16_t>(out[2 * static_cast<size_t>(i) + 1]);
                const uint32_t label = (uint32_t{hi} << 16) | lo;
                const int64_t when = heard(pulled + i);
                if (label == 0) {
                    if (when > sender.mono(sender_start)) t.silent++;
                    continue;
                }
                const double error =
                    std::fabs(static_cast<double>(when - sender.mono(meant_sender_time(label))));
                t.heard_frames++;
                t.histogram[std::min<size_t>(static_cast<size_t>(error / 1e3), t.histogram.size() - 1)]++;
                t.max_error_ns = std::max(t.max_error_ns, error);
                if (error >= 1e6) last_bad = when;
            }
            pulled += pull_frames;
        }
    }

    if (last_bad >= 0) t.settle_ms = std::max(t.settle_ms, static_cast<double>(last_bad - record) / 1e6);
    raop_stream_timing_t timing{};
    timing.size = sizeof timing;
    stream.get_timing(&timing);
    t.corrections += timing.inserted + timing.dropped;
    t.minutes += static_cast<double>(duration) / 60e9;
}

// Three runs of ten minutes each, with other random delays and losses.
constexpr unsigned runs = 3;

void timing_scenario(benchmark::State &state, size_t index)
{
    const scenario &s = scenarios[index];
    tally t;
    for (auto _ : state) {
        t = tally();
        for (unsigned k = 0; k < runs; k++)
            run(s, 600 * second, 1 + 10 * k + static_cast<unsigned>(index), t);
    }
    state.counters["sync_error_p99_us"] = t.p99_us();
    state.counters["sync_error_max_us"] = t.max_error_ns / 1e3;
    state.counters["settle_ms"] = t.settle_ms;
    state.counters["corrections_per_min"] = static_cast<double>(t.corrections) / t.minutes;
    state.counters["corrections_needed_per_min"] = std::fabs(s.sender_ppm - s.device_ppm) * 1e-6 * rate * 60;
    state.counters["silent_frames"] = static_cast<double>(t.silent);
    state.counters["timing_requests_per_min"] = static_cast<double>(t.requests) / t.minutes;
}

void BM_timing_a(benchmark::State &state)
{
    timing_scenario(state, 0);
}
void BM_timing_b(benchmark::State &state)
{
    timing_scenario(state, 1);
}
void BM_timing_c(benchmark::State &state)
{
    timing_scenario(state, 2);
}
void BM_timing_d(benchmark::State &state)
{
    timing_scenario(state, 3);
}

// What one timing reply costs the receive thread once the estimate holds a full window: the
// request, the reply matched and the estimate made again. The replies come 4 a second with 0 to
// 20 ms on each leg, from a sender 100 ppm fast; the clock is warmed with ten minutes of them.
void BM_clock_sync_reply(benchmark::State &state)
{
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0, 1);
    const sender_clock sender{100};
    clock_sync clock(rate);
    int64_t now = second;
    unsigned char request[32];
    auto exchange = [&] {
        std::array<unsigned char, 32> out{};
        clock.timing_request(now, out);
        std::copy(out.begin(), out.end(), request);
        const int64_t received = now + static_cast<int64_t>(unit(rng) * 20e6);
        const auto reply = timing_wire::reply(request, clock_sync_wire::ns_to_ntp(sender.at(received)),
                                              clock_sync_wire::ns_to_ntp(sender.at(received + 100'000)));
        const int64_t arrival = received + 100'000 + static_cast<int64_t>(unit(rng) * 20e6);
        benchmark::DoNotOptimize(clock.on_timing_packet(reply.data(), reply.size(), arrival));
        now += 250'000'000;
    };
    while (now < 600 * second)
        exchange();
    for (auto _ : state)
        exchange();
    state.counters["replies_in_estimate"] = clock.stats(now).replies;
}

} // namespace

BENCHMARK(BM_clock_sync_reply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_timing_a)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timing_b)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timing_c)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timing_d)->Iterations(1)->Unit(benchmark::kMillisecond);
