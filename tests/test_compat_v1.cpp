// SPDX-License-Identifier: MIT
// A host built against the first published raop.h (tests/compat/raop_v1.h, kept as it was) and
// linked with today's libraop.so: it gets every frame through audio_write as soon as it is
// decoded, whatever the sender's sync packets say of the frames' due times, and exactly the
// callbacks it always had.
#include "compat/raop_v1.h"

#include "support/alac_stream.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"
#include "support/test_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{

using namespace std::chrono_literals;

const std::string url = "rtsp://127.0.0.1/3413821438";

class V1Host
{
  public:
    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = [](void *opaque, int bits, int channels, int rate) -> void * {
            auto *host = static_cast<V1Host *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->opens_.push_back({bits, channels, rate});
            host->changed_.notify_all();
            return host;
        };
        cbs.audio_write = [](void *opaque, void *handle, const void *data, int datalen) {
            auto *host = static_cast<V1Host *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->handles_ok_ &= handle == host;
            host->lengths_.push_back(datalen);
            auto *bytes = static_cast<const uint8_t *>(data);
            host->pcm_.insert(host->pcm_.end(), bytes, bytes + datalen);
            host->changed_.notify_all();
        };
        cbs.audio_close = [](void *opaque, void *handle) { count(opaque, handle, &V1Host::closes_); };
        cbs.audio_flush = [](void *opaque, void *handle) { count(opaque, handle, &V1Host::flushes_); };
        cbs.audio_volume = [](void *opaque, void *handle, float) {
            count(opaque, handle, &V1Host::volumes_);
        };
        return cbs;
    }

    // Waits (bounded) until `done` holds under the host's lock.
    template <typename Done> bool wait(Done done)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done(*this); });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<int>> opens_;
    std::vector<int> lengths_;
    std::vector<uint8_t> pcm_;
    int closes_ = 0, flushes_ = 0, volumes_ = 0;
    bool handles_ok_ = true;

  private:
    static void count(void *opaque, void *handle, int V1Host::*counter)
    {
        auto *host = static_cast<V1Host *>(opaque);
        std::lock_guard lock(host->mutex_);
        host->handles_ok_ &= handle == host;
        host->*counter += 1;
        host->changed_.notify_all();
    }
};

// A sync packet saying frame `rtp_now` is heard now and frames are sent two seconds ahead.
rtp_sender::Bytes sync_packet(uint32_t rtp_now)
{
    rtp_sender::Bytes sync = {0x90, 0xd4, 0x00, 0x07};
    auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            sync.push_back(static_cast<uint8_t>(v >> shift));
    };
    put32(rtp_now);
    put32(3'900'000'000u); // NTP seconds
    put32(0);
    put32(rtp_now + 88200);
    return sync;
}

TEST(CompatV1, AHostOfTheFirstHeaderGetsEveryFrameAsSoonAsItIsDecoded)
{
    const support::Key &key = support::shared_key();
    V1Host host;
    raop_callbacks_t cbs = host.callbacks();
    raop_t *raop = raop_init(1, &cbs, key.pem().c_str());
    ASSERT_TRUE(raop);
    raop_set_log_level(raop, -1);
    unsigned short port = 0;
    const char hwaddr[6] = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr), 1);

    alac_stream::Stream stream(alac_stream::Options{.packets = 30});
    rtp_sender::Sender sender(stream);
    rtsp_peer::Client client(port);
    const std::string body = rtsp_peer::announce_body(
        stream.fmtp(), "127.0.0.1", key.wrap(support::Bytes(stream.aeskey(), stream.aeskey() + 16)),
        support::base64_unpadded(stream.aesiv(), 16));
    const rtsp_peer::UdpPorts ports =
        rtsp_peer::start_udp_stream(client, url, sender.control_port(), sender.timing_port(), body);
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    ASSERT_TRUE(host.wait([](V1Host &h) { return h.opens_.size() == 1; }));
    EXPECT_EQ(host.opens_[0], (std::vector<int>{16, 2, 44100}));

    // Every frame is handed over when it is decoded, not when the sync says it is due (ten
    // minutes from now): after each group of packets the host holds all of them, before the next
    // group is sent.
    sender.send_control(sync_packet(0u - 600u * 44100u));
    for (size_t group = 0; group < 3; group++) {
        sender.send_packets(group * 10, group * 10 + 10);
        const size_t expected = (group + 1) * 10 * stream.frame_bytes();
        ASSERT_TRUE(host.wait([&](V1Host &h) { return h.pcm_.size() >= expected; })) << group;
        std::lock_guard lock(host.mutex_);
        EXPECT_EQ(host.pcm_.size(), expected) << group;
    }
    {
        std::lock_guard lock(host.mutex_);
        std::vector<uint8_t> sent;
        for (const auto &packet : stream.packets()) {
            auto *bytes = reinterpret_cast<const uint8_t *>(packet.pcm.data());
            sent.insert(sent.end(), bytes, bytes + packet.pcm.size() * sizeof(int16_t));
        }
        EXPECT_TRUE(host.pcm_ == sent);
        EXPECT_EQ(host.lengths_, std::vector<int>(30, static_cast<int>(stream.frame_bytes())));
    }

    ASSERT_EQ(client.request("FLUSH", url, {{"RTP-Info", "seq=30;rtptime=10560"}})->status, 200);
    ASSERT_TRUE(host.wait([](V1Host &h) { return h.flushes_ == 1; }));
    ASSERT_EQ(client.request("TEARDOWN", url)->status, 200);
    ASSERT_TRUE(host.wait([](V1Host &h) { return h.closes_ == 1; }));
    raop_destroy(raop);
    EXPECT_EQ(host.opens_.size(), 1u);
    EXPECT_EQ(host.volumes_, 0);
    EXPECT_TRUE(host.handles_ok_);
}

} // namespace
