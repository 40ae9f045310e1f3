// SPDX-License-Identifier: MIT
// How often a timed stream's receive thread wakes: audio that comes at the sender's pace is read
// several packets to a wake, every packet still reaches the host in order, and a stream whose
// audio stopped sleeps until something comes. The wakes are the receive thread's voluntary
// context switches, counted by the kernel.
#include "raop_rtp.h"
#include "raop_stream.h"

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/rtp_sender.h"
#include "support/timing_wire.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

void no_log(int, const char *) {}

// A host of timed push delivery: the packets it got, in order, and the thread that gave them.
struct PushHost {
    std::atomic<long> receive_thread{0};
    std::atomic<size_t> count{0};
    std::mutex mutex;
    std::vector<uint32_t> timestamps;
    std::atomic<size_t> flushed_at{0}; // 1 + the packets that had come when audio_flush came (0: none)

    static PushHost &of(void *opaque) { return *static_cast<PushHost *>(opaque); }
    raop_stream_config config()
    {
        raop_stream_config c;
        c.callbacks.opaque = this;
        c.callbacks.audio_close = [](void *, void *) {};
        c.callbacks.audio_flush = [](void *opaque, void *) { of(opaque).flushed_at = of(opaque).count + 1; };
        c.timed = true;
        c.timed_callbacks.size = sizeof c.timed_callbacks;
        c.timed_callbacks.delivery = RAOP_DELIVERY_PUSH;
        c.timed_callbacks.stream_open = [](void *opaque, const raop_stream_info_t *) -> void * {
            of(opaque).receive_thread = syscall(SYS_gettid);
            return nullptr;
        };
        c.timed_callbacks.audio_timed = [](void *opaque, void *, const void *, int, uint32_t rtp, int64_t) {
            PushHost &host = of(opaque);
            {
                std::lock_guard<std::mutex> lock(host.mutex);
                host.timestamps.push_back(rtp);
            }
            host.count++;
        };
        return c;
    }
};

// The voluntary context switches of thread `tid` of this process so far.
long wakes_of(long tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

class TimedStreamWakes : public testing::Test
{
  protected:
    static constexpr size_t packets = 125; // a second of audio in 352-frame packets
    static constexpr uint32_t first_rtp = 88200;

    void SetUp() override
    {
        logger_set_callback(logger, no_log);
        raop_callbacks_t callbacks{};
        callbacks.audio_close = [](void *, void *) {};
        rtp = raop_rtp_init(logger, &callbacks, "IN IP4 127.0.0.1", stream.fmtp().c_str(), stream.aeskey(),
                            stream.aesiv());
        ASSERT_NE(rtp, nullptr);
        raop_rtp_set_stream(rtp, new raop_stream_t(host.config()));
        // No timing port: the thread has no timing requests to send.
        unsigned short cport = 0, tport = 0, dport = 0;
        raop_rtp_start(rtp, 1, sender.control_port(), 0, &cport, &tport, &dport);
        sender.set_udp_ports(dport, cport, tport);
        ASSERT_TRUE(support::eventually([&] { return host.receive_thread.load() != 0; }));
        // The sender's latency (2 s) comes with its first sync.
        const auto sync = timing_wire::sync(0, uint64_t{1000} << 32, first_rtp, true);
        sender.send_control(rtp_sender::Bytes(sync.begin(), sync.end()));
    }
    void TearDown() override
    {
        if (rtp) raop_rtp_destroy(rtp);
        logger_destroy(logger);
    }

    alac_stream::Stream stream{alac_stream::Options{.packets = packets, .first_timestamp = first_rtp}};
    rtp_sender::Sender sender{stream};
    logger_t *logger = logger_init();
    PushHost host;
    raop_rtp_t *rtp = nullptr;
};

TEST_F(TimedStreamWakes, AudioAtTheSendersPaceIsReadInBatchesAndAnIdleStreamSleeps)
{
    const long tid = host.receive_thread;
    const long before = wakes_of(tid);
    ASSERT_GE(before, 0);
    // One packet every 8 ms, as a sender streams 352-frame packets at 44.1 kHz.
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < packets; i++) {
        sender.send_packet(i);
        next += 8ms;
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(support::eventually([&] { return host.count.load() == packets; }));
    const long streaming = wakes_of(tid) - before;
    // One wake a packet would be 125; reading every fifth of a second makes about six.
    EXPECT_LE(streaming, long{packets} / 4);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ASSERT_EQ(host.timestamps.size(), packets);
        for (size_t i = 0; i < packets; i++)
            EXPECT_EQ(host.timestamps[i], stream[i].timestamp) << i;
    }

    // The audio stopped: once its last wait has run out (a fifth of a second, later on a busy
    // machine), nothing wakes the thread. A thread that kept waking at a shorter interval never
    // settles; one that wakes less often wakes within the half second watched.
    long idle_from = wakes_of(tid);
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = quiet_since + 5s;
    while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the thread keeps waking";
        std::this_thread::sleep_for(20ms);
        if (const long now = wakes_of(tid); now != idle_from) {
            idle_from = now;
            quiet_since = std::chrono::steady_clock::now();
        }
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(wakes_of(tid) - idle_from, 0);

    // Audio again: the thread wakes for it.
    sender.send_packets(0, 4);
    EXPECT_TRUE(support::eventually([&] { return wakes_of(tid) > idle_from; }));
}

// A flush takes the audio that came before it, also where that audio still waits in the socket for
// the thread's next read: none of it reaches the host after the flush.
TEST_F(TimedStreamWakes, AFlushTakesTheAudioThatCameBeforeIt)
{
    // The thread reads the first packet, then waits a while before it reads again.
    sender.send_packet(0);
    ASSERT_TRUE(support::eventually([&] { return host.count.load() == 1; }));
    sender.send_packets(1, 20);
    raop_rtp_flush(rtp, -1); // to no sequence number: the next packet to come starts the stream
    ASSERT_TRUE(support::eventually([&] { return host.flushed_at.load() != 0; }));
    sender.send_packets(50, 60);
    ASSERT_TRUE(support::eventually([&] {
        std::lock_guard<std::mutex> lock(host.mutex);
        return !host.timestamps.empty() && host.timestamps.back() == stream[59].timestamp;
    }));
    std::lock_guard<std::mutex> lock(host.mutex);
    const size_t flushed_at = host.flushed_at - 1;
    ASSERT_LE(flushed_at, host.timestamps.size());
    std::vector<uint32_t> after(host.timestamps.begin() + static_cast<std::ptrdiff_t>(flushed_at),
                                host.timestamps.end());
    std::vector<uint32_t> expected;
    for (size_t i = 50; i < 60; i++)
        expected.push_back(stream[i].timestamp);
    EXPECT_EQ(after, expected);
}

} // namespace
