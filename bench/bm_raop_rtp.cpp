// SPDX-License-Identifier: MIT
// The RTP session: CPU cost of the receive thread for one stream over loopback UDP, and how long a
// volume change takes to reach the host while no packets come.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "raop_rtp.h"
#include "raop_stream.h"
#include "support/alac_stream.h"
#include "support/rtp_sender.h"

namespace
{

void no_log(int, const char *) {}

// The host: counts frames and notes the receive thread's CPU clock at audio_open.
struct Host {
    std::atomic<size_t> frames{0};
    std::atomic<bool> opened{false};
    clockid_t receive_clock{};
    std::atomic<int64_t> volume_at{0}; // steady-clock nanoseconds of the latest audio_volume call

    static Host &of(void *opaque) { return *static_cast<Host *>(opaque); }
    static void *open(void *opaque, int, int, int)
    {
        Host &h = of(opaque);
        pthread_getcpuclockid(pthread_self(), &h.receive_clock);
        h.opened = true;
        return nullptr;
    }
    static void write(void *opaque, void *, const void *, int) { of(opaque).frames++; }
    static void close(void *, void *) {}
    static void volume(void *opaque, void *, float)
    {
        of(opaque).volume_at = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    raop_callbacks_t callbacks() { return {this, open, write, close, nullptr, volume, nullptr, nullptr}; }
};

double cpu_seconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <class Pred> bool spin_until(Pred pred)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// What every benchmark here starts from: a logger that drops its lines, the counting host, and
// sessions of `stream` made for them.
struct Bench {
    logger_t *logger = logger_init();
    Host host;
    raop_callbacks_t callbacks = host.callbacks();
    alac_stream::Stream stream;

    explicit Bench(const alac_stream::Options &options = {}) : stream(options)
    {
        logger_set_callback(logger, no_log);
    }
    ~Bench() { logger_destroy(logger); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    raop_rtp_t *session()
    {
        return raop_rtp_init(logger, &callbacks, "IN IP4 127.0.0.1", stream.fmtp().c_str(), stream.aeskey(),
                             stream.aesiv());
    }
};

// One iteration is one second of 44.1 kHz audio in 352-sample packets (126 packets), sent as fast
// as the receiver takes them. The iteration time is the receive thread's CPU time for it.
void BM_udp_stream_cpu(benchmark::State &state)
{
    alac_stream::Options options;
    options.packets = 126;
    options.seed = 2024; // the music of BM_packet_path, so that the two compare
    Bench bench(options);
    const alac_stream::Stream &stream = bench.stream;
    Host &host = bench.host;
    raop_rtp_t *rtp = bench.session();
    rtp_sender::Sender sender(stream);
    unsigned short cport = 0, tport = 0, dport = 0;
    raop_rtp_set_paced(rtp, 0); // the benchmark streams far faster than real time
    raop_rtp_start(rtp, 1, sender.control_port(), sender.timing_port(), &cport, &tport, &dport);
    sender.set_udp_ports(dport, cport, tport);
    sender.send_sync(0);
    if (!spin_until([&] { return host.opened.load(); })) state.SkipWithError("no audio_open");

    // At most this many packets ahead of the host, so that no socket queue overflows.
    constexpr size_t in_flight = 32;
    uint16_t seqnum = 0;
    size_t packets = 0;
    double cpu_total = 0;
    for (auto _ : state) {
        size_t start = host.frames;
        double cpu_before = cpu_seconds(host.receive_clock);
        for (size_t i = 0; i < stream.size(); i++) {
            while (start + i >= host.frames + in_flight)
                std::this_thread::yield();
            sender.send_packet_as(i, seqnum++);
        }
        if (!spin_until([&] { return host.frames >= start + stream.size(); })) {
            state.SkipWithError("frames missing");
            break;
        }
        double cpu = cpu_seconds(host.receive_clock) - cpu_before;
        state.SetIterationTime(cpu);
        cpu_total += cpu;
        packets += stream.size();
    }
    state.counters["packets_per_second"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_packet"] = packets ? cpu_total * 1e6 / double(packets) : 0.0;
    raop_rtp_destroy(rtp);
}
BENCHMARK(BM_udp_stream_cpu)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From raop_rtp_set_volume to the host's audio_volume call on an idle running session. Each call
// is made at a random point of the receive thread's 5 ms wait. A session hands the host a burst of
// volume events, then a few a second (raop_event_budget): each burst's worth of calls has a session
// of its own, so that every one measures the delivery, not the wait for a token.
void BM_volume_event_latency(benchmark::State &state)
{
    Bench bench;
    Host &host = bench.host;
    raop_rtp_t *rtp = nullptr;
    int calls = 0; // on the session now
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> pause_us(0, 5000);
    std::vector<double> latencies;
    float volume = -10.0f;
    for (auto _ : state) {
        if (!rtp || calls == int(raop_event_budget::burst)) {
            raop_rtp_destroy(rtp);
            host.opened = false;
            rtp = bench.session();
            raop_rtp_start(rtp, 1, 0, 0, nullptr, nullptr, nullptr);
            if (!spin_until([&] { return host.opened.load(); })) {
                state.SkipWithError("no audio_open");
                break;
            }
            calls = 0;
        }
        calls++;
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        int64_t before = host.volume_at;
        auto sent = std::chrono::steady_clock::now();
        raop_rtp_set_volume(rtp, volume);
        volume = volume == -10.0f ? -20.0f : -10.0f;
        if (!spin_until([&] { return host.volume_at != before; })) {
            state.SkipWithError("no audio_volume");
            break;
        }
        double latency = double(host.volume_at - sent.time_since_epoch().count()) * 1e-9;
        state.SetIterationTime(latency);
        latencies.push_back(latency);
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_us"] = latencies[latencies.size() / 2] * 1e6;
        state.counters["max_us"] = latencies.back() * 1e6;
    }
    raop_rtp_destroy(rtp);
}
BENCHMARK(BM_volume_event_latency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// The stream's share of a handshake, step by step: the session made at ANNOUNCE (jitter buffer,
// decoder, cipher) and destroyed, and its start at SETUP (sockets, receive thread) with the stop.
void BM_rtp_session_init(benchmark::State &state)
{
    Bench bench;
    for (auto _ : state) {
        raop_rtp_t *rtp = bench.session();
        if (!rtp) {
            state.SkipWithError("raop_rtp_init failed");
            break;
        }
        raop_rtp_destroy(rtp);
    }
}
BENCHMARK(BM_rtp_session_init)->Unit(benchmark::kMicrosecond);

void BM_rtp_session_start_stop(benchmark::State &state)
{
    Bench bench;
    raop_rtp_t *rtp = bench.session();
    double start_s = 0;
    for (auto _ : state) {
        unsigned short dport = 0;
        auto t0 = std::chrono::steady_clock::now();
        raop_rtp_start(rtp, 1, 6001, 6002, nullptr, nullptr, &dport);
        start_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (dport == 0) {
            state.SkipWithError("raop_rtp_start failed");
            break;
        }
        raop_rtp_stop(rtp);
    }
    state.counters["start_us"] = benchmark::Counter(start_s * 1e6, benchmark::Counter::kAvgIterations);
    raop_rtp_destroy(rtp);
}
BENCHMARK(BM_rtp_session_start_stop)->Unit(benchmark::kMicrosecond);

} // namespace
