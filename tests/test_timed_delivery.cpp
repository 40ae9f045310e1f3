// SPDX-License-Identifier: MIT
// Timed delivery through a receiver over loopback: raop_set_timed_callbacks, the stream's open
// with the sender's identity, push delivery with RTP timestamps and due times from the sender's
// sync packets and timing replies, pull delivery, timeline callbacks, RECORD's Audio-Latency and
// the SDP's a=min-latency.
#include "raop.h"

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

const std::string url = "rtsp://127.0.0.1/3413821438";
constexpr int64_t second = 1'000'000'000;
// The offset dwarfs the tolerance, 1000 s against 50 ms, so a due time left on the sender's clock
// instead of being moved to the host's fails the comparisons below.
constexpr int64_t sender_offset = 1000 * second; // the sender's clock: CLOCK_MONOTONIC + 1000 s
constexpr int64_t tolerance = 50'000'000;        // loopback, on a busy machine

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * second + ts.tv_nsec;
}

// Turns nanoseconds into 32.32 fixed point, whole seconds in the upper word and the fraction in
// the lower. 1,500,000,000 ns gives 1 above and 0x80000000 below. The remainder is under 2^30, so
// shifting it by 32 before the division stays within 64 bits. `ns` must not be negative.
uint64_t ntp(int64_t ns)
{
    return (static_cast<uint64_t>(ns / second) << 32) | ((static_cast<uint64_t>(ns % second) << 32) / second);
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    // The most significant byte goes first, as network order needs: 0x01020304 is appended as 01
    // 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// Sync packets are stamped from this clock. A TimingServer with 0 ppm answers from the same one,
// so the two sources agree; with another rate they drift apart.
int64_t sender_now()
{
    return now_ns() + sender_offset;
}

// The stream's timing record as it stands.
raop_stream_timing_t stream_timing(raop_stream_t *stream)
{
    raop_stream_timing_t t{};
    // The library reads `size` to learn which version of the record the caller has, so it must be
    // set before the call. The result is not checked: when nothing is written the caller sees the
    // zeros set above, which lets the tests poll this until a value appears.
    t.size = sizeof t;
    raop_stream_get_timing(stream, &t);
    return t;
}

// Frame rtp_now is heard at `sender_time` (now, unless given) on the sender's clock; the sender
// sends 88200 frames ahead.
std::vector<uint8_t> sync_packet(uint32_t rtp_now, bool extension, int64_t sender_time = sender_now())
{
    // The two forms differ only in bit 0x10 of the first byte, the RTP extension bit. The packet
    // is 20 bytes: this header, the frame heard now, its 8-byte time, and the frame being sent
    // now.
    std::vector<uint8_t> sync = {static_cast<uint8_t>(extension ? 0x90 : 0x80), 0xd4, 0x00, 0x07};
    put32(sync, rtp_now);
    const uint64_t t = ntp(sender_time);
    put32(sync, static_cast<uint32_t>(t >> 32));
    put32(sync, static_cast<uint32_t>(t));
    // The gap between the two timestamps is the sender's latency: 88200 frames at 44100 Hz are 2
    // s. With rtp_now 1,000,000 this field holds 1,088,200, a frame due 2 s after `sender_time`.
    // Unsigned arithmetic lets the sum wrap as RTP timestamps do.
    put32(sync, rtp_now + 88200);
    return sync;
}

// The sender's timing port: answers each 32-byte request from its clock, on a thread of its own.
// The clock runs `ppm` faster than CLOCK_MONOTONIC from the server's start.
class TimingServer
{
  public:
    // The socket is bound and its port known before the thread starts, so serve() never sees a
    // half-made object and port() can be handed to SETUP at once.
    explicit TimingServer(double ppm = 0) : fd_(socket(AF_INET, SOCK_DGRAM, 0)), ppm_(ppm), start_(now_ns())
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // sin_port is still 0, so bind picks a free port and getsockname writes it back into
        // `addr`. Tests running side by side therefore don't collide on a fixed port.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
            throw std::runtime_error("timing socket");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TimingServer()
    {
        // The order matters: the flag lets the loop end, join waits for it, and only then is the
        // descriptor closed. Closing first would leave serve() polling a descriptor that might
        // already belong to something else.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int answered() const { return answered_; }

  private:
    void serve()
    {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long the destructor waits, since an idle server comes
            // back to the `stop_` check that often.
            if (poll(&pfd, 1, 20) <= 0) continue;
            // The buffer is larger than a request on purpose. A datagram of more than 32 bytes
            // then reports its larger length and is dropped below; a 32-byte buffer would cut it
            // to a size that looks valid.
            uint8_t request[64];
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n != 32 || request[1] != 0xd2) continue;
            const uint64_t received = ntp(sender_now());
            uint8_t reply[32] = {0x80, 0xd3, 0x00, 0x07};
            // The request's own send time, in its last 8 bytes, is echoed in bytes 8 to 15. The
            // requester can then pair reply with request and take the round trip without keeping
            // state for it.
            std::memcpy(reply + 8, request + 24, 8);
            // Bytes 16 to 23 carry the arrival time, highest byte first: i = 0 shifts by 56, i = 7
            // by 0. The departure time follows in bytes 24 to 31, read separately so that the time
            // spent here can be told from the network's.
            for (int i = 0; i < 8; i++)
                reply[16 + i] = static_cast<uint8_t>(received >> (56 - 8 * i));
            const uint64_t sent = ntp(sender_now());
            for (int i = 0; i < 8; i++)
                reply[24 + i] = static_cast<uint8_t>(sent >> (56 - 8 * i));
            sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), from_len);
            answered_++;
        }
    }

    // Inside the class this hides the free function of the same name, so replies carry the drift.
    // At 3000 ppm the clock gains 3 ms for each second since `start_`; at -1500 ppm it loses 1.5
    // ms.
    int64_t sender_now() const
    {
        const int64_t now = now_ns();
        return now + sender_offset + static_cast<int64_t>(static_cast<double>(now - start_) * ppm_ * 1e-6);
    }

    int fd_;
    double ppm_;
    int64_t start_;
    uint16_t port_ = 0;
    // Atomic because the destructor sets it on the owner's thread while serve() reads it on its
    // own.
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// What the timed callbacks received.
class TimedHost
{
  public:
    struct Packet {
        uint32_t rtp;
        // Nanoseconds on this host's CLOCK_MONOTONIC, comparable with now_ns() and not with the
        // sender's clock.
        int64_t due;
        int length;
    };
    struct Timeline {
        int reason;
        uint32_t rtp;
        int64_t due;
    };

    // The callbacks are lambdas without captures, as they must convert to plain C function
    // pointers. They find their host through `opaque`, which callbacks() sets, so a receiver needs
    // both records from the same TimedHost.
    explicit TimedHost(int delivery, int output_latency = 0)
    {
        timed_.size = sizeof timed_;
        timed_.delivery = delivery;
        timed_.output_latency = output_latency;
        timed_.stream_open = [](void *opaque, const raop_stream_info_t *info) -> void * {
            auto *host = static_cast<TimedHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            // The record is copied so that the tests can read it after the callback has returned.
            host->infos_.push_back(*info);
            host->changed_.notify_all();
            // The host is its own stream handle, which gives audio_timed something to compare:
            // another pointer coming back is counted in `wrong_handles_`.
            return host;
        };
        timed_.audio_timed = [](void *opaque, void *handle, const void *, int length, uint32_t rtp,
                                int64_t due) {
            auto *host = static_cast<TimedHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->wrong_handles_ += handle != host;
            host->packets_.push_back({rtp, due, length});
            // The packet is stored first, so the size is at least 1 here and an `end_at_packet_`
            // of 0 never matches. The size grows across streams, so the match happens once and a
            // later stream is left running. `mutex_` is held during the call, and audio_close
            // locks it too, so raop_stream_end must not run audio_close on this thread before it
            // returns.
            if (host->packets_.size() == host->end_at_packet_) raop_stream_end(host->infos_.back().stream);
            host->changed_.notify_all();
        };
        timed_.timeline = [](void *opaque, void *, int reason, uint32_t rtp, int64_t due) {
            auto *host = static_cast<TimedHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->timelines_.push_back({reason, rtp, due});
            host->changed_.notify_all();
        };
    }

    const raop_timed_callbacks_t &timed() const { return timed_; }
    // Today's record: its opaque is the timed callbacks' too. audio_open and audio_write must not
    // run under timed delivery; they are counted.
    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = [](void *opaque, int, int, int) -> void * {
            count(opaque, &TimedHost::legacy_calls_);
            return nullptr;
        };
        cbs.audio_write = [](void *opaque, void *, const void *, int) {
            count(opaque, &TimedHost::legacy_calls_);
        };
        // Closes and flushes belong to timed delivery as well, so these two counters are expected
        // to move, unlike `legacy_calls_`.
        cbs.audio_close = [](void *opaque, void *) { count(opaque, &TimedHost::closes_); };
        cbs.audio_flush = [](void *opaque, void *) { count(opaque, &TimedHost::flushes_); };
        return cbs;
    }
    // Waits up to 10 s for `done` and returns its last value, so false means a timeout. `done`
    // runs with `mutex_` held: it may read the members below directly, but locking the mutex again
    // there would deadlock.
    template <typename Done> bool wait(Done done)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done(); });
    }

    // Guards what the callbacks record, since they run on the receiver's threads while the test's
    // thread reads. Each callback changes its member under the lock and then notifies `changed_`,
    // or wait() would sleep until its timeout.
    std::mutex mutex_;
    std::condition_variable changed_;
    // One entry per stream_open, in order, so index 1 is the second stream the receiver took.
    std::vector<raop_stream_info_t> infos_;
    std::vector<Packet> packets_;
    std::vector<Timeline> timelines_;
    int wrong_handles_ = 0;
    int legacy_calls_ = 0, closes_ = 0, flushes_ = 0;
    size_t end_at_packet_ = 0; // audio_timed ends the stream at this packet (0: never)

  private:
    // Taking a pointer to member lets one locked increment serve the four plain callbacks.
    static void count(void *opaque, int TimedHost::*counter)
    {
        auto *host = static_cast<TimedHost *>(opaque);
        std::lock_guard lock(host->mutex_);
        host->*counter += 1;
        host->changed_.notify_all();
    }

    raop_timed_callbacks_t timed_{};
};

// A started receiver whose streams go to `host`, in its timed delivery.
class TimedReceiver
{
  public:
    explicit TimedReceiver(TimedHost &host)
    {
        raop_callbacks_t cbs = host.callbacks();
        raop_ = raop_init(4, &cbs, support::test_key().pem().c_str());
        if (!raop_) throw std::runtime_error("raop_init failed");
        raop_set_log_level(raop_, -1);
        raop_timed_callbacks_t timed = host.timed();
        // This has to come between raop_init and raop_start: a running receiver refuses timed
        // callbacks with -2.
        if (raop_set_timed_callbacks(raop_, &timed) != 0) throw std::runtime_error("timed callbacks refused");
        // The port goes in by address as 0, and clients connect to whatever port() returns
        // afterwards.
        if (raop_start(raop_, &port_, support::test_hwaddr, 6, nullptr) != 1)
            throw std::runtime_error("raop_start");
    }
    ~TimedReceiver() { raop_destroy(raop_); }
    // A copy would hold the same `raop_`, and both destructors would destroy it.
    TimedReceiver(const TimedReceiver &) = delete;
    TimedReceiver &operator=(const TimedReceiver &) = delete;
    raop_t *get() const { return raop_; }
    uint16_t port() const { return port_; }

  private:
    raop_t *raop_ = nullptr;
    unsigned short port_ = 0;
};

TEST(TimedCallbacks, AreCheckedBeforeTheyAreTaken)
{
    TimedHost host(RAOP_DELIVERY_PUSH);
    TimedReceiver receiver(host);
    raop_t *raop = receiver.get();
    struct Case {
        const char *name;
        void (*change)(raop_timed_callbacks_t &);
        int expected;
    };
    const Case cases[] = {
        {"a whole record", [](raop_timed_callbacks_t &) {}, 0},
        {"too small", [](raop_timed_callbacks_t &c) { c.size = offsetof(raop_timed_callbacks_t, timeline); },
         -1},
        {"unknown delivery", [](raop_timed_callbacks_t &c) { c.delivery = 3; }, -1},
        {"no stream_open", [](raop_timed_callbacks_t &c) { c.stream_open = nullptr; }, -1},
        {"push without audio_timed", [](raop_timed_callbacks_t &c) { c.audio_timed = nullptr; }, -1},
        {"pull without audio_timed",
         [](raop_timed_callbacks_t &c) {
             // Pull delivery has no use for audio_timed, as the host fetches frames itself with
             // raop_stream_pull. The same null pointer is an error under push.
             c.delivery = RAOP_DELIVERY_PULL;
             c.audio_timed = nullptr;
         },
         0},
        {"no timeline", [](raop_timed_callbacks_t &c) { c.timeline = nullptr; }, 0},
        {"negative output latency", [](raop_timed_callbacks_t &c) { c.output_latency = -1; }, -1},
    };
    raop_timed_callbacks_t timed = host.timed();
    EXPECT_EQ(raop_set_timed_callbacks(raop, &timed), -2) << "while running";
    // Without the stop, each case below would get -2 for running, and the checks of the record
    // itself would not be reached.
    raop_stop(raop);
    for (const Case &c : cases) {
        // Each case starts from a fresh, valid record, so a result comes from that one change and
        // not from those before it.
        timed = host.timed();
        c.change(timed);
        EXPECT_EQ(raop_set_timed_callbacks(raop, &timed), c.expected) << c.name;
    }
    EXPECT_EQ(raop_set_timed_callbacks(raop, nullptr), 0);
}

// The dialogue with a=min-latency, the sender's control port and the timing server's port.
struct Dialogue {
    // The client lives as long as the Dialogue, and with it the RTSP connection. Tests keep the
    // object in scope while they stream and send later requests, such as FLUSH, over the same
    // connection.
    rtsp_peer::Client client;
    std::optional<rtsp_peer::Response> record;
    uint16_t local_port = 0;

    Dialogue(uint16_t port, const alac_stream::Stream &stream, rtp_sender::Sender &sender,
             uint16_t timing_port)
        : client(port)
    {
        const support::Key &key = support::shared_key();
        // The stream's AES key travels wrapped with the shared RSA key, and the IV as unpadded
        // base64, so that the receiver can decrypt the packets sent later.
        std::string body = rtsp_peer::announce_body(
            stream.fmtp(), "127.0.0.1", key.wrap(support::Bytes(stream.aeskey(), stream.aeskey() + 16)),
            support::base64_unpadded(stream.aesiv(), 16));
        body += "a=min-latency:11025\r\n";
        EXPECT_EQ(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, body)->status, 200);
        auto setup = client.request("SETUP", url,
                                    {{"Transport", "RTP/AVP/UDP;unicast;mode=record;control_port=" +
                                                       std::to_string(sender.control_port()) +
                                                       ";timing_port=" + std::to_string(timing_port)}});
        auto ports = rtsp_peer::parse_udp_transport(setup->header("Transport").value_or(""));
        EXPECT_TRUE(ports);
        // The receiver's UDP ports are known only from the SETUP response, so the sender can send
        // nothing before this point.
        if (ports) sender.set_udp_ports(ports->data, ports->control, ports->timing);
        record = client.request("RECORD", url, {{"RTP-Info", "seq=0;rtptime=0"}});
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // The client's own end of the TCP connection is the peer address the receiver sees, so
        // this port is what the stream's info must report.
        getsockname(client.fd(), reinterpret_cast<sockaddr *>(&local), &len);
        local_port = ntohs(local.sin_port);
    }
};

TEST(TimedDelivery, PushGivesEveryPacketItsRtpTimestampAndTheTimeTheSenderMeantIt)
{
    TimedHost host(RAOP_DELIVERY_PUSH, 4410);
    TimedReceiver receiver(host);
    TimingServer timing;
    const uint32_t rtp_now = 1'000'000;
    // The first packet is stamped 1,088,200, which is 88200 frames past the frame the sync names,
    // so it is due 2 s after the sync.
    alac_stream::Stream stream(alac_stream::Options{.packets = 20, .first_timestamp = rtp_now + 88200});
    rtp_sender::Sender sender(stream);
    Dialogue dialogue(receiver.port(), stream, sender, timing.port());
    ASSERT_TRUE(dialogue.record);
    EXPECT_EQ(dialogue.record->header("Audio-Latency"), "4410");

    ASSERT_TRUE(host.wait([&] { return host.infos_.size() == 1; }));
    {
        std::lock_guard lock(host.mutex_);
        const raop_stream_info_t &info = host.infos_[0];
        EXPECT_EQ(info.size, sizeof(raop_stream_info_t));
        EXPECT_NE(info.stream, nullptr);
        EXPECT_EQ(info.bits, 16);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 44100);
        EXPECT_EQ(info.frames_per_packet, 352);
        EXPECT_EQ(info.family, 4);
        EXPECT_STREQ(info.address_text, "127.0.0.1");
        EXPECT_EQ(std::memcmp(info.address, "\x7f\x00\x00\x01", 4), 0);
        EXPECT_EQ(info.port, dialogue.local_port);
        EXPECT_EQ(info.control_port, sender.control_port());
        EXPECT_EQ(info.timing_port, timing.port());
        EXPECT_EQ(info.min_latency, 11025);
        EXPECT_EQ(info.output_latency, 4410);
    }
    // The wait below holds the sync back until the clock has been learnt from timing replies. The
    // offset checked further down then rests on those replies.
    raop_stream_t *stream_object = host.infos_[0].stream;
    // Timing replies come in before the audio does.
    ASSERT_TRUE(support::eventually([&] { return stream_timing(stream_object).clock_source == 2; }));

    // Read before the packet is built, so it is slightly earlier than the time inside it. The
    // tolerance covers that gap as well as the clock estimate's error.
    const int64_t sync_sent = now_ns();
    sender.send_control(sync_packet(rtp_now, true));
    ASSERT_TRUE(host.wait([&] { return !host.timelines_.empty(); }));
    // Audio and sync travel on different UDP ports, with no order between them. Waiting for the
    // timeline first ensures that the first packet already has one to take its due time from.
    sender.send_packets(0, 20);
    ASSERT_TRUE(host.wait([&] { return host.packets_.size() == 20; }));

    std::lock_guard lock(host.mutex_);
    ASSERT_EQ(host.timelines_.size(), 1u);
    EXPECT_EQ(host.timelines_[0].reason, RAOP_TIMELINE_START);
    EXPECT_EQ(host.timelines_[0].rtp, rtp_now);
    EXPECT_NEAR(static_cast<double>(host.timelines_[0].due), static_cast<double>(sync_sent), tolerance);
    for (size_t k = 0; k < host.packets_.size(); k++) {
        const auto &p = host.packets_[k];
        EXPECT_EQ(p.rtp, stream[k].timestamp) << k;
        // 352 frames of 2 channels at 2 bytes each make 1408 bytes.
        EXPECT_EQ(p.length, 1408) << k;
        // Frame rtp_now + 88200 + 352 k is meant to be heard 2 s + 352 k frames after the sync.
        const double meant = static_cast<double>(sync_sent) + 2e9 + static_cast<double>(k) * 352e9 / 44100;
        EXPECT_NEAR(static_cast<double>(p.due), meant, tolerance) << k;
        if (k > 0) {
            // Neighbours are 352 / 44100 s apart, about 7,981,859 ns. The step is held to 2 µs,
            // far tighter than the 50 ms above, because an error in the clock offset shifts both
            // due times alike and cancels out.
            EXPECT_NEAR(static_cast<double>(p.due - host.packets_[k - 1].due), 352e9 / 44100, 2e3) << k;
        }
    }
    EXPECT_EQ(host.wrong_handles_, 0);

    raop_stream_timing_t t{};
    t.size = sizeof t - 1; // smaller than the first version of the record: nothing is written
    EXPECT_EQ(raop_stream_get_timing(stream_object, &t), -1);
    EXPECT_EQ(t.synced, 0);
    t.size = sizeof t;
    EXPECT_EQ(raop_stream_get_timing(stream_object, &t), 1);
    EXPECT_EQ(t.synced, 1);
    // The difference between the two RTP timestamps in the sync packet.
    EXPECT_EQ(t.sender_latency, 88200);
    EXPECT_EQ(t.min_latency, 11025);
    EXPECT_NEAR(static_cast<double>(t.offset_ns), static_cast<double>(sender_offset), tolerance);
    EXPECT_GE(t.best_round_trip_ns, 0);
    int64_t due = 0;
    EXPECT_EQ(raop_stream_due_ns(stream_object, stream[3].timestamp, &due), 1);
    // The same frame on the same timeline (a packet further is 8 ms); the clock estimate may have
    // moved since with later replies, by their delays on a busy machine.
    EXPECT_NEAR(static_cast<double>(due), static_cast<double>(host.packets_[3].due), 2e6);
    // Filled with 7 so that the zeros checked below prove the refused pull overwrote the buffer
    // with silence, rather than leaving it alone.
    std::vector<int16_t> pcm(2 * 16, 7);
    EXPECT_EQ(raop_stream_pull(stream_object, due, pcm.data(), 16), -1); // not in pull delivery
    EXPECT_EQ(pcm, std::vector<int16_t>(2 * 16, 0));
    // Today's frame callback never ran.
    EXPECT_EQ(host.legacy_calls_, 0);
}

TEST(TimedDelivery, PullGivesTheFramesDueAtTheTimeAskedAndSilenceBeforeThem)
{
    TimedHost host(RAOP_DELIVERY_PULL);
    TimedReceiver receiver(host);
    const uint32_t rtp_now = 5000;
    alac_stream::Stream stream(alac_stream::Options{.packets = 10, .first_timestamp = rtp_now + 88200});
    rtp_sender::Sender sender(stream);
    // Nobody answers timing requests: the one sync packet's arrival fixes the timeline.
    Dialogue dialogue(receiver.port(), stream, sender, sender.timing_port());
    EXPECT_EQ(dialogue.record->header("Audio-Latency"), "11025"); // the host declared none
    ASSERT_TRUE(host.wait([&] { return host.infos_.size() == 1; }));
    raop_stream_t *stream_object = host.infos_[0].stream;
    sender.send_control(sync_packet(rtp_now, true));
    sender.send_packets(0, 10);
    // Polling until this returns 1 shows that the sync has been taken and the timeline exists; it
    // also yields the due time of the stream's first frame, 93,200.
    int64_t first_due = 0;
    ASSERT_TRUE(support::eventually(
        [&] { return raop_stream_due_ns(stream_object, rtp_now + 88200, &first_due) == 1; }));
    // Every frame is held before the first pull.
    ASSERT_TRUE(support::eventually([&] { return stream_timing(stream_object).written_frames == 10 * 352; }));

    // A new read position: 100 frames of silence, then the stream from its first frame.
    std::vector<int16_t> pcm(2 * 1100);
    // 100 frames last 2,267,574 ns, so a pull that starts this much early meets the first frame
    // exactly 100 frames into the buffer.
    const int64_t start = first_due - std::llround(100 * 1e9 / 44100);
    // Of the 1100 frames asked for, the result counts the 1000 taken from the stream and not the
    // 100 of silence.
    EXPECT_EQ(raop_stream_pull(stream_object, start, pcm.data(), 1100), 1000);
    std::vector<int16_t> expected(2 * 100, 0);
    for (size_t k = 0; k < 3; k++)
        expected.insert(expected.end(), stream[k].pcm.begin(), stream[k].pcm.end());
    // 100 silent frames and three packets make 1156, cut here to 1100. The expected audio is
    // therefore packets 0 and 1 whole and the first 296 frames of packet 2.
    expected.resize(pcm.size());
    EXPECT_EQ(pcm, expected);
    std::lock_guard lock(host.mutex_);
    EXPECT_EQ(host.legacy_calls_, 0);
}

TEST(TimedDelivery, AFlushAResyncAndANewRecordStartNewTimelinesAndTheHostIsToldWhy)
{
    TimedHost host(RAOP_DELIVERY_PUSH);
    TimedReceiver receiver(host);
    TimingServer timing;
    alac_stream::Stream stream(alac_stream::Options{.packets = 4, .first_timestamp = 88200});
    rtp_sender::Sender sender(stream);
    Dialogue dialogue(receiver.port(), stream, sender, timing.port());
    ASSERT_TRUE(host.wait([&] { return host.infos_.size() == 1; }));
    // Kept so that the next sync can be placed exactly on the same line: 44100 frames later in RTP
    // and one second later in time. Reading the clock again would add the delay between the two.
    const int64_t first = sender_now();
    sender.send_control(sync_packet(0, true, first));
    ASSERT_TRUE(host.wait([&] { return host.timelines_.size() == 1; }));
    // The same timeline: no jump. Syncs closer than 10 ms to the last are not read, so it waits
    // that out, and it must be taken before the FLUSH, or it would start the flushed timeline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.send_control(sync_packet(44100, false, first + second));
    raop_stream_t *stream_object = host.infos_[0].stream;
    ASSERT_TRUE(support::eventually([&] { return stream_timing(stream_object).rtp == 44100; }));
    ASSERT_EQ(dialogue.client.request("FLUSH", url, {{"RTP-Info", "seq=4;rtptime=1408"}})->status, 200);
    // The next sync must find the flush already done, or it would count as a jump on the old
    // timeline and the reason would be RESYNC.
    ASSERT_TRUE(host.wait([&] { return host.flushes_ == 1; }));
    sender.send_control(sync_packet(700'000, true));
    ASSERT_TRUE(host.wait([&] { return host.timelines_.size() == 2; }));
    // This is 200,000 frames, about 4.5 s of audio, past the last sync, although far less time has
    // gone by. That mismatch is what makes it a resync.
    sender.send_control(sync_packet(900'000, true)); // a new timeline without a flush
    ASSERT_TRUE(host.wait([&] { return host.timelines_.size() == 3; }));
    ASSERT_EQ(dialogue.client.request("RECORD", url, {{"RTP-Info", "seq=4;rtptime=1408"}})->status, 200);
    sender.send_control(sync_packet(1'200'000, true));
    ASSERT_TRUE(host.wait([&] { return host.timelines_.size() == 4; }));
    std::lock_guard lock(host.mutex_);
    EXPECT_EQ(host.timelines_[0].reason, RAOP_TIMELINE_START);
    // Index 1 being the flush also shows that the sync at 44100 opened no timeline of its own; it
    // would have taken this place.
    EXPECT_EQ(host.timelines_[1].reason, RAOP_TIMELINE_FLUSH);
    EXPECT_EQ(host.timelines_[1].rtp, 700'000u);
    EXPECT_EQ(host.timelines_[2].reason, RAOP_TIMELINE_RESYNC);
    EXPECT_EQ(host.timelines_[2].rtp, 900'000u);
    EXPECT_EQ(host.timelines_[3].reason, RAOP_TIMELINE_RECORD);
    EXPECT_EQ(host.timelines_[3].rtp, 1'200'000u);
}

TEST(TimedDelivery, TodaysHostsGetTheDefaultAudioLatency)
{
    recording_host::Host record;
    support::Receiver receiver(record);
    TimingServer timing;
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    rtp_sender::Sender sender(stream);
    Dialogue dialogue(receiver.port(), stream, sender, timing.port());
    ASSERT_TRUE(dialogue.record);
    EXPECT_EQ(dialogue.record->header("Audio-Latency"), "11025");
}

// Frames the stream has handed on (to audio_timed, or into what raop_stream_pull reads).
uint64_t written_frames(raop_stream_t *stream)
{
    return stream_timing(stream).written_frames;
}

// The host ends a stream (raop_stream_end) from its own audio_timed callback on the receive thread
// or from a thread of its own: no audio reaches it afterwards, audio_close follows, the sender's
// connection is closed, and the receiver takes the next stream.
// A sender clock further off than the rates the timeline follows (+-2000 ppm) is told in the
// log, once; one within them is not.
TEST(TimedDelivery, ASenderClockBeyondTheRatesFollowedIsLogged)
{
    using log_lines::Log;
    const std::string beyond =
        "4 The sender's clock runs more than 2000 ppm off this host's: its due times drift";
    // One rate lies outside the 2000 ppm limit and one inside it, with opposite signs. No sync or
    // audio is sent here, so the rate has to be learnt from the timing replies alone.
    for (const double ppm : {3000.0, -1500.0}) {
        TimedHost host(RAOP_DELIVERY_PUSH);
        TimedReceiver receiver(host);
        // Log keeps its lines in static state, so the first round's warning would otherwise be
        // counted in the second.
        Log::clear();
        raop_set_log_callback(receiver.get(), Log::callback);
        raop_set_log_level(receiver.get(), 7);
        TimingServer timing(ppm);
        alac_stream::Stream stream(alac_stream::Options{.packets = 1});
        rtp_sender::Sender sender(stream);
        Dialogue dialogue(receiver.port(), stream, sender, timing.port());
        ASSERT_TRUE(host.wait([&] { return host.infos_.size() == 1; }));
        raop_stream_t *stream_object = host.infos_[0].stream;
        if (ppm > 2000) {
            EXPECT_TRUE(support::eventually([&] { return Log::contains(beyond); }, std::chrono::seconds(10)));
        } else {
            // Once the rate is learnt near the sender's, it has not been told beyond.
            EXPECT_TRUE(support::eventually(
                [&] { return std::abs(stream_timing(stream_object).rate_ppm - ppm) < 100; },
                std::chrono::seconds(20)));
        }
        EXPECT_EQ(Log::count("ppm off this host's"), ppm > 2000 ? 1 : 0) << ppm;
        // Detached before the receiver is destroyed at the end of the round, so lines logged
        // during shutdown stay out of Log.
        raop_set_log_callback(receiver.get(), nullptr);
    }
}

TEST(TimedDelivery, TheHostEndsAStreamAndTheReceiverTakesTheNext)
{
    const struct {
        const char *name;
        int delivery;
        bool from_callback;
    } cases[] = {
        {"push, from audio_timed", RAOP_DELIVERY_PUSH, true},
        {"push, from a host thread", RAOP_DELIVERY_PUSH, false},
        {"pull, from a host thread", RAOP_DELIVERY_PULL, false},
    };
    constexpr size_t played = 5; // packets the host takes before it ends the stream
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TimedHost host(c.delivery);
        // Set before the receiver exists, so no callback can be reading it yet and no lock is
        // needed.
        if (c.from_callback) host.end_at_packet_ = played;
        TimedReceiver receiver(host);
        alac_stream::Stream stream(alac_stream::Options{.packets = 20});
        {
            rtp_sender::Sender sender(stream);
            Dialogue dialogue(receiver.port(), stream, sender, sender.timing_port());
            ASSERT_TRUE(host.wait([&] { return host.infos_.size() == 1; }));
            raop_stream_t *ended = host.infos_[0].stream;
            if (c.from_callback) {
                sender.send_packets(0, 20); // all at once: the rest waits in the buffer
            } else {
                sender.send_packets(0, played);
                // Waiting for 5 * 352 = 1760 frames pins the end to exactly five packets. Ending
                // sooner could drop some of them, and the count checked below would vary.
                ASSERT_TRUE(support::eventually([&] { return written_frames(ended) == played * 352; }));
                raop_stream_end(ended);
                raop_stream_end(ended); // a second call does nothing
                // Sent after the end, these must not reach the host, so the packet count has to
                // stay at `played`.
                sender.send_packets(played, 20);
            }
            ASSERT_TRUE(host.wait([&] { return host.closes_ == 1; })) << "no audio_close";
            EXPECT_TRUE(dialogue.client.closed_by_peer()) << "the sender's connection stayed open";
            std::lock_guard lock(host.mutex_);
            // Under pull delivery nothing calls audio_timed in this test's expectations, so the
            // packet count says something only for push.
            if (c.delivery == RAOP_DELIVERY_PUSH) {
                EXPECT_EQ(host.packets_.size(), played);
            }
        }
        // The next sender streams as if nothing had happened.
        rtp_sender::Sender sender(stream);
        Dialogue dialogue(receiver.port(), stream, sender, sender.timing_port());
        // The same host and receiver go on, so the new stream is the second entry. Its packets add
        // to the first stream's, which gives 5 + 3 = 8 under push.
        ASSERT_TRUE(host.wait([&] { return host.infos_.size() == 2; }));
        sender.send_packets(0, 3);
        raop_stream_t *next = host.infos_[1].stream;
        EXPECT_TRUE(support::eventually([&] { return written_frames(next) == 3 * 352; }));
        std::lock_guard lock(host.mutex_);
        // Still one: the ended stream was not closed a second time, and the new one stays open
        // while its dialogue is in scope.
        EXPECT_EQ(host.closes_, 1);
        if (c.delivery == RAOP_DELIVERY_PUSH) {
            EXPECT_EQ(host.packets_.size(), played + 3);
        }
    }
}

} // namespace
