// SPDX-License-Identifier: MIT
// A host that calls the receiver from inside every callback, as raop.h allows there: the log
// callback and the log handler, today's callbacks, the timed ones (push and pull delivery) and the
// second-sender callback, over a real stream on loopback (ANNOUNCE, SETUP, RECORD, sync and audio
// packets, volume, metadata, cover art, a refused second sender, FLUSH, TEARDOWN). The same host
// ends its stream from each callback in turn. Last, a host thread held inside raop_stream_end
// while its stream ends and its session goes (the test seam of raop_stream.h). Every step runs
// under a watchdog: a call that deadlocks aborts the process with the step's name.
#include "raop.h"
#include "raop_stream.h" // raop_stream_test_end_pause

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/receiver.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"
#include "support/stream_registry.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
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
// A step that takes longer than this has deadlocked (sanitizer builds on a busy machine included).
constexpr auto step_limit = 10s;
constexpr int min_latency = 11025; // the SDP's a=min-latency
constexpr int64_t second = 1'000'000'000;
constexpr int64_t sender_offset = 1000 * second; // the sender's clock: CLOCK_MONOTONIC + 1000 s
constexpr uint32_t rtp_now = 1'000'000;          // the frame heard when the first sync is sent
constexpr uint32_t first_rtp = rtp_now + 88200;  // the first packet's, 2 s later
const Bytes metadata = {'m', 'i', 'n', 'm', 0, 0, 0, 5, 'T', 'i', 't', 'l', 'e'};
const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xff, 0xd9};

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

// A sync packet: frame `rtp` is heard now on the sender's clock, which sends 88200 frames ahead.
Bytes sync_packet(uint32_t rtp, bool first)
{
    const int64_t t = now_ns() + sender_offset;
    const uint64_t ntp =
        (static_cast<uint64_t>(t / second) << 32) | ((static_cast<uint64_t>(t % second) << 32) / second);
    Bytes sync = {static_cast<uint8_t>(first ? 0x90 : 0x80), 0xd4, 0x00, 0x07};
    put32(sync, rtp);
    put32(sync, static_cast<uint32_t>(ntp >> 32));
    put32(sync, static_cast<uint32_t>(ntp));
    put32(sync, rtp + 88200);
    return sync;
}

const alac_stream::Stream &test_stream()
{
    static const alac_stream::Stream stream(
        alac_stream::Options{.packets = 24, .first_timestamp = first_rtp});
    return stream;
}

std::string announce_body()
{
    const alac_stream::Stream &s = test_stream();
    return rtsp_peer::announce_body(s.fmtp(), "127.0.0.1",
                                    support::test_key().wrap(Bytes(s.aeskey(), s.aeskey() + 16)),
                                    rtsp_peer::base64_unpadded(s.aesiv(), 16)) +
           "a=min-latency:" + std::to_string(min_latency) + "\r\n";
}

// A request whose connection may already be gone: nullopt then.
std::optional<rtsp_peer::Response> try_request(Client &client, const std::string &method,
                                               std::vector<std::pair<std::string, std::string>> headers = {},
                                               const std::string &body = "")
{
    try {
        return client.request(method, url, std::move(headers), body, 3s);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
}

int status_of(const std::optional<rtsp_peer::Response> &response)
{
    return response ? response->status : 0;
}

enum class Delivery { today, push, pull };

const char *delivery_name(Delivery d)
{
    return d == Delivery::today ? "Today" : d == Delivery::push ? "Push" : "Pull";
}

// The callbacks, each a place from which the host calls the receiver.
enum class Where {
    log_callback,
    log_handler,
    audio_open,
    audio_write,
    audio_close,
    audio_flush,
    audio_volume,
    audio_metadata,
    audio_coverart,
    stream_open,
    audio_timed,
    timeline,
    second_sender,
};
constexpr size_t where_count = 13;
const char *const where_names[where_count] = {
    "log_callback", "log_handler",  "audio_open",     "audio_write",    "audio_close",
    "audio_flush",  "audio_volume", "audio_metadata", "audio_coverart", "stream_open",
    "audio_timed",  "timeline",     "second_sender"};
const char *name(Where where)
{
    return where_names[static_cast<size_t>(where)];
}

class CallingHost;
// The host whose log callback runs: a log callback has no context pointer.
std::atomic<CallingHost *> calling_host{nullptr};

// The host: every callback records that it ran, checks what it got, and calls every function
// raop.h allows from there: raop_is_running, raop_set_log_level, raop_set_log_callback and
// raop_set_log_handler (in turn, so that both sinks are reached), raop_set_second_sender_callback,
// raop_set_paced, and for each stream the host may call for (its own stream in its callbacks, every
// registered stream anywhere) raop_stream_get_timing, raop_stream_due_ns and raop_stream_pull.
// When told to, one callback ends a stream (raop_stream_end). What does not hold is kept in
// problems() instead of failing on the library's thread.
class CallingHost
{
  public:
    // One stream as the host sees it: the handle given to its callbacks.
    struct Stream {
        raop_stream_t *stream = nullptr; // timed delivery only
        std::atomic<bool> closed{false};
        std::atomic<int> writes{0};            // audio_write or audio_timed calls
        std::atomic<bool> end_returned{false}; // the host's raop_stream_end for it has returned
        std::atomic<int> audio_after_end{0};   // audio_timed calls that came after that
        std::atomic<bool> ended_on_its_thread{false};
    };

    explicit CallingHost(Delivery delivery) : delivery_(delivery)
    {
        timed_.size = sizeof timed_;
        timed_.delivery = delivery == Delivery::pull ? RAOP_DELIVERY_PULL : RAOP_DELIVERY_PUSH;
        timed_.stream_open = stream_open;
        timed_.audio_timed = delivery == Delivery::push ? audio_timed : nullptr;
        timed_.timeline = timeline;
        calling_host = this;
    }
    ~CallingHost() { calling_host = nullptr; }
    CallingHost(const CallingHost &) = delete;
    CallingHost &operator=(const CallingHost &) = delete;

    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = audio_open;
        cbs.audio_write = audio_write;
        cbs.audio_close = audio_close;
        cbs.audio_flush = audio_flush;
        cbs.audio_volume = audio_volume;
        cbs.audio_metadata = audio_metadata;
        cbs.audio_coverart = audio_coverart;
        return cbs;
    }
    const raop_timed_callbacks_t *timed() const { return delivery_ == Delivery::today ? nullptr : &timed_; }
    Delivery delivery() const { return delivery_; }

    // The receiver, once made: set before anything can call back.
    void set_raop(raop_t *raop) { raop_ = raop; }
    // The second-sender callback's answer.
    void decide(int decision) { decision_ = decision; }
    // The first call of `where` after this ends a stream: its own in a stream's callbacks, a
    // registered one elsewhere.
    void end_from(Where where) { end_from_ = static_cast<int>(where); }
    std::optional<Where> ended_from() const
    {
        const int w = ended_from_.load();
        return w < 0 ? std::nullopt : std::optional<Where>(static_cast<Where>(w));
    }

    int reached(Where where) const { return reached_[static_cast<size_t>(where)].load(); }
    std::vector<std::string> problems() const
    {
        std::lock_guard lock(mutex_);
        return problems_;
    }
    // Stream `number` (from 1), or null.
    Stream *stream(size_t number) const
    {
        std::lock_guard lock(mutex_);
        return number >= 1 && number <= streams_.size() ? streams_[number - 1].get() : nullptr;
    }
    size_t opened() const
    {
        std::lock_guard lock(mutex_);
        return streams_.size();
    }
    size_t closed() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(
            std::count_if(streams_.begin(), streams_.end(), [](const auto &s) { return s->closed.load(); }));
    }
    float volume() const { return volume_; }
    Bytes metadata_received() const
    {
        std::lock_guard lock(mutex_);
        return metadata_;
    }
    Bytes coverart_received() const
    {
        std::lock_guard lock(mutex_);
        return coverart_;
    }
    support::StreamRegistry &registry() { return registry_; }

    // Waits until `condition` holds, asking again after every callback and every 10 ms (the
    // library hands pull delivery's audio on without a callback). The condition runs without a
    // lock of the host's.
    bool wait(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard lock(wait_mutex_);
                seen = callbacks_seen_;
            }
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock lock(wait_mutex_);
            changed_.wait_for(lock, 10ms, [&] { return callbacks_seen_ != seen; });
        }
    }

    static void log_callback(int level, const char *message)
    {
        if (CallingHost *host = calling_host.load()) host->log_line(Where::log_callback, level, message);
    }
    static void log_handler(void *opaque, int level, const char *message)
    {
        auto *host = static_cast<CallingHost *>(opaque);
        if (host != calling_host.load()) {
            std::fprintf(stderr, "log handler got a host pointer that is not the one set\n");
            std::abort();
        }
        host->log_line(Where::log_handler, level, message);
    }
    static int second_sender(void *opaque, const char *sender, const char *playing)
    {
        auto *host = static_cast<CallingHost *>(opaque);
        if (std::string(sender) != "127.0.0.1" || std::string(playing) != "127.0.0.1")
            host->problem(Where::second_sender, std::string("asked for ") + sender + " while " + playing);
        host->call_all(Where::second_sender, nullptr);
        host->maybe_end(Where::second_sender, nullptr);
        return host->decision_;
    }

  private:
    void problem(Where where, const std::string &what)
    {
        std::lock_guard lock(mutex_);
        if (problems_.size() < 50) problems_.push_back(std::string(name(where)) + ": " + what);
    }
    void notify()
    {
        {
            std::lock_guard lock(wait_mutex_);
            callbacks_seen_++;
        }
        changed_.notify_all();
    }

    // The host's handle, checked: null (and a problem) when it is not an open stream of this host.
    Stream *stream_of(Where where, void *handle)
    {
        std::lock_guard lock(mutex_);
        for (const auto &s : streams_)
            if (s.get() == handle) {
                if (s->closed) break;
                return s.get();
            }
        if (problems_.size() < 50) problems_.push_back(std::string(name(where)) + ": a handle not open");
        return nullptr;
    }
    Stream *add_stream(raop_stream_t *stream)
    {
        auto s = std::make_unique<Stream>();
        s->stream = stream;
        std::lock_guard lock(mutex_);
        streams_.push_back(std::move(s));
        return streams_.back().get();
    }
    Stream *record_of(raop_stream_t *stream)
    {
        std::lock_guard lock(mutex_);
        for (const auto &s : streams_)
            if (s->stream == stream && !s->closed) return s.get();
        return nullptr;
    }

    void log_line(Where where, int level, const char *message)
    {
        if (level != 3 && level != 4 && level != 6 && level != 7)
            problem(where, "level " + std::to_string(level) + " for " + message);
        call_all(where, nullptr);
        maybe_end(where, nullptr);
    }

    // Everything the host may call from `where`; `own` is the stream whose callback this is.
    void call_all(Where where, Stream *own)
    {
        reached_[static_cast<size_t>(where)]++;
        const int running = raop_is_running(raop_);
        // Streams and second senders exist only while the receiver runs; a log line may come while
        // it starts or stops.
        const bool log = where == Where::log_callback || where == Where::log_handler;
        if (running != 1 && !(log && running == 0))
            problem(where, "raop_is_running gave " + std::to_string(running));
        raop_set_log_level(raop_, 7); // everything, as the test runs
        raop_set_paced(raop_, 1);
        if (sink_turn_++ % 2 == 0) {
            raop_set_log_handler(raop_, log_handler, this);
        } else {
            raop_set_log_callback(raop_, log_callback);
        }
        raop_set_second_sender_callback(raop_, second_sender, this);
        if (own && own->stream) stream_calls(where, own->stream, true);
        registry_.with_each([&](raop_stream_t *s) { stream_calls(where, s, false); });
        notify();
    }

    // The stream functions for `s`, which the host may call for now; on the stream's own receive
    // thread (`own`) its timeline cannot move between two calls.
    void stream_calls(Where where, raop_stream_t *s, bool own)
    {
        raop_stream_timing_t t{};
        t.size = sizeof t;
        const int known = raop_stream_get_timing(s, &t);
        if (known != 0 && known != 1) problem(where, "raop_stream_get_timing gave " + std::to_string(known));
        if (known == 1 && !(t.ns_per_frame > 0)) problem(where, "a known timeline without ns_per_frame");
        if (t.min_latency != min_latency) problem(where, "min_latency " + std::to_string(t.min_latency));
        raop_stream_timing_t small{};
        small.size = sizeof small - 1;
        if (raop_stream_get_timing(s, &small) != -1 || small.synced != 0)
            problem(where, "a record too small was filled");
        int64_t due = 0;
        const int has_due = raop_stream_due_ns(s, t.rtp, &due);
        if (has_due != 0 && has_due != 1)
            problem(where, "raop_stream_due_ns gave " + std::to_string(has_due));
        if (own && known == 1 && (has_due != 1 || std::llabs(due - t.due_ns) > 1'000'000))
            problem(where, "raop_stream_due_ns of the timing's frame disagrees with raop_stream_get_timing");

        Stream *record = record_of(s);
        const bool ended = record && record->end_returned;
        std::array<int16_t, 2 * 64> pcm;
        pcm.fill(0x5555);
        const std::optional<int> pulled = registry_.pull(s, now_ns(), pcm.data(), 64);
        if (!pulled) return; // no longer registered: its audio_close has begun
        const bool silent = std::all_of(pcm.begin(), pcm.end(), [](int16_t v) { return v == 0; });
        if (delivery_ == Delivery::push && (*pulled != -1 || !silent))
            problem(where, "raop_stream_pull in push delivery gave " + std::to_string(*pulled));
        if (delivery_ == Delivery::pull && (*pulled < 0 || *pulled > 64))
            problem(where, "raop_stream_pull gave " + std::to_string(*pulled));
        if (delivery_ == Delivery::pull && ended && (*pulled != 0 || !silent))
            problem(where, "raop_stream_pull after raop_stream_end gave " + std::to_string(*pulled));
    }

    // Ends a stream from `where` when told to, once.
    void maybe_end(Where where, Stream *own)
    {
        if (end_from_ != static_cast<int>(where) || ended_from_ >= 0) return;
        auto end = [&](raop_stream_t *s) {
            int expected = -1;
            if (!ended_from_.compare_exchange_strong(expected, static_cast<int>(where))) return;
            raop_stream_end(s);
            raop_stream_end(s); // a second call does nothing
            Stream *record = own ? own : record_of(s);
            if (!record) return;
            record->ended_on_its_thread = own != nullptr;
            record->end_returned = true;
            // No audio from now on: pull delivery gives silence.
            std::array<int16_t, 2 * 64> pcm;
            pcm.fill(0x5555);
            const std::optional<int> pulled = registry_.pull(s, now_ns(), pcm.data(), 64);
            const int wanted = delivery_ == Delivery::pull ? 0 : -1;
            if (pulled &&
                (*pulled != wanted || std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return v; })))
                problem(where,
                        "raop_stream_pull right after raop_stream_end gave " + std::to_string(*pulled));
        };
        if (own && own->stream) {
            end(own->stream);
        } else if (!own) {
            registry_.with_any(0, end);
        }
        notify();
    }

    static CallingHost *host_of(void *opaque) { return static_cast<CallingHost *>(opaque); }

    static void *audio_open(void *opaque, int bits, int channels, int samplerate)
    {
        CallingHost *host = host_of(opaque);
        if (host->delivery_ != Delivery::today) host->problem(Where::audio_open, "called in timed delivery");
        if (bits != 16 || channels != 2 || samplerate != 44100) host->problem(Where::audio_open, "format");
        Stream *s = host->add_stream(nullptr);
        host->call_all(Where::audio_open, s);
        return s;
    }
    static void audio_write(void *opaque, void *handle, const void *, int datalen)
    {
        CallingHost *host = host_of(opaque);
        Stream *s = host->stream_of(Where::audio_write, handle);
        if (!s) return;
        if (datalen != static_cast<int>(test_stream().frame_bytes()))
            host->problem(Where::audio_write, "length " + std::to_string(datalen));
        s->writes++;
        host->call_all(Where::audio_write, s);
    }
    static void audio_close(void *opaque, void *handle)
    {
        CallingHost *host = host_of(opaque);
        Stream *s = host->stream_of(Where::audio_close, handle);
        if (!s) return;
        host->call_all(Where::audio_close, s);
        host->maybe_end(Where::audio_close, s);
        // The stream is valid until this returns: the host's threads stop calling for it first.
        if (s->stream && !host->registry_.remove(s->stream, step_limit / 2))
            host->problem(Where::audio_close, "a host thread stayed inside a raop_stream_* call");
        s->closed = true;
        host->notify();
    }
    static void audio_flush(void *opaque, void *handle)
    {
        CallingHost *host = host_of(opaque);
        if (Stream *s = host->stream_of(Where::audio_flush, handle)) {
            host->call_all(Where::audio_flush, s);
            host->maybe_end(Where::audio_flush, s);
        }
    }
    static void audio_volume(void *opaque, void *handle, float volume)
    {
        CallingHost *host = host_of(opaque);
        if (Stream *s = host->stream_of(Where::audio_volume, handle)) {
            host->volume_ = volume;
            host->call_all(Where::audio_volume, s);
            host->maybe_end(Where::audio_volume, s);
        }
    }
    static void audio_metadata(void *opaque, void *handle, const void *data, int datalen)
    {
        CallingHost *host = host_of(opaque);
        if (Stream *s = host->stream_of(Where::audio_metadata, handle)) {
            {
                std::lock_guard lock(host->mutex_);
                host->metadata_.assign(static_cast<const uint8_t *>(data),
                                       static_cast<const uint8_t *>(data) + datalen);
            }
            host->call_all(Where::audio_metadata, s);
            host->maybe_end(Where::audio_metadata, s);
        }
    }
    static void audio_coverart(void *opaque, void *handle, const void *data, int datalen)
    {
        CallingHost *host = host_of(opaque);
        if (Stream *s = host->stream_of(Where::audio_coverart, handle)) {
            {
                std::lock_guard lock(host->mutex_);
                host->coverart_.assign(static_cast<const uint8_t *>(data),
                                       static_cast<const uint8_t *>(data) + datalen);
            }
            host->call_all(Where::audio_coverart, s);
            host->maybe_end(Where::audio_coverart, s);
        }
    }
    static void *stream_open(void *opaque, const raop_stream_info_t *info)
    {
        CallingHost *host = host_of(opaque);
        if (info->size != sizeof(raop_stream_info_t) || !info->stream || info->bits != 16 ||
            info->channels != 2 || info->samplerate != 44100 || info->family != 4 ||
            std::string(info->address_text) != "127.0.0.1" || info->min_latency != min_latency)
            host->problem(Where::stream_open, "the stream's info");
        if (!info->stream) return nullptr;
        host->registry_.add(info->stream);
        Stream *s = host->add_stream(info->stream);
        host->call_all(Where::stream_open, s);
        host->maybe_end(Where::stream_open, s);
        return s;
    }
    static void audio_timed(void *opaque, void *handle, const void *, int datalen, uint32_t rtp, int64_t due)
    {
        CallingHost *host = host_of(opaque);
        Stream *s = host->stream_of(Where::audio_timed, handle);
        if (!s) return;
        if (s->end_returned) s->audio_after_end++;
        if (datalen != static_cast<int>(test_stream().frame_bytes()))
            host->problem(Where::audio_timed, "length " + std::to_string(datalen));
        int64_t asked = 0;
        if (raop_stream_due_ns(s->stream, rtp, &asked) != 1 || std::llabs(asked - due) > 1'000'000)
            host->problem(Where::audio_timed, "raop_stream_due_ns disagrees with the packet's due time");
        s->writes++;
        host->call_all(Where::audio_timed, s);
        host->maybe_end(Where::audio_timed, s);
    }
    static void timeline(void *opaque, void *handle, int reason, uint32_t rtp, int64_t due)
    {
        CallingHost *host = host_of(opaque);
        Stream *s = host->stream_of(Where::timeline, handle);
        if (!s) return;
        if (reason < RAOP_TIMELINE_START || reason > RAOP_TIMELINE_RESYNC)
            host->problem(Where::timeline, "reason " + std::to_string(reason));
        raop_stream_timing_t t{};
        t.size = sizeof t;
        int64_t asked = 0;
        if (raop_stream_get_timing(s->stream, &t) != 1 || raop_stream_due_ns(s->stream, rtp, &asked) != 1 ||
            std::llabs(asked - due) > 1'000'000)
            host->problem(Where::timeline, "the timeline told is not the one raop_stream_* give");
        host->call_all(Where::timeline, s);
        host->maybe_end(Where::timeline, s);
    }

    const Delivery delivery_;
    raop_timed_callbacks_t timed_{};
    raop_t *raop_ = nullptr;
    std::atomic<int> decision_{RAOP_SECOND_SENDER_REFUSE};
    std::atomic<int> end_from_{-1};
    std::atomic<int> ended_from_{-1};
    std::array<std::atomic<int>, where_count> reached_{};
    std::atomic<unsigned> sink_turn_{0};
    std::atomic<float> volume_{1.0f};
    support::StreamRegistry registry_;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::string> problems_;
    Bytes metadata_, coverart_;

    std::mutex wait_mutex_;
    std::condition_variable changed_;
    uint64_t callbacks_seen_ = 0; // guarded by wait_mutex_
};

// A receiver for `host`: its callbacks, its timed delivery, started on a free port. Its log lines
// go to log_lines::Log until calling_log() gives them to the host's log callback. Start, stop and
// destroy run under a watchdog.
class HostReceiver
{
  public:
    explicit HostReceiver(CallingHost &host, bool calling_log_from_start = false)
    {
        raop_callbacks_t cbs = host.callbacks();
        raop_ = raop_init(4, &cbs, support::test_key().pem().c_str());
        if (!raop_) throw std::runtime_error("raop_init failed");
        host.set_raop(raop_);
        if (host.timed() && raop_set_timed_callbacks(raop_, host.timed()) != 0)
            throw std::runtime_error("timed callbacks refused");
        log_lines::Log::clear();
        if (calling_log_from_start) {
            calling_log();
        } else {
            raop_set_log_callback(raop_, log_lines::Log::callback);
        }
        if (start() != 1) throw std::runtime_error("raop_start failed");
    }
    ~HostReceiver()
    {
        Watchdog watchdog("raop_destroy", step_limit);
        raop_destroy(raop_);
    }
    HostReceiver(const HostReceiver &) = delete;
    HostReceiver &operator=(const HostReceiver &) = delete;

    int start()
    {
        Watchdog watchdog("raop_start", step_limit);
        return raop_start(raop_, &port_, support::test_hwaddr, 6, nullptr);
    }
    void stop()
    {
        Watchdog watchdog("raop_stop", step_limit);
        raop_stop(raop_);
    }
    void calling_log() { raop_set_log_callback(raop_, CallingHost::log_callback); }
    raop_t *get() const { return raop_; }
    uint16_t port() const { return port_; }

  private:
    raop_t *raop_ = nullptr;
    unsigned short port_ = 0;
};

// One sender: its RTSP connection and its RTP side. Packets go out only once the receiver
// answered the dialogue with its ports.
struct Sender {
    Client client;
    rtp_sender::Sender rtp{test_stream()};
    bool started = false;

    explicit Sender(uint16_t port) : client(port) {}

    // ANNOUNCE, SETUP, RECORD: true when all were answered 200.
    bool start()
    {
        const auto ports =
            rtsp_peer::start_udp_stream(client, url, rtp.control_port(), rtp.timing_port(), announce_body());
        if (ports.data == 0) return false;
        rtp.set_udp_ports(ports.data, ports.control, ports.timing);
        started = true;
        return true;
    }
    void sync(bool first = true)
    {
        if (started) rtp.send_control(sync_packet(rtp_now, first));
    }
    void packets(size_t first, size_t last)
    {
        if (started) rtp.send_packets(first, last);
    }
    std::optional<rtsp_peer::Response> set_parameter(const std::string &type, const Bytes &body)
    {
        return try_request(client, "SET_PARAMETER", {{"Content-Type", type}},
                           std::string(body.begin(), body.end()));
    }
    std::optional<rtsp_peer::Response> flush()
    {
        return try_request(client, "FLUSH",
                           {{"RTP-Info", "seq=12;rtptime=" + std::to_string(first_rtp + 12 * 352)}});
    }
};

const Bytes volume_parameter = {'v', 'o', 'l', 'u', 'm', 'e', ':', ' ', '-', '2', '0', '\r', '\n'};

// The frames a stream has handed on (timed delivery), under the host's registration; 0 when the
// stream is gone.
uint64_t written_frames(CallingHost &host, raop_stream_t *stream)
{
    uint64_t frames = 0;
    host.registry().with(stream, [&](raop_stream_t *s) {
        raop_stream_timing_t t{};
        t.size = sizeof t;
        raop_stream_get_timing(s, &t);
        frames = t.written_frames;
    });
    return frames;
}

// How many frames a stream has handed to the host so far.
bool audio_arrived(CallingHost &host, size_t number, int packets)
{
    CallingHost::Stream *s = host.stream(number);
    if (!s) return false;
    if (host.delivery() == Delivery::pull) return written_frames(host, s->stream) >= uint64_t(packets) * 352;
    return s->writes >= packets;
}

// The host's audio thread in pull delivery: asks every registered stream for the frames due now,
// every few milliseconds.
class AudioThread
{
  public:
    explicit AudioThread(CallingHost &host) : host_(host)
    {
        if (host.delivery() == Delivery::pull) thread_ = std::thread([this] { run(); });
    }
    ~AudioThread()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    AudioThread(const AudioThread &) = delete;
    AudioThread &operator=(const AudioThread &) = delete;
    int bad_results() const { return bad_; }

  private:
    void run()
    {
        std::vector<int16_t> pcm(2 * 256);
        while (!stop_) {
            host_.registry().with_each([&](raop_stream_t *s) {
                const std::optional<int> n = host_.registry().pull(s, now_ns(), pcm.data(), 256);
                if (n && (*n < 0 || *n > 256)) bad_++;
            });
            std::this_thread::sleep_for(5ms);
        }
    }
    CallingHost &host_;
    std::atomic<bool> stop_{false};
    std::atomic<int> bad_{0};
    std::thread thread_;
};

std::string problems_text(const CallingHost &host)
{
    std::string text;
    for (const std::string &p : host.problems())
        text += "\n  " + p;
    return text;
}

// ---------------------------------------------------------------------------------------------
// The log callback and handler call the receiver while it starts and stops.

TEST(HostSafety, TheLogCallbackAndHandlerCallTheReceiverWhileItStartsAndStops)
{
    CallingHost host(Delivery::today);
    HostReceiver receiver(host, true);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        if (round > 0) {
            const int lines_before = host.reached(Where::log_callback) + host.reached(Where::log_handler);
            ASSERT_EQ(receiver.start(), 1);
            // The start logs its sockets, on this thread, into a callback that asks the receiver.
            EXPECT_GT(host.reached(Where::log_callback) + host.reached(Where::log_handler), lines_before);
        }
        EXPECT_EQ(raop_is_running(receiver.get()), 1);
        EXPECT_EQ(receiver.start(), 0) << "already running";
        {
            Watchdog watchdog("OPTIONS", step_limit);
            Client client(receiver.port());
            EXPECT_EQ(status_of(try_request(client, "OPTIONS")), 200);
        }
        receiver.stop();
        EXPECT_EQ(raop_is_running(receiver.get()), 0);
    }
    EXPECT_GT(host.reached(Where::log_callback), 0);
    EXPECT_GT(host.reached(Where::log_handler), 0);
    EXPECT_TRUE(host.problems().empty()) << problems_text(host);
}

// ---------------------------------------------------------------------------------------------
// Every callback of a whole stream calls what raop.h allows there.

class EveryCallback : public testing::TestWithParam<Delivery>
{
};

TEST_P(EveryCallback, CallsWhatTheHeaderAllowsThereAndGetsSaneAnswers)
{
    const Delivery delivery = GetParam();
    CallingHost host(delivery);
    HostReceiver receiver(host);
    receiver.calling_log();
    raop_set_second_sender_callback(receiver.get(), CallingHost::second_sender, &host);
    AudioThread audio(host);
    {
        Watchdog watchdog("the stream's dialogue, audio and parameters", step_limit * 2);
        Sender sender(receiver.port());
        ASSERT_TRUE(sender.start());
        ASSERT_TRUE(host.wait([&] { return host.opened() == 1; })) << "the stream did not open";
        if (delivery != Delivery::today) {
            sender.sync();
            ASSERT_TRUE(host.wait([&] { return host.reached(Where::timeline) > 0; })) << "no timeline";
        }
        sender.packets(0, 12);
        ASSERT_TRUE(host.wait([&] { return audio_arrived(host, 1, 12); })) << "the audio did not arrive";

        ASSERT_EQ(status_of(sender.set_parameter("text/parameters", volume_parameter)), 200);
        ASSERT_TRUE(host.wait([&] { return host.reached(Where::audio_volume) > 0; }));
        ASSERT_EQ(status_of(sender.set_parameter("application/x-dmap-tagged", metadata)), 200);
        ASSERT_TRUE(host.wait([&] { return host.reached(Where::audio_metadata) > 0; }));
        ASSERT_EQ(status_of(sender.set_parameter("image/jpeg", jpeg)), 200);
        ASSERT_TRUE(host.wait([&] { return host.reached(Where::audio_coverart) > 0; }));

        // A second sender while this one plays: the host is asked, and refuses.
        {
            Client other(receiver.port());
            EXPECT_EQ(status_of(try_request(other, "ANNOUNCE", {{"Content-Type", "application/sdp"}},
                                            announce_body())),
                      453);
        }
        EXPECT_EQ(host.reached(Where::second_sender), 1);

        ASSERT_EQ(status_of(sender.flush()), 200);
        ASSERT_TRUE(host.wait([&] { return host.reached(Where::audio_flush) > 0; }));
        if (delivery != Delivery::today) {
            std::this_thread::sleep_for(20ms); // syncs closer than 10 ms to the last are not read
            sender.sync();
            ASSERT_TRUE(host.wait([&] { return host.reached(Where::timeline) > 1; })) << "no new timeline";
        }
        sender.packets(12, 24);
        ASSERT_TRUE(host.wait([&] { return audio_arrived(host, 1, 24); }));
        if (delivery == Delivery::pull) {
            // The frames due when the first packet is due are the stream's.
            CallingHost::Stream *s = host.stream(1);
            int64_t due = 0;
            std::vector<int16_t> pcm(2 * 352);
            std::optional<int> pulled;
            host.registry().with(s->stream, [&](raop_stream_t *stream) {
                if (raop_stream_due_ns(stream, first_rtp + 12 * 352, &due) == 1)
                    pulled = host.registry().pull(stream, due, pcm.data(), 352);
            });
            ASSERT_TRUE(pulled);
            EXPECT_GT(*pulled, 0);
        }

        ASSERT_EQ(status_of(try_request(sender.client, "TEARDOWN")), 200);
        ASSERT_TRUE(host.wait([&] { return host.closed() == 1; })) << "no audio_close";
    }
    receiver.stop();

    std::vector<Where> expected = {Where::log_callback,   Where::log_handler,  Where::audio_close,
                                   Where::audio_flush,    Where::audio_volume, Where::audio_metadata,
                                   Where::audio_coverart, Where::second_sender};
    std::vector<Where> never;
    if (delivery == Delivery::today) {
        expected.insert(expected.end(), {Where::audio_open, Where::audio_write});
        never = {Where::stream_open, Where::audio_timed, Where::timeline};
    } else {
        expected.insert(expected.end(), {Where::stream_open, Where::timeline});
        never = {Where::audio_open, Where::audio_write};
        (delivery == Delivery::push ? expected : never).push_back(Where::audio_timed);
    }
    for (Where w : expected)
        EXPECT_GT(host.reached(w), 0) << name(w) << " was not reached";
    for (Where w : never)
        EXPECT_EQ(host.reached(w), 0) << name(w) << " ran in this delivery";
    EXPECT_FLOAT_EQ(host.volume(), -20.0f);
    EXPECT_EQ(host.metadata_received(), metadata);
    EXPECT_EQ(host.coverart_received(), jpeg);
    EXPECT_EQ(audio.bad_results(), 0);
    EXPECT_TRUE(host.problems().empty()) << problems_text(host);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, EveryCallback,
                         testing::Values(Delivery::today, Delivery::push, Delivery::pull),
                         [](const testing::TestParamInfo<Delivery> &p) { return delivery_name(p.param); });

// ---------------------------------------------------------------------------------------------
// The host ends its stream from each callback: no audio reaches it afterwards, audio_close comes,
// the sender's connection closes, and the receiver takes the next sender.

struct EndCase {
    Delivery delivery;
    Where where;
};

class EndFrom : public testing::TestWithParam<EndCase>
{
};

TEST_P(EndFrom, EndsTheStreamAndTheReceiverTakesTheNextSender)
{
    const EndCase c = GetParam();
    CallingHost host(c.delivery);
    HostReceiver receiver(host);
    receiver.calling_log();
    host.decide(RAOP_SECOND_SENDER_ACCEPT);
    raop_set_second_sender_callback(receiver.get(), CallingHost::second_sender, &host);
    host.end_from(c.where);
    AudioThread audio(host);
    Watchdog watchdog("a stream the host ends from " + std::string(name(c.where)), step_limit * 2);

    // The whole dialogue; whatever comes after the end meets a stream or connection that is gone.
    Sender first(receiver.port());
    first.start();
    auto ended = [&] { return host.closed() >= 1; };
    host.wait([&] { return host.opened() >= 1; });
    first.sync();
    host.wait([&] { return ended() || host.reached(Where::timeline) > 0; });
    first.packets(0, 8);
    host.wait([&] { return ended() || audio_arrived(host, 1, 8); });
    first.set_parameter("text/parameters", volume_parameter);
    host.wait([&] { return ended() || host.reached(Where::audio_volume) > 0; });
    first.set_parameter("application/x-dmap-tagged", metadata);
    host.wait([&] { return ended() || host.reached(Where::audio_metadata) > 0; });
    first.set_parameter("image/jpeg", jpeg);
    host.wait([&] { return ended() || host.reached(Where::audio_coverart) > 0; });
    first.flush();
    host.wait([&] { return ended() || host.reached(Where::audio_flush) > 0; });
    // A second sender's ANNOUNCE asks the host while the first plays, if it still does.
    std::optional<Sender> next;
    if (c.where == Where::second_sender) {
        next.emplace(receiver.port());
        EXPECT_TRUE(next->start());
    }
    if (c.where == Where::audio_close) try_request(first.client, "TEARDOWN");

    ASSERT_TRUE(host.wait(ended)) << "no audio_close after the end";
    ASSERT_EQ(host.ended_from(), c.where) << "the stream was not ended from " << name(c.where);
    // (A TEARDOWN ended the stream that audio_close ends again: its connection may stay.)
    if (c.where != Where::audio_close) {
        EXPECT_TRUE(first.client.ended_by_peer(3s)) << "the sender's connection stayed open";
    }
    CallingHost::Stream *s = host.stream(1);
    ASSERT_NE(s, nullptr);
    // On its own thread the end is at once; from another thread a packet on its way may still come.
    EXPECT_LE(s->audio_after_end, s->ended_on_its_thread ? 0 : 1);
    if (c.where != Where::audio_close) {
        EXPECT_EQ(host.reached(Where::audio_close), 1) << "audio_close came more than once";
    }

    // The next sender streams as if nothing had happened.
    if (!next) {
        next.emplace(receiver.port());
        ASSERT_TRUE(next->start());
    }
    ASSERT_TRUE(host.wait([&] { return host.opened() == 2; })) << "the next stream did not open";
    if (c.delivery != Delivery::today) next->sync();
    next->packets(0, 4);
    EXPECT_TRUE(host.wait([&] { return audio_arrived(host, 2, 4); })) << "the next stream got no audio";
    EXPECT_EQ(status_of(try_request(next->client, "TEARDOWN")), 200);
    EXPECT_TRUE(host.wait([&] { return host.closed() == 2; }));
    EXPECT_EQ(audio.bad_results(), 0);
    EXPECT_TRUE(host.problems().empty()) << problems_text(host);
}

std::vector<EndCase> end_cases()
{
    std::vector<EndCase> cases;
    for (Delivery d : {Delivery::push, Delivery::pull})
        for (Where w : {Where::stream_open, Where::timeline, Where::audio_timed, Where::audio_volume,
                        Where::audio_metadata, Where::audio_coverart, Where::audio_flush, Where::audio_close,
                        Where::log_callback, Where::log_handler, Where::second_sender})
            if (!(d == Delivery::pull && w == Where::audio_timed)) cases.push_back({d, w});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EndFrom, testing::ValuesIn(end_cases()),
                         [](const testing::TestParamInfo<EndCase> &p) {
                             // "Push" and "audio_timed" make "PushAudioTimed".
                             std::string n = delivery_name(p.param.delivery);
                             bool word = true;
                             for (const char *c = name(p.param.where); *c; c++) {
                                 if (*c != '_') n += word ? static_cast<char>(std::toupper(*c)) : *c;
                                 word = *c == '_';
                             }
                             return n;
                         });

// ---------------------------------------------------------------------------------------------
// A host thread inside raop_stream_end while the stream ends. The test seam holds the thread
// between the end's mark and its wake of the receive loop, until the stream's audio_close has run
// and its session has been destroyed. The call began while the stream was valid, so it must finish
// on live memory; this host's audio_close does not wait for it.

// The seam: holds the ending thread until released (at most a few seconds).
struct EndPause {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    static void hold()
    {
        EndPause &p = instance();
        std::unique_lock lock(p.mutex);
        p.entered = true;
        p.changed.notify_all();
        p.changed.wait_for(lock, 10s, [&] { return p.released; });
    }
    static EndPause &instance()
    {
        static EndPause p;
        return p;
    }
    void reset()
    {
        std::lock_guard lock(mutex);
        entered = released = false;
    }
    bool wait_entered()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return entered; });
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// A plain timed host: records its streams and counts closes; audio_close waits for nothing.
class EndingHost
{
  public:
    explicit EndingHost(int delivery)
    {
        timed_.size = sizeof timed_;
        timed_.delivery = delivery;
        timed_.stream_open = [](void *opaque, const raop_stream_info_t *info) -> void * {
            auto *host = static_cast<EndingHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->streams_.push_back(info->stream);
            host->changed_.notify_all();
            return nullptr;
        };
        timed_.audio_timed = [](void *, void *, const void *, int, uint32_t, int64_t) {};
    }
    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = [](void *, int, int, int) -> void * { return nullptr; };
        cbs.audio_write = [](void *, void *, const void *, int) {};
        cbs.audio_close = [](void *opaque, void *) {
            auto *host = static_cast<EndingHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->closes_++;
            host->changed_.notify_all();
        };
        return cbs;
    }
    const raop_timed_callbacks_t *timed() const { return &timed_; }
    bool wait(const std::function<bool(const std::vector<raop_stream_t *> &, int)> &condition)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return condition(streams_, closes_); });
    }
    raop_stream_t *stream(size_t index)
    {
        std::lock_guard lock(mutex_);
        return index < streams_.size() ? streams_[index] : nullptr;
    }

  private:
    raop_timed_callbacks_t timed_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<raop_stream_t *> streams_;
    int closes_ = 0;
};

// What else ends the stream while the host's thread is inside raop_stream_end.
enum class Meanwhile { nothing, teardown, sender_leaves, receiver_stops };

struct HeldEndCase {
    const char *name;
    int delivery;
    Meanwhile meanwhile;
};

class HeldEnd : public testing::TestWithParam<HeldEndCase>
{
  protected:
    void TearDown() override { raop_stream_test_end_pause = nullptr; }
};

TEST_P(HeldEnd, TheEndingThreadFinishesAfterTheStreamAndItsSessionAreGone)
{
    const HeldEndCase c = GetParam();
    EndingHost host(c.delivery);
    raop_callbacks_t cbs = host.callbacks();
    raop_t *raop = raop_init(4, &cbs, support::test_key().pem().c_str());
    ASSERT_NE(raop, nullptr);
    ASSERT_EQ(raop_set_timed_callbacks(raop, host.timed()), 0);
    log_lines::Log::clear();
    raop_set_log_callback(raop, log_lines::Log::callback);
    unsigned short port = 0;
    ASSERT_EQ(raop_start(raop, &port, support::test_hwaddr, 6, nullptr), 1);
    {
        Watchdog watchdog(std::string("a stream ended while ") + c.name, step_limit * 2);
        std::optional<Sender> sender(std::in_place, port);
        ASSERT_TRUE(sender->start());
        ASSERT_TRUE(host.wait([](const auto &streams, int) { return streams.size() == 1; }));
        raop_stream_t *stream = host.stream(0);
        sender->sync();
        sender->packets(0, 4);

        EndPause &pause = EndPause::instance();
        pause.reset();
        raop_stream_test_end_pause = EndPause::hold;
        std::atomic<bool> returned{false};
        std::thread ending([&] {
            raop_stream_end(stream);
            returned = true;
        });
        ASSERT_TRUE(pause.wait_entered()) << "raop_stream_end did not reach the seam";
        // Packets keep the receive loop waking, so that it sees the end's mark.
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            for (size_t i = 4; feeding; i = i + 1 < test_stream().size() ? i + 1 : 4) {
                sender->rtp.send_packet(i);
                std::this_thread::sleep_for(5ms);
            }
        });
        // TEARDOWN destroys the session before it is answered; the other ends close the connection.
        bool torn_down = false;
        switch (c.meanwhile) {
        case Meanwhile::nothing:
            break;
        case Meanwhile::teardown:
            torn_down = status_of(try_request(sender->client, "TEARDOWN")) == 200;
            break;
        case Meanwhile::sender_leaves:
            sender->client.close_now();
            break;
        case Meanwhile::receiver_stops:
            raop_stop(raop);
            break;
        }
        const bool closed = host.wait([](const auto &, int closes) { return closes == 1; });
        const bool destroyed = torn_down || support::eventually([] {
                                   return log_lines::Log::contains("6 Connection from 127.0.0.1 ended");
                               });
        // The session is destroyed right after that line; give it the moment.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(returned) << "raop_stream_end returned while held";
        pause.release();
        ending.join();
        feeding = false;
        feeder.join();
        raop_stream_test_end_pause = nullptr;
        ASSERT_TRUE(closed) << "no audio_close while the host's thread was inside raop_stream_end";
        ASSERT_TRUE(destroyed)
            << "the session was not destroyed while the host's thread was inside raop_stream_end";
        EXPECT_TRUE(returned);

        // The receiver takes the next sender.
        sender.reset();
        if (c.meanwhile == Meanwhile::receiver_stops) {
            ASSERT_EQ(raop_start(raop, &port, support::test_hwaddr, 6, nullptr), 1);
        }
        Sender next(port);
        ASSERT_TRUE(next.start());
        ASSERT_TRUE(host.wait([](const auto &streams, int) { return streams.size() == 2; }));
        next.sync();
        next.packets(0, 4);
        raop_stream_t *next_stream = host.stream(1);
        EXPECT_TRUE(support::eventually([&] {
            raop_stream_timing_t t{};
            t.size = sizeof t;
            raop_stream_get_timing(next_stream, &t);
            return t.written_frames >= 4 * 352;
        }));
        EXPECT_EQ(status_of(try_request(next.client, "TEARDOWN")), 200);
    }
    Watchdog watchdog("raop_destroy", step_limit);
    raop_destroy(raop);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldEnd,
    testing::Values(HeldEndCase{"PushTheEndAlone", RAOP_DELIVERY_PUSH, Meanwhile::nothing},
                    HeldEndCase{"PushTeardown", RAOP_DELIVERY_PUSH, Meanwhile::teardown},
                    HeldEndCase{"PushTheSenderLeaves", RAOP_DELIVERY_PUSH, Meanwhile::sender_leaves},
                    HeldEndCase{"PushTheReceiverStops", RAOP_DELIVERY_PUSH, Meanwhile::receiver_stops},
                    HeldEndCase{"PullTheEndAlone", RAOP_DELIVERY_PULL, Meanwhile::nothing},
                    HeldEndCase{"PullTheReceiverStops", RAOP_DELIVERY_PULL, Meanwhile::receiver_stops}),
    [](const testing::TestParamInfo<HeldEndCase> &p) { return std::string(p.param.name); });

} // namespace
