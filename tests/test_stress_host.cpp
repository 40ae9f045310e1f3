// SPDX-License-Identifier: MIT
// A stress host. From several threads at once it ends streams (from its own threads and from the
// streams' callbacks), asks their timing, pulls their audio, changes the log level, swaps the log
// callbacks and the log handler, sets and clears the second-sender callback (accept, refuse, take
// over) and sets paced delivery, while loopback senders come and go (whole sessions with volume
// and FLUSH, some vanishing mid-stream) and one thread stops and starts the receiver, switching
// its delivery between today's callbacks, push and pull. The host keeps raop.h's rules through its
// own registrations (stream_registry.h). It runs RAOP_STRESS_SECONDS seconds (6 by default), then
// checks that every stream that opened closed, that no callback came for a closed stream, that
// every answer was sane and that a well-behaved sender is served. Every wait is bounded: a
// deadlock aborts the process with the step's name.
#include "raop.h"

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/receiver.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"
#include "support/stream_registry.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using rtsp_peer::Bytes;
using rtsp_peer::Client;
using support::Watchdog;

const std::string url = "rtsp://127.0.0.1/3413821438";
constexpr int64_t second = 1'000'000'000;
constexpr int64_t sender_offset = 1000 * second; // the senders' clock: CLOCK_MONOTONIC + 1000 s
constexpr uint32_t first_rtp = 88200;            // the first packet's RTP timestamp
constexpr auto call_limit = 20s;                 // a start, stop or join that takes longer has deadlocked

// How long the stress runs: RAOP_STRESS_SECONDS, else 6 s.
std::chrono::milliseconds stress_time()
{
    const char *text = std::getenv("RAOP_STRESS_SECONDS");
    const double seconds = text ? std::atof(text) : 6.0;
    return std::chrono::milliseconds(static_cast<int64_t>((seconds > 0 ? seconds : 6.0) * 1000));
}

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * second + ts.tv_nsec;
}

void put32(Bytes &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// A sync packet by which the sender's packet 8 is heard now and packet 20 is sent now: the
// senders stream ahead of real time, so that pulls find their audio while it comes.
Bytes sync_packet()
{
    const int64_t t = now_ns() + sender_offset;
    const uint64_t ntp =
        (static_cast<uint64_t>(t / second) << 32) | ((static_cast<uint64_t>(t % second) << 32) / second);
    const uint32_t heard = first_rtp + 8 * 352;
    Bytes sync = {0x90, 0xd4, 0x00, 0x07};
    put32(sync, heard);
    put32(sync, static_cast<uint32_t>(ntp >> 32));
    put32(sync, static_cast<uint32_t>(ntp));
    put32(sync, heard + 12 * 352);
    return sync;
}

// The senders' audio and ANNOUNCE bodies, made once.
struct Source {
    alac_stream::Stream stream;
    std::string body;
};
const std::vector<Source> &sources()
{
    static const std::vector<Source> made = [] {
        std::vector<Source> s;
        for (uint32_t seed : {1u, 2u}) {
            alac_stream::Stream stream(
                alac_stream::Options{.packets = 40, .seed = seed, .first_timestamp = first_rtp});
            std::string body = rtsp_peer::announce_body(
                stream.fmtp(), "127.0.0.1",
                support::test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16)),
                rtsp_peer::base64_unpadded(stream.aesiv(), 16));
            s.push_back({std::move(stream), std::move(body)});
        }
        return s;
    }();
    return made;
}

enum class Delivery { today, push, pull };
constexpr size_t delivery_count = 3;

// Things the stress did, counted so that the end can check each was hit.
#define STRESS_COUNTS(X)                                                                                     \
    X(opens_today)                                                                                           \
    X(opens_push)                                                                                            \
    X(opens_pull)                                                                                            \
    X(closes)                                                                                                \
    X(ends_by_host_thread)                                                                                   \
    X(ends_by_callback)                                                                                      \
    X(timing_calls)                                                                                          \
    X(due_calls)                                                                                             \
    X(pulls)                                                                                                 \
    X(pulls_with_audio)                                                                                      \
    X(log_lines_a)                                                                                           \
    X(log_lines_b)                                                                                           \
    X(log_lines_handler)                                                                                     \
    X(sink_swaps)                                                                                            \
    X(level_changes)                                                                                         \
    X(second_sender_cleared)                                                                                 \
    X(decided_refuse)                                                                                        \
    X(decided_accept)                                                                                        \
    X(decided_take_over)                                                                                     \
    X(paced_changes)                                                                                         \
    X(restarts)                                                                                              \
    X(sessions)                                                                                              \
    X(sessions_torn_down)                                                                                    \
    X(sessions_vanished)                                                                                     \
    X(sessions_reset)                                                                                        \
    X(sessions_set_up_again)                                                                                 \
    X(sessions_announced_again)                                                                              \
    X(flushes)                                                                                               \
    X(volumes)

enum Count {
#define STRESS_COUNT_ENUM(name) name,
    STRESS_COUNTS(STRESS_COUNT_ENUM)
#undef STRESS_COUNT_ENUM
        count_size
};
const char *const count_names[count_size] = {
#define STRESS_COUNT_NAME(name) #name,
    STRESS_COUNTS(STRESS_COUNT_NAME)
#undef STRESS_COUNT_NAME
};

class StressHost;
std::atomic<StressHost *> stress_host{nullptr}; // for the log callbacks, which have no context

// The host. Streams are handles it never frees, so that a callback with a closed or unknown handle
// is seen. Problems are kept, not failed on the library's threads.
class StressHost
{
  public:
    struct Stream {
        Delivery delivery;
        raop_stream_t *stream = nullptr; // timed delivery only
        bool closed = false;             // under the host's mutex
        int calls = 0;                   // audio_write, audio_timed, timeline and audio_volume calls so far
        int end_at_call = 0;             // the stream's own callback ends it at this call (0: never)
        int64_t end_at_ns = 0;           // a host thread ends it from then on (0: never)
        std::atomic<bool> ended{false};  // the host's raop_stream_end for it has returned
        Bytes pcm;                       // today's audio, kept in the last phase only
    };

    StressHost()
    {
        for (size_t d = 1; d < delivery_count; d++) {
            raop_timed_callbacks_t &t = timed_[d];
            t.size = sizeof t;
            t.delivery = d == static_cast<size_t>(Delivery::pull) ? RAOP_DELIVERY_PULL : RAOP_DELIVERY_PUSH;
            t.stream_open = stream_open;
            t.audio_timed = audio_timed;
            t.timeline = timeline;
        }
        stress_host = this;
    }
    ~StressHost() { stress_host = nullptr; }
    StressHost(const StressHost &) = delete;
    StressHost &operator=(const StressHost &) = delete;

    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = audio_open;
        cbs.audio_write = audio_write;
        cbs.audio_close = audio_close;
        cbs.audio_flush = [](void *opaque, void *handle) { host_of(opaque)->check(handle, "audio_flush"); };
        cbs.audio_volume = audio_volume;
        cbs.audio_metadata = [](void *opaque, void *handle, const void *, int) {
            host_of(opaque)->check(handle, "audio_metadata");
        };
        cbs.audio_coverart = [](void *opaque, void *handle, const void *, int) {
            host_of(opaque)->check(handle, "audio_coverart");
        };
        return cbs;
    }
    // The timed callbacks of `delivery`; null for today's.
    const raop_timed_callbacks_t *timed(Delivery delivery) const
    {
        return delivery == Delivery::today ? nullptr : &timed_[static_cast<size_t>(delivery)];
    }
    void set_raop(raop_t *raop) { raop_ = raop; }
    raop_t *raop() const { return raop_; }
    support::StreamRegistry &registry() { return registry_; }

    void count(Count c) { counts_[c]++; }
    long counted(Count c) const { return counts_[c].load(); }
    void problem(const std::string &what)
    {
        std::lock_guard lock(mutex_);
        problems_total_++;
        if (problems_.size() < 40) problems_.push_back(what);
    }
    std::vector<std::string> problems() const
    {
        std::lock_guard lock(mutex_);
        return problems_;
    }
    long problems_total() const
    {
        std::lock_guard lock(mutex_);
        return problems_total_;
    }
    // Streams that opened and have not closed.
    long open_streams() const
    {
        std::lock_guard lock(mutex_);
        long open = 0;
        for (const auto &s : streams_)
            open += !s->closed;
        return open;
    }
    size_t opened() const
    {
        std::lock_guard lock(mutex_);
        return streams_.size();
    }
    // The last stream's audio so far (kept once keep_pcm() is on) and whether it closed.
    std::pair<Bytes, bool> last_stream() const
    {
        std::lock_guard lock(mutex_);
        if (streams_.empty()) return {};
        return {streams_.back()->pcm, streams_.back()->closed};
    }
    void keep_pcm() { keep_pcm_ = true; }
    void stop_ending() { ending_ = false; }

    // The stream record of a registered stream, or null.
    Stream *record_of(raop_stream_t *stream)
    {
        std::lock_guard lock(mutex_);
        auto found = by_stream_.find(stream);
        return found == by_stream_.end() ? nullptr : found->second;
    }

    // A host thread's turn at `stream`, which it holds the registration of.
    void host_calls(raop_stream_t *stream, std::mt19937 &rng, std::vector<int16_t> &pcm)
    {
        Stream *s = record_of(stream);
        raop_stream_timing_t t{};
        t.size = sizeof t;
        const int known = raop_stream_get_timing(stream, &t);
        count(timing_calls);
        if (known != 0 && known != 1) problem("raop_stream_get_timing gave " + std::to_string(known));
        int64_t due = 0;
        const int has_due = raop_stream_due_ns(stream, t.rtp + static_cast<uint32_t>(rng() % 4096), &due);
        count(due_calls);
        if (has_due != 0 && has_due != 1) problem("raop_stream_due_ns gave " + std::to_string(has_due));
        if (s && rng() % 4 == 0) pull(stream, s, pcm);
        if (s && ending_ && s->end_at_ns && now_ns() >= s->end_at_ns && !s->ended) {
            raop_stream_end(stream);
            s->ended = true;
            count(ends_by_host_thread);
        }
    }
    // raop_stream_pull through the registry (one at a time per stream), checked.
    void pull(raop_stream_t *stream, Stream *s, std::vector<int16_t> &pcm)
    {
        const bool ended = s->ended;
        const int frames = static_cast<int>(pcm.size() / 2);
        const std::optional<int> n = registry_.pull(stream, now_ns(), pcm.data(), frames);
        if (!n) return;
        count(pulls);
        if (*n > 0) count(pulls_with_audio);
        if (s->delivery == Delivery::push && *n != -1)
            problem("raop_stream_pull in push gave " + std::to_string(*n));
        if (s->delivery == Delivery::pull && (*n < 0 || *n > frames))
            problem("raop_stream_pull gave " + std::to_string(*n));
        if (s->delivery == Delivery::pull && ended && *n != 0)
            problem("raop_stream_pull after raop_stream_end gave " + std::to_string(*n));
    }

    // The log sinks: two callbacks and a handler. After a swap has returned, no other sink runs.
    static constexpr int sink_a = 0, sink_b = 1, sink_handler = 2;
    void set_sink(int sink)
    {
        if (sink == sink_a) raop_set_log_callback(raop_, log_a);
        if (sink == sink_b) raop_set_log_callback(raop_, log_b);
        if (sink == sink_handler) raop_set_log_handler(raop_, log_handler, this);
        for (int other = 0; other < 3; other++)
            if (other != sink && in_sink_[other] > 0)
                problem("log sink " + std::to_string(other) + " still ran after the swap to " +
                        std::to_string(sink));
        count(sink_swaps);
    }

    // The second-sender callback's answers, in turn set by the control thread.
    std::atomic<int> decision{RAOP_SECOND_SENDER_ACCEPT};
    static int decide(void *opaque, const char *, const char *)
    {
        StressHost *host = host_of(opaque);
        if (raop_is_running(host->raop_) != 1) host->problem("raop_is_running in the second-sender callback");
        const int d = host->decision;
        host->count(d == RAOP_SECOND_SENDER_REFUSE   ? decided_refuse
                    : d == RAOP_SECOND_SENDER_ACCEPT ? decided_accept
                                                     : decided_take_over);
        return d;
    }

  private:
    static StressHost *host_of(void *opaque) { return static_cast<StressHost *>(opaque); }

    void log_line(int sink, Count c)
    {
        in_sink_[sink]++;
        count(c);
        const int running = raop_is_running(raop_);
        if (running != 0 && running != 1)
            problem("raop_is_running in a log callback gave " + std::to_string(running));
        if (counted(c) % 16 == 0) {
            registry_.with_any(static_cast<size_t>(counted(c)), [&](raop_stream_t *s) {
                raop_stream_timing_t t{};
                t.size = sizeof t;
                const int known = raop_stream_get_timing(s, &t);
                if (known != 0 && known != 1) problem("raop_stream_get_timing in a log callback");
            });
        }
        in_sink_[sink]--;
    }
    static void log_a(int, const char *)
    {
        if (StressHost *host = stress_host.load()) host->log_line(sink_a, log_lines_a);
    }
    static void log_b(int, const char *)
    {
        if (StressHost *host = stress_host.load()) host->log_line(sink_b, log_lines_b);
    }
    static void log_handler(void *opaque, int, const char *)
    {
        host_of(opaque)->log_line(sink_handler, log_lines_handler);
    }

    // A new stream and its fate: a third are ended by a host thread after a while, a tenth by
    // their own callback.
    Stream *add(Delivery delivery, raop_stream_t *stream)
    {
        auto s = std::make_unique<Stream>();
        s->delivery = delivery;
        s->stream = stream;
        std::lock_guard lock(mutex_);
        const uint32_t r = fate_rng_();
        if (stream && r % 3 == 0) s->end_at_ns = now_ns() + int64_t{5 + r % 100} * 1'000'000;
        if (stream && r % 10 == 1) s->end_at_call = 1 + static_cast<int>(r % 20);
        streams_.push_back(std::move(s));
        Stream *added = streams_.back().get();
        if (stream) by_stream_[stream] = added;
        return added;
    }
    // The open stream of `handle`, or null (and a problem).
    Stream *check(void *handle, const char *where)
    {
        std::lock_guard lock(mutex_);
        for (const auto &s : streams_)
            if (s.get() == handle && !s->closed) return s.get();
        problems_total_++;
        if (problems_.size() < 40) problems_.push_back(std::string(where) + " for a handle not open");
        return nullptr;
    }
    // Ends the stream from its own callback when its fate says so.
    void maybe_end_own(Stream *s)
    {
        if (!s->stream || !ending_ || s->end_at_call == 0 || s->calls < s->end_at_call || s->ended) return;
        raop_stream_end(s->stream);
        s->ended = true;
        count(ends_by_callback);
    }

    static void *audio_open(void *opaque, int, int, int)
    {
        StressHost *host = host_of(opaque);
        host->count(opens_today);
        return host->add(Delivery::today, nullptr);
    }
    static void audio_write(void *opaque, void *handle, const void *data, int datalen)
    {
        StressHost *host = host_of(opaque);
        Stream *s = host->check(handle, "audio_write");
        if (!s) return;
        s->calls++;
        if (host->keep_pcm_) {
            std::lock_guard lock(host->mutex_);
            s->pcm.insert(s->pcm.end(), static_cast<const uint8_t *>(data),
                          static_cast<const uint8_t *>(data) + datalen);
        }
    }
    static void audio_close(void *opaque, void *handle)
    {
        StressHost *host = host_of(opaque);
        Stream *s = host->check(handle, "audio_close");
        if (!s) return;
        if (s->stream) {
            {
                std::lock_guard lock(host->mutex_);
                host->by_stream_.erase(s->stream);
            }
            // Valid until this returns: the host's threads are done with it first.
            if (!host->registry_.remove(s->stream, call_limit / 2))
                host->problem("audio_close: a host thread stayed inside a raop_stream_* call");
        }
        std::lock_guard lock(host->mutex_);
        s->closed = true;
        host->count(closes);
    }
    static void audio_volume(void *opaque, void *handle, float volume)
    {
        StressHost *host = host_of(opaque);
        Stream *s = host->check(handle, "audio_volume");
        if (!s) return;
        if (!(volume >= -144.0f && volume <= 0.0f)) host->problem("volume " + std::to_string(volume));
        host->count(volumes);
        s->calls++;
        host->maybe_end_own(s);
    }
    static void *stream_open(void *opaque, const raop_stream_info_t *info)
    {
        StressHost *host = host_of(opaque);
        const Delivery delivery =
            host->current_delivery_ == RAOP_DELIVERY_PULL ? Delivery::pull : Delivery::push;
        host->count(delivery == Delivery::pull ? opens_pull : opens_push);
        if (!info->stream) {
            host->problem("stream_open without a stream");
            return nullptr;
        }
        host->registry_.add(info->stream);
        return host->add(delivery, info->stream);
    }
    static void audio_timed(void *opaque, void *handle, const void *, int, uint32_t rtp, int64_t due)
    {
        StressHost *host = host_of(opaque);
        Stream *s = host->check(handle, "audio_timed");
        if (!s) return;
        if (s->delivery != Delivery::push) host->problem("audio_timed in pull delivery");
        int64_t asked = 0;
        if (raop_stream_due_ns(s->stream, rtp, &asked) == 1 && std::llabs(asked - due) > 1'000'000)
            host->problem("raop_stream_due_ns disagrees with audio_timed's due time");
        s->calls++;
        host->maybe_end_own(s);
    }
    static void timeline(void *opaque, void *handle, int reason, uint32_t, int64_t)
    {
        StressHost *host = host_of(opaque);
        Stream *s = host->check(handle, "timeline");
        if (!s) return;
        if (reason < RAOP_TIMELINE_START || reason > RAOP_TIMELINE_RESYNC)
            host->problem("timeline reason " + std::to_string(reason));
        raop_stream_timing_t t{};
        t.size = sizeof t;
        if (raop_stream_get_timing(s->stream, &t) != 1) host->problem("a timeline told that is not known");
        s->calls++;
        host->maybe_end_own(s);
    }

  public:
    // The delivery of the receiver's next start, as RAOP_DELIVERY_* (0: today's); set by the
    // restarter while the receiver is stopped, read by stream_open.
    std::atomic<int> current_delivery_{0};

  private:
    std::array<raop_timed_callbacks_t, delivery_count> timed_{};
    raop_t *raop_ = nullptr;
    support::StreamRegistry registry_;
    std::array<std::atomic<long>, count_size> counts_{};
    std::array<std::atomic<int>, 3> in_sink_{};
    std::atomic<bool> keep_pcm_{false};
    std::atomic<bool> ending_{true};

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::map<raop_stream_t *, Stream *> by_stream_; // the registered streams' records
    std::vector<std::string> problems_;
    long problems_total_ = 0;
    std::mt19937 fate_rng_{7};
};

// Threads that run `body(rng)` until stopped; the destructor stops and joins them.
class Workers
{
  public:
    Workers() = default;
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
    ~Workers() { stop(); }

    template <typename Body> void add(uint32_t seed, Body body)
    {
        threads_.emplace_back([this, seed, body]() mutable {
            std::mt19937 rng(seed);
            while (!stopping_)
                body(rng);
        });
    }
    bool stopping() const { return stopping_; }
    void stop()
    {
        stopping_ = true;
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// One sender's session against the receiver on `port`, ended one of several ways.
void sender_session(StressHost &host, uint16_t port, std::mt19937 &rng, const Workers &workers)
{
    const Source &source = sources()[rng() % sources().size()];
    std::optional<Client> client;
    try {
        client.emplace(port);
    } catch (const std::runtime_error &) {
        std::this_thread::sleep_for(10ms); // the receiver is stopped just now
        return;
    }
    rtp_sender::Sender rtp(source.stream);
    host.count(sessions);
    // 0 a short session, 1 vanishes and 2 resets mid-stream, 3 to 5 flush, 6 sets up again, 7
    // announces again; all but 1 and 2 end with TEARDOWN.
    const uint32_t way = rng() % 8;
    try {
        const rtsp_peer::UdpPorts ports =
            rtsp_peer::start_udp_stream(*client, url, rtp.control_port(), rtp.timing_port(), source.body);
        if (ports.data == 0) return; // refused, or the receiver went away
        rtp.set_udp_ports(ports.data, ports.control, ports.timing);
        rtp.send_control(sync_packet());
        const size_t packets = way == 0 ? 8 : source.stream.size();
        for (size_t first = 0; first < packets && !workers.stopping(); first += 4) {
            rtp.send_packets(first, std::min(first + 4, packets));
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 10));
            if (first == 8) {
                client->request("SET_PARAMETER", url, {{"Content-Type", "text/parameters"}},
                                "volume: -" + std::to_string(rng() % 30) + ".0\r\n", 2s);
            }
            if (first == 16 && way >= 3) {
                client->request("FLUSH", url,
                                {{"RTP-Info", "seq=20;rtptime=" + std::to_string(first_rtp + 20 * 352)}}, "",
                                2s);
                host.count(flushes);
                rtp.send_control(sync_packet());
            }
            if (first == 12 && way == 6) {
                const auto setup = client->request(
                    "SETUP", url,
                    {{"Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                                       std::to_string(rtp.control_port()) +
                                       ";timing_port=" + std::to_string(rtp.timing_port())}},
                    "", 2s);
                const auto again = rtsp_peer::parse_udp_transport(
                    setup ? setup->header("Transport").value_or("") : std::string());
                if (!again) return;
                rtp.set_udp_ports(again->data, again->control, again->timing);
                client->request("RECORD", url, {{"RTP-Info", "seq=16;rtptime=0"}}, "", 2s);
                host.count(sessions_set_up_again);
            }
            if (first == 12 && way == 7) {
                const rtsp_peer::UdpPorts again = rtsp_peer::start_udp_stream(
                    *client, url, rtp.control_port(), rtp.timing_port(), source.body);
                if (again.data == 0) return;
                rtp.set_udp_ports(again.data, again.control, again.timing);
                rtp.send_control(sync_packet());
                host.count(sessions_announced_again);
            }
            if (first == 12 && way == 1) {
                client->close_now(); // vanishes mid-stream
                host.count(sessions_vanished);
                return;
            }
            if (first == 20 && way == 2) {
                client->reset_now();
                host.count(sessions_reset);
                return;
            }
        }
        if (client->request("TEARDOWN", url, {}, "", 2s)) host.count(sessions_torn_down);
    } catch (const std::runtime_error &) {
        // The connection went away under the sender (a stop, a take-over, the host's end).
    }
}

TEST(StressHost, EndsTimingPullsLogSwapsAndRestartsWhileSendersComeAndGo)
{
    const auto duration = stress_time();
    sources(); // encoded before the clock runs
    StressHost host;
    raop_callbacks_t cbs = host.callbacks();
    raop_t *raop = raop_init(8, &cbs, support::test_key().pem().c_str());
    ASSERT_NE(raop, nullptr);
    host.set_raop(raop);
    host.set_sink(StressHost::sink_a);
    raop_set_second_sender_callback(raop, StressHost::decide, &host);
    unsigned short first_port = 0;
    {
        Watchdog watchdog("the first raop_start", call_limit);
        ASSERT_EQ(raop_start(raop, &first_port, support::test_hwaddr, 6, nullptr), 1);
    }
    std::atomic<uint16_t> port{first_port};

    {
        Watchdog watchdog("the stress run", duration + 2 * call_limit);
        Workers workers;
        for (uint32_t i = 0; i < 4; i++)
            workers.add(100 + i, [&](std::mt19937 &rng) { sender_session(host, port, rng, workers); });
        for (uint32_t i = 0; i < 3; i++)
            workers.add(200 + i, [&, pcm = std::vector<int16_t>(2 * 352)](std::mt19937 &rng) mutable {
                if (!host.registry().with_any(rng(), [&](raop_stream_t *s) { host.host_calls(s, rng, pcm); }))
                    std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
            });
        // The host's audio thread: every registered stream's frames due now.
        workers.add(300, [&, pcm = std::vector<int16_t>(2 * 352)](std::mt19937 &) mutable {
            host.registry().with_each([&](raop_stream_t *s) {
                if (StressHost::Stream *record = host.record_of(s)) host.pull(s, record, pcm);
            });
            std::this_thread::sleep_for(5ms);
        });
        // Settings that may change at any time from any thread.
        workers.add(400, [&](std::mt19937 &rng) {
            switch (rng() % 6) {
            case 0: {
                static const int levels[] = {7, 7, 6, 4, -1};
                raop_set_log_level(raop, levels[rng() % 5]);
                host.count(level_changes);
                break;
            }
            case 1:
                host.set_sink(static_cast<int>(rng() % 3));
                break;
            case 2: {
                static const int decisions[] = {RAOP_SECOND_SENDER_REFUSE, RAOP_SECOND_SENDER_ACCEPT,
                                                RAOP_SECOND_SENDER_TAKE_OVER};
                host.decision = decisions[rng() % 3];
                raop_set_second_sender_callback(raop, StressHost::decide, &host);
                break;
            }
            case 3:
                raop_set_second_sender_callback(raop, nullptr, nullptr);
                host.count(second_sender_cleared);
                break;
            case 4:
                raop_set_paced(raop, static_cast<int>(rng() % 2));
                host.count(paced_changes);
                break;
            default: {
                const int running = raop_is_running(raop);
                if (running != 0 && running != 1)
                    host.problem("raop_is_running gave " + std::to_string(running));
            }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 4));
        });
        // The only thread that stops and starts the receiver; each start takes the next delivery.
        workers.add(500, [&, turn = size_t{0}](std::mt19937 &rng) mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(250 + rng() % 400));
            {
                Watchdog w("raop_stop", call_limit);
                raop_stop(raop);
            }
            if (host.open_streams() != 0)
                host.problem("raop_stop returned with " + std::to_string(host.open_streams()) +
                             " streams open");
            const Delivery next = static_cast<Delivery>(++turn % delivery_count);
            host.current_delivery_ = next == Delivery::today  ? 0
                                     : next == Delivery::push ? RAOP_DELIVERY_PUSH
                                                              : RAOP_DELIVERY_PULL;
            if (raop_set_timed_callbacks(raop, host.timed(next)) != 0)
                host.problem("raop_set_timed_callbacks refused");
            unsigned short p = port;
            int started = 0;
            for (int attempt = 0; attempt < 40 && started != 1; attempt++) {
                if (attempt == 20) p = 0; // the port was taken meanwhile: any port
                Watchdog w("raop_start", call_limit);
                started = raop_start(raop, &p, support::test_hwaddr, 6, nullptr);
                if (started != 1) std::this_thread::sleep_for(50ms);
            }
            if (started != 1) host.problem("raop_start failed: " + std::to_string(started));
            port = p;
            host.count(restarts);
        });
        std::this_thread::sleep_for(duration);
        workers.stop();
    }

    // Quiet now: every stream that opened has closed once the receiver stops.
    {
        Watchdog watchdog("the last raop_stop", call_limit);
        raop_stop(raop);
    }
    EXPECT_EQ(host.open_streams(), 0) << "streams whose audio_open had no audio_close";
    EXPECT_EQ(host.counted(closes), static_cast<long>(host.opened()));

    // A well-behaved sender is served, bit for bit.
    {
        Watchdog watchdog("the well-behaved sender", 3 * call_limit);
        host.stop_ending();
        host.keep_pcm();
        host.current_delivery_ = 0;
        raop_set_second_sender_callback(raop, nullptr, nullptr);
        raop_set_paced(raop, 1);
        raop_set_log_level(raop, 7);
        ASSERT_EQ(raop_set_timed_callbacks(raop, nullptr), 0);
        unsigned short p = port;
        ASSERT_EQ(raop_start(raop, &p, support::test_hwaddr, 6, nullptr), 1);
        const Source &source = sources()[0];
        const size_t before = host.opened();
        Client client(p);
        rtp_sender::Sender rtp(source.stream);
        const rtsp_peer::UdpPorts ports =
            rtsp_peer::start_udp_stream(client, url, rtp.control_port(), rtp.timing_port(), source.body);
        ASSERT_NE(ports.data, 0) << "the receiver did not take the sender";
        rtp.set_udp_ports(ports.data, ports.control, ports.timing);
        rtp.send_packets(0, 8);
        const Bytes expected = source.stream.pcm_bytes(0, 8);
        EXPECT_TRUE(
            support::eventually([&] { return host.last_stream().first.size() >= expected.size(); }, 10s));
        EXPECT_EQ(host.opened(), before + 1);
        EXPECT_EQ(host.last_stream().first, expected);
        const auto teardown = client.request("TEARDOWN", url);
        ASSERT_TRUE(teardown);
        EXPECT_EQ(teardown->status, 200);
        EXPECT_TRUE(host.last_stream().second) << "TEARDOWN left the stream open";
    }

    std::string summary;
    for (size_t c = 0; c < count_size; c++)
        summary += std::string(c ? ", " : "") + count_names[c] + " " + std::to_string(host.counted(Count(c)));
    std::printf("stress for %lld ms: %s\n", static_cast<long long>(duration.count()), summary.c_str());
    // The stress did what it is for.
    for (Count c : {opens_today,
                    opens_push,
                    opens_pull,
                    ends_by_host_thread,
                    ends_by_callback,
                    timing_calls,
                    due_calls,
                    pulls,
                    log_lines_a,
                    log_lines_b,
                    log_lines_handler,
                    sink_swaps,
                    decided_refuse,
                    decided_accept,
                    decided_take_over,
                    restarts,
                    sessions_torn_down,
                    sessions_vanished,
                    sessions_reset,
                    sessions_set_up_again,
                    sessions_announced_again,
                    flushes})
        EXPECT_GT(host.counted(c), 0) << count_names[c] << " never happened";
    std::string problems;
    for (const std::string &p : host.problems())
        problems += "\n  " + p;
    EXPECT_EQ(host.problems_total(), 0) << problems;
    {
        Watchdog watchdog("raop_destroy", call_limit);
        raop_destroy(raop);
    }
}

} // namespace
