// SPDX-License-Identifier: MIT
// A FLUSH through the whole receiver over loopback, for each delivery shape (today's callbacks,
// timed push, timed pull): the audio sent after the FLUSH comes out, what was sent before it and
// still waited in the buffer does not. The receive thread is held in the host's volume callback
// while the FLUSH and the audio after it arrive, so that the loop applies the flush with that
// audio already waiting in its data socket, as it does when it is busy or reads in batches.
#include "raop.h"

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/receiver.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string url = "rtsp://127.0.0.1/3413821438";
constexpr int no_timed_callbacks = -1; // the delivery of a host that registers none

// A host in any of the three shapes whose volume callback, once armed, holds the receive thread
// until the test releases it. Audio written or pushed is recorded; pull delivery is read by the
// test through raop_stream_pull.
class HoldingHost
{
  public:
    struct Pushed {
        uint32_t rtp;
        Bytes pcm;
    };

    explicit HoldingHost(int delivery) : delivery_(delivery)
    {
        timed_.size = sizeof timed_;
        timed_.delivery = delivery == no_timed_callbacks ? RAOP_DELIVERY_PUSH : delivery;
        timed_.stream_open = [](void *opaque, const raop_stream_info_t *info) -> void * {
            auto *host = static_cast<HoldingHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->stream_ = info->stream;
            host->opens_++;
            host->changed_.notify_all();
            return host;
        };
        timed_.audio_timed = [](void *opaque, void *, const void *data, int length, uint32_t rtp, int64_t) {
            auto *host = static_cast<HoldingHost *>(opaque);
            const auto *bytes = static_cast<const uint8_t *>(data);
            std::lock_guard lock(host->mutex_);
            host->pushed_.push_back({rtp, Bytes(bytes, bytes + length)});
            host->changed_.notify_all();
        };
    }

    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = [](void *opaque, int, int, int) -> void * {
            auto *host = static_cast<HoldingHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->opens_++;
            host->changed_.notify_all();
            return host;
        };
        cbs.audio_write = [](void *opaque, void *, const void *data, int length) {
            auto *host = static_cast<HoldingHost *>(opaque);
            const auto *bytes = static_cast<const uint8_t *>(data);
            std::lock_guard lock(host->mutex_);
            host->written_.insert(host->written_.end(), bytes, bytes + length);
            host->changed_.notify_all();
        };
        cbs.audio_close = [](void *, void *) {};
        cbs.audio_flush = [](void *opaque, void *) {
            auto *host = static_cast<HoldingHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->flushes_++;
            host->changed_.notify_all();
        };
        cbs.audio_volume = [](void *opaque, void *, float) {
            auto *host = static_cast<HoldingHost *>(opaque);
            std::unique_lock lock(host->mutex_);
            if (!host->hold_) return;
            host->held_ = true;
            host->changed_.notify_all();
            // Bounded, so that a test that fails before its release still ends.
            host->changed_.wait_for(lock, 10s, [host] { return !host->hold_; });
            host->held_ = false;
        };
        return cbs;
    }
    const raop_timed_callbacks_t *timed() const
    {
        return delivery_ == no_timed_callbacks ? nullptr : &timed_;
    }

    template <typename Done> bool wait(Done done, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(); });
    }
    void hold()
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int opens_ = 0, flushes_ = 0;
    bool hold_ = false, held_ = false;
    raop_stream_t *stream_ = nullptr;
    Bytes written_;              // today's audio_write, in order
    std::vector<Pushed> pushed_; // audio_timed, in order

  private:
    int delivery_;
    raop_timed_callbacks_t timed_{};
};

// A started receiver whose streams go to `host` in its shape.
class HostReceiver
{
  public:
    explicit HostReceiver(HoldingHost &host)
    {
        raop_callbacks_t cbs = host.callbacks();
        raop_ = raop_init(4, &cbs, support::test_key().pem().c_str());
        if (!raop_) throw std::runtime_error("raop_init failed");
        raop_set_log_level(raop_, -1);
        if (const raop_timed_callbacks_t *timed = host.timed()) {
            raop_timed_callbacks_t copy = *timed;
            if (raop_set_timed_callbacks(raop_, &copy) != 0)
                throw std::runtime_error("timed callbacks refused");
        }
        if (raop_start(raop_, &port_, support::test_hwaddr, 6, nullptr) != 1)
            throw std::runtime_error("raop_start");
    }
    ~HostReceiver() { raop_destroy(raop_); }
    HostReceiver(const HostReceiver &) = delete;
    HostReceiver &operator=(const HostReceiver &) = delete;
    uint16_t port() const { return port_; }
    // Stops the receiver: every stream's receive thread has ended when this returns.
    void stop() { raop_stop(raop_); }

  private:
    raop_t *raop_ = nullptr;
    unsigned short port_ = 0;
};

uint64_t written_frames(raop_stream_t *stream)
{
    raop_stream_timing_t t{};
    t.size = sizeof t;
    raop_stream_get_timing(stream, &t);
    return t.written_frames;
}

struct ShapeCase {
    const char *name;
    int delivery;
};

void PrintTo(const ShapeCase &c, std::ostream *os)
{
    *os << c.name;
}

class FlushKeeps : public ::testing::TestWithParam<ShapeCase>
{
};

// Packets 0 and 2-9 come, 1 is lost: 2-9 wait behind it in the buffer (its resend is asked for and
// not answered; it would be given up only 2 s after the stream's first frame). Held in the volume
// callback, the loop cannot read on while FLUSH seq=10 and packets 10-19 arrive. After the release
// the 10 packets after the FLUSH come out whole, and nothing of 1-9.
TEST_P(FlushKeeps, TheAudioAfterAFlushComesOutAndTheAudioBeforeItDoesNot)
{
    const int delivery = GetParam().delivery;
    constexpr size_t flush_at = 10, total = 20;
    constexpr uint64_t frames_after = (total - flush_at) * 352;
    HoldingHost host(delivery);
    HostReceiver receiver(host);
    const alac_stream::Stream stream(alac_stream::Options{.packets = total});
    rtp_sender::Sender sender(stream);
    rtsp_peer::Client client(receiver.port());
    const support::Key &key = support::test_key();
    const std::string body = rtsp_peer::announce_body(
        stream.fmtp(), "127.0.0.1", key.wrap(support::Bytes(stream.aeskey(), stream.aeskey() + 16)),
        support::base64_unpadded(stream.aesiv(), 16));
    const rtsp_peer::UdpPorts ports =
        rtsp_peer::start_udp_stream(client, url, sender.control_port(), sender.timing_port(), body);
    ASSERT_NE(ports.data, 0) << "the dialogue failed";
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    raop_stream_t *object = nullptr; // timed delivery's stream
    ASSERT_TRUE(host.wait([&] {
        object = host.stream_;
        return host.opens_ == 1;
    }));
    const auto status = [](const std::optional<rtsp_peer::Response> &response) {
        return response ? response->status : 0;
    };

    sender.send_packets(0, flush_at, {1});
    // Packet 0 came out; a packet after the lost one was queued, which asks for 1.
    if (delivery == RAOP_DELIVERY_PULL) {
        ASSERT_TRUE(support::eventually([&] { return written_frames(object) == 352; }));
    } else {
        ASSERT_TRUE(host.wait([&] { return host.written_.size() + host.pushed_.size() > 0; }));
    }
    ASSERT_TRUE(sender.wait_control(1, 2s)) << "no resend request for packet 1";

    host.hold();
    ASSERT_EQ(status(client.request("SET_PARAMETER", url, {{"Content-Type", "text/parameters"}},
                                    "volume: -20.0\r\n")),
              200);
    ASSERT_TRUE(host.wait([&] { return host.held_; })) << "the volume never reached the host";
    ASSERT_EQ(status(client.request("FLUSH", url, {{"RTP-Info", "seq=10;rtptime=3520"}})), 200);
    sender.send_packets(flush_at, total);
    host.release();
    ASSERT_TRUE(host.wait([&] { return host.flushes_ == 1; }, 3s)) << "the flush never reached the host";

    const Bytes before = stream.pcm_bytes(0, 1);
    const Bytes after = stream.pcm_bytes(flush_at, total);
    if (delivery == no_timed_callbacks || delivery == RAOP_DELIVERY_PUSH) {
        const size_t expected = before.size() + after.size();
        host.wait(
            [&] {
                size_t bytes = host.written_.size();
                for (const auto &p : host.pushed_)
                    bytes += p.pcm.size();
                return bytes >= expected;
            },
            3s);
        receiver.stop(); // nothing more comes out
        std::lock_guard lock(host.mutex_);
        Bytes out = host.written_;
        std::vector<uint32_t> rtps, expected_rtps{stream[0].timestamp};
        for (const auto &p : host.pushed_) {
            out.insert(out.end(), p.pcm.begin(), p.pcm.end());
            rtps.push_back(p.rtp);
        }
        Bytes want = before;
        want.insert(want.end(), after.begin(), after.end());
        EXPECT_EQ(out.size() / 4, want.size() / 4) << "frames out";
        EXPECT_TRUE(out == want) << "the frames out are not packet 0 then packets 10-19";
        if (delivery == RAOP_DELIVERY_PUSH) {
            for (size_t k = flush_at; k < total; k++)
                expected_rtps.push_back(stream[k].timestamp);
            EXPECT_EQ(rtps, expected_rtps);
        }
        return;
    }

    const bool all = support::eventually([&] { return written_frames(object) == 352 + frames_after; }, 3s);
    EXPECT_TRUE(all) << "frames handed on: " << written_frames(object) << " of " << 352 + frames_after;
    // The ring holds the frames of 10-19 at their place after the flush, and nothing before them:
    // neither packet 0, from before the flush, nor 2-9.
    int64_t due = 0;
    ASSERT_EQ(raop_stream_due_ns(object, stream[flush_at].timestamp, &due), 1);
    const int64_t start = due - std::llround(double(flush_at * 352) * 1e9 / 44100);
    std::vector<int16_t> pcm(2 * total * 352, 7);
    EXPECT_EQ(raop_stream_pull(object, start, pcm.data(), int(total * 352)), int(frames_after));
    Bytes want(flush_at * 352 * 4, 0);
    want.insert(want.end(), after.begin(), after.end());
    Bytes got(pcm.size() * sizeof(int16_t));
    std::memcpy(got.data(), pcm.data(), got.size());
    EXPECT_TRUE(got == want) << "the pull is not silence then packets 10-19";
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlushKeeps,
                         ::testing::Values(ShapeCase{"TodaysCallbacks", no_timed_callbacks},
                                           ShapeCase{"TimedPush", RAOP_DELIVERY_PUSH},
                                           ShapeCase{"TimedPull", RAOP_DELIVERY_PULL}),
                         [](const ::testing::TestParamInfo<ShapeCase> &param) { return param.param.name; });

} // namespace
