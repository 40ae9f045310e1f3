// SPDX-License-Identifier: MIT
// Attacks on a running stream through the whole receiver on loopback: a stranger on 127.0.0.2
// plays into the stream, forges retransmissions, takes the resend requests or the TCP data
// connection, trickles junk at a timed stream's data port, floods its own stream with syncs;
// floods at the timing and control ports and of metadata; streams whose receive thread ends by
// itself. Each case ends with the well-behaved sender's audio checked bit for bit.
#include "raop.h"
#include "raop_conn.h"

#include "support/alac_stream.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"
#include "support/timing_wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using rtsp_peer::Bytes;
using rtsp_peer::Client;

using recording_host::Host;
using support::test_key;

const std::string url = "rtsp://127.0.0.1/3141592653";

alac_stream::Options stream_options(bool encrypted, size_t packets = 32, uint32_t seed = 5)
{
    alac_stream::Options options;
    options.encrypted = encrypted;
    options.packets = packets;
    options.seed = seed;
    return options;
}

// Clear uncompressed packets of 4096 frames, as TCP senders send.
alac_stream::Options long_packets(size_t packets, uint32_t seed = 9)
{
    alac_stream::Options options = stream_options(false, packets, seed);
    options.frames_per_packet = 4096;
    options.coding = alac_stream::Coding::escape;
    return options;
}

// Library messages at warning level and above; all of them with RAOP_TEST_LOG set. Paced unless
// told otherwise.
class Receiver : public support::Receiver
{
  public:
    explicit Receiver(Host &host, bool paced = true)
        : support::Receiver(host, 4, nullptr, getenv("RAOP_TEST_LOG") ? 7 : 4)
    {
        raop_set_paced(get(), paced ? 1 : 0);
    }
};

int status_of(const std::optional<rtsp_peer::Response> &response)
{
    return response ? response->status : -1;
}

std::string announce_body(const alac_stream::Stream &stream)
{
    const bool encrypted = stream.aeskey() != nullptr;
    return rtsp_peer::announce_body(stream.fmtp(), "127.0.0.1",
                                    encrypted ? test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16))
                                              : "",
                                    encrypted ? rtsp_peer::base64_unpadded(stream.aesiv(), 16) : "");
}

using Ports = rtsp_peer::UdpPorts;

// ANNOUNCE, SETUP over UDP (naming the sender's control port when `with_control`) and RECORD.
Ports start_udp_stream(Client &client, const rtp_sender::Sender &sender, const alac_stream::Stream &stream,
                       bool with_control)
{
    return rtsp_peer::start_udp_stream(client, url, with_control ? sender.control_port() : 0,
                                       sender.timing_port(), announce_body(stream));
}

// A receiver and one sender streaming to it over UDP: ANNOUNCE, SETUP (naming the sender's
// control port when `with_control`) and RECORD are done; ports.data is 0 when they failed.
struct UdpSession {
    UdpSession(const alac_stream::Stream &stream, bool with_control, bool paced = true)
        : receiver(host, paced), client(receiver.port()), sender(stream)
    {
        ports = start_udp_stream(client, sender, stream, with_control);
        sender.set_udp_ports(ports.data, ports.control, ports.timing);
    }
    Host host;
    Receiver receiver;
    Client client;
    rtp_sender::Sender sender;
    Ports ports;
};

// ANNOUNCE of `stream`, then SETUP over interleaved TCP; the data port, 0 on failure.
uint16_t setup_tcp(Client &client, const alac_stream::Stream &stream, bool announce = true)
{
    if (announce && status_of(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}},
                                             announce_body(stream))) != 200)
        return 0;
    auto setup =
        client.request("SETUP", url, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"}});
    if (status_of(setup) != 200) return 0;
    return rtsp_peer::parse_tcp_transport(setup->header("Transport").value_or("")).value_or(0);
}

Bytes pcm_of(const alac_stream::Stream &stream, size_t first, size_t last)
{
    Bytes pcm;
    for (size_t i = first; i < last; i++) {
        auto *bytes = reinterpret_cast<const uint8_t *>(stream[i].pcm.data());
        pcm.insert(pcm.end(), bytes, bytes + stream.frame_bytes());
    }
    return pcm;
}

// A UDP socket on another loopback address: the stranger on the same network.
class Stranger
{
  public:
    explicit Stranger(const char *address = "127.0.0.2")
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, address, &self.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) < 0)
            throw std::runtime_error("stranger socket");
    }
    ~Stranger() { close(fd_); }
    Stranger(const Stranger &) = delete;
    Stranger &operator=(const Stranger &) = delete;

    void send(uint16_t port, const Bytes &datagram) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // Datagrams that reached the stranger's socket so far.
    size_t received() const
    {
        size_t count = 0;
        uint8_t buffer[2048];
        while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
            count++;
        return count;
    }

  private:
    int fd_ = -1;
};

Bytes retransmission(const Bytes &packet)
{
    Bytes out(4 + packet.size());
    out[0] = 0x80;
    out[1] = 0xd6;
    out[3] = 0x01;
    std::copy(packet.begin(), packet.end(), out.begin() + 4);
    return out;
}

// ---------------------------------------------------------------------------------------------
// A stranger on 127.0.0.2 against a UDP stream

struct StrangerCase {
    const char *name;
    bool encrypted;
    // What the stranger sends while the sender sends packet `index` (of `count`).
    std::function<void(const Stranger &, const Ports &, const alac_stream::Stream &sender_stream,
                       const alac_stream::Stream &foreign, size_t index)>
        attack;
};

class StrangerAgainstUdp : public ::testing::TestWithParam<StrangerCase>
{
};

TEST_P(StrangerAgainstUdp, NothingOfTheStrangersReachesTheHostAndTheSendersAudioIsIntact)
{
    const StrangerCase &c = GetParam();
    const alac_stream::Stream stream(stream_options(c.encrypted));
    const alac_stream::Stream foreign(stream_options(c.encrypted, 32, 77));
    UdpSession s(stream, false);
    ASSERT_NE(s.ports.data, 0);
    Stranger stranger;
    for (size_t i = 0; i < stream.size(); i++) {
        c.attack(stranger, s.ports, stream, foreign, i);
        s.sender.send_packet(i);
        std::this_thread::sleep_for(1ms); // the stranger's datagrams share the data socket's queue
    }
    ASSERT_TRUE(s.host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    std::this_thread::sleep_for(50ms); // room for anything more the stranger's datagrams could give
    EXPECT_EQ(s.host.stream(1).pcm, pcm_of(stream, 0, stream.size()));
    EXPECT_EQ(status_of(s.client.request("TEARDOWN", url)), 200);
}

// Packets of the stranger's own audio, their sequence numbers a little ahead of the sender's.
void foreign_packets_ahead(const Stranger &stranger, const Ports &ports, const alac_stream::Stream &stream,
                           const alac_stream::Stream &foreign, size_t index)
{
    for (size_t ahead = 1; ahead <= 8 && index + ahead < stream.size(); ahead++)
        stranger.send(ports.data, foreign.rtp_with_seqnum(index, uint16_t(stream[index + ahead].seqnum)));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StrangerAgainstUdp,
    ::testing::Values(
        StrangerCase{"ClearPacketsAhead", false, foreign_packets_ahead},
        StrangerCase{"EncryptedPacketsAhead", true, foreign_packets_ahead},
        // Captured packets of the stream itself, played again under new sequence numbers.
        StrangerCase{"ReplayedUnderNewNumbers", true,
                     [](const Stranger &stranger, const Ports &ports, const alac_stream::Stream &stream,
                        const alac_stream::Stream &, size_t index) {
                         if (index + 1 < stream.size())
                             stranger.send(ports.data, stream.rtp_with_seqnum(0, stream[index + 1].seqnum));
                     }},
        // Made-up bytes in place of the payload of the next packets.
        StrangerCase{"MadeUpPayloads", true,
                     [](const Stranger &stranger, const Ports &ports, const alac_stream::Stream &stream,
                        const alac_stream::Stream &, size_t index) {
                         if (index + 2 >= stream.size()) return;
                         Bytes forged(stream[index + 2].rtp.begin(), stream[index + 2].rtp.begin() + 12);
                         Bytes noise = rtsp_peer::random_bytes(600, uint32_t(index));
                         forged.insert(forged.end(), noise.begin(), noise.end());
                         stranger.send(ports.data, forged);
                     }},
        // Retransmissions nobody asked for, to the control port and to the data port.
        StrangerCase{"ForgedRetransmissions", false,
                     [](const Stranger &stranger, const Ports &ports, const alac_stream::Stream &stream,
                        const alac_stream::Stream &foreign, size_t index) {
                         if (index + 1 >= stream.size()) return;
                         const Bytes packet = foreign.rtp_with_seqnum(index, stream[index + 1].seqnum);
                         stranger.send(ports.control, retransmission(packet));
                         stranger.send(ports.data, retransmission(packet));
                     }}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(Faults, ResendRequestsGoToTheSenderWhateverTheStrangerSendsToTheControlPort)
{
    const alac_stream::Stream stream(stream_options(true, 64));
    UdpSession s(stream, true);
    ASSERT_NE(s.ports.data, 0);
    s.sender.answer_resends(true);
    Stranger stranger;

    // One lost packet in ten; before each, the stranger writes to the control port.
    const Bytes sync = {0x80, 0xd4, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<size_t> lost;
    for (size_t i = 3; i < stream.size() - 1; i += 10)
        lost.push_back(i);
    for (size_t i = 0; i < stream.size(); i++) {
        stranger.send(s.ports.control, sync);
        bool drop = std::find(lost.begin(), lost.end(), i) != lost.end();
        if (!drop) s.sender.send_packet(i);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(s.host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(s.host.stream(1).pcm, pcm_of(stream, 0, stream.size()));
    EXPECT_GE(s.sender.retransmissions(), lost.size());
    EXPECT_EQ(stranger.received(), 0u) << "resend requests went to the stranger";
    EXPECT_EQ(status_of(s.client.request("TEARDOWN", url)), 200);
}

// Lost packets that no resend fills (the sender never answers): every packet that arrived
// reaches the host, and each lost one is silence of its length in its place, once it is due.
TEST(Faults, NoGoodPacketIsDiscardedWhateverIsLost)
{
    const alac_stream::Stream stream(stream_options(true, 40));
    UdpSession s(stream, true);
    ASSERT_NE(s.ports.data, 0);
    const std::vector<size_t> lost = {1, 16, 17, 30}; // the head and the one fifteen behind among them
    s.sender.send_packets(0, stream.size(), lost);
    ASSERT_TRUE(s.host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    Bytes want;
    for (size_t i = 0; i < stream.size(); i++) {
        const bool is_lost = std::find(lost.begin(), lost.end(), i) != lost.end();
        const Bytes pcm = is_lost ? Bytes(stream.frame_bytes(), 0) : pcm_of(stream, i, i + 1);
        want.insert(want.end(), pcm.begin(), pcm.end());
    }
    EXPECT_EQ(s.host.stream(1).pcm, want);
    EXPECT_GE(s.sender.control_count(), lost.size()); // each was asked for
    EXPECT_EQ(status_of(s.client.request("TEARDOWN", url)), 200);
}

// ---------------------------------------------------------------------------------------------
// The TCP data connection

TEST(Faults, TcpDataConnectionFromAStrangerIsClosedAndTheSenderConnectsAfterIt)
{
    const alac_stream::Stream stream(long_packets(16));
    Host host;
    Receiver receiver(host);
    Client client(receiver.port());
    const uint16_t port = setup_tcp(client, stream);
    ASSERT_NE(port, 0);

    // The stranger connects first, twice, and sends a broken frame that would end the stream.
    for (int attempt = 0; attempt < 2; attempt++) {
        const int fd = support::connect_from("127.0.0.2", port);
        ASSERT_GE(fd, 0);
        const char broken[] = "#\x00\x00\x0c";
        send(fd, broken, 4, MSG_NOSIGNAL);
        pollfd pfd = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "the stranger's connection stayed open";
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, 0), 0);
        close(fd);
    }

    rtp_sender::Sender sender(stream);
    sender.connect_tcp(port);
    EXPECT_EQ(status_of(client.request("RECORD", url, {{"Range", "npt=0-"}})), 200);
    for (size_t i = 0; i < stream.size(); i++)
        sender.send_tcp(sender.tcp_frame(i));
    ASSERT_TRUE(host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(host.stream(1).pcm, pcm_of(stream, 0, stream.size()));
    EXPECT_EQ(status_of(client.request("TEARDOWN", url)), 200);
    EXPECT_EQ(host.opened(), 1u);
}

// Threads that send `datagrams` from `fd` to `to`, a sendmmsg call of all of them at a time, until
// the flood stops (or goes): several hundred thousand datagrams a second, leaving `cores_left`
// cores to the receiver and the test. Sanitized code parses each datagram several times slower:
// there, one thread that pauses after each call.
class DatagramFlood
{
  public:
    DatagramFlood(int fd, const sockaddr_in &to, std::vector<Bytes> datagrams,
                  [[maybe_unused]] unsigned cores_left)
        : fd_(fd), to_(to), datagrams_(std::move(datagrams))
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const unsigned threads = 1;
        pause_ = 1ms;
#else
        const unsigned threads =
            std::clamp(std::thread::hardware_concurrency(), cores_left + 1, cores_left + 3) - cores_left;
#endif
        for (unsigned t = 0; t < threads; t++)
            threads_.emplace_back([this] { run(); });
    }
    ~DatagramFlood()
    {
        stop();
    }
    DatagramFlood(const DatagramFlood &) = delete;
    DatagramFlood &operator=(const DatagramFlood &) = delete;

    void stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }
    size_t sent() const
    {
        return sent_;
    }

  private:
    void run()
    {
        std::vector<Bytes> own = datagrams_; // sendmmsg takes the bytes as writable
        std::vector<iovec> iov;
        for (Bytes &datagram : own)
            iov.push_back(iovec{datagram.data(), datagram.size()});
        std::vector<mmsghdr> messages(iov.size());
        for (size_t m = 0; m < messages.size(); m++) {
            messages[m].msg_hdr.msg_name = &to_;
            messages[m].msg_hdr.msg_namelen = sizeof to_;
            messages[m].msg_hdr.msg_iov = &iov[m];
            messages[m].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_) {
            const int sent = sendmmsg(fd_, messages.data(), unsigned(messages.size()), 0);
            if (sent > 0) sent_ += size_t(sent);
            if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        }
    }

    int fd_;
    sockaddr_in to_;
    const std::vector<Bytes> datagrams_;
    std::chrono::milliseconds pause_{0};
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// Floods at one port: the audio port is still served on every pass

struct FloodCase {
    const char *name;
    bool control; // else the timing port
    Bytes datagram;
};

class PortFlood : public ::testing::TestWithParam<FloodCase>
{
};

TEST_P(PortFlood, NoPacketOfTheStreamIsLost)
{
    const FloodCase &c = GetParam();
    const alac_stream::Stream stream(stream_options(true, 200));
    // No control port: a packet lost under the flood would come out as silence at once.
    UdpSession s(stream, false);
    ASSERT_NE(s.ports.data, 0);

    // The flood comes from the sender's own address, so no address check can drop it early.
    int flood_fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(flood_fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(c.control ? s.ports.control : s.ports.timing);
    DatagramFlood flood(flood_fd, to, std::vector<Bytes>(64, c.datagram), 1);
    while (flood.sent() < 1000)
        std::this_thread::yield();
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < stream.size(); i++) {
        s.sender.send_packet(i);
        std::this_thread::sleep_for(500us);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    flood.stop();
    const bool complete = s.host.wait_pcm(1, stream.size() * stream.frame_bytes());
    close(flood_fd);

    const Bytes pcm = s.host.stream(1).pcm;
    size_t lost = 0;
    for (size_t i = 0; i < stream.size(); i++) {
        const Bytes want = pcm_of(stream, i, i + 1);
        const size_t at = i * stream.frame_bytes();
        if (pcm.size() < at + want.size() || !std::equal(want.begin(), want.end(), pcm.begin() + long(at)))
            lost++;
    }
    std::printf("flood at the %s port: %zu datagrams (%.0f a second), %zu of %zu packets lost\n",
                c.control ? "control" : "timing", flood.sent(), double(flood.sent()) / seconds, lost,
                stream.size());
    ::testing::Test::RecordProperty("flood_datagrams", std::to_string(flood.sent()));
    ::testing::Test::RecordProperty("packets_lost", std::to_string(lost));
    EXPECT_TRUE(complete);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(pcm, pcm_of(stream, 0, stream.size()));
    EXPECT_EQ(status_of(s.client.request("TEARDOWN", url)), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PortFlood,
    ::testing::Values(FloodCase{"TimingRequests", false, {0x80, 0xd2, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0,
                                                          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0,
                                                          0,    0,    0,    0,    0, 0, 0, 0, 0, 1}},
                      FloodCase{"ControlSyncs", true, {0x80, 0xd4, 0x00, 0x07, 0, 0, 0, 0, 0, 0,
                                                       0,    0,    0,    0,    0, 0, 0, 0, 0, 0}}),
    [](const auto &test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// Streams that end

TEST(Faults, StreamWhoseDataConnectionClosedIsClosedAndTheConnectionStreamsAgain)
{
    const alac_stream::Stream stream(long_packets(8));
    Host host;
    Receiver receiver(host);
    Client client(receiver.port());
    for (size_t round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        // Round 2 sets up again on the first ANNOUNCE; round 3 announces again on the connection.
        const uint16_t port = setup_tcp(client, stream, round != 2);
        ASSERT_NE(port, 0);
        rtp_sender::Sender sender(stream);
        sender.connect_tcp(port);
        ASSERT_EQ(status_of(client.request("RECORD", url, {{"Range", "npt=0-"}})), 200);
        for (size_t i = 0; i < stream.size(); i++)
            sender.send_tcp(sender.tcp_frame(i));
        ASSERT_TRUE(host.wait_pcm(round, stream.size() * stream.frame_bytes()));
        sender.close_tcp();
        ASSERT_TRUE(host.wait([&](const recording_host::Record &r) { return r.stream(round).closes > 0; }))
            << "no audio_close after the data connection closed";
        EXPECT_EQ(host.stream(round).pcm, pcm_of(stream, 0, stream.size()));
    }
    EXPECT_EQ(status_of(client.request("TEARDOWN", url)), 200);
    EXPECT_EQ(host.opened(), 3u);
}

struct LastEventCase {
    const char *name;
    std::function<void(Client &)> request;
    const char *event;
};

class LastEventBeforeTeardown : public ::testing::TestWithParam<LastEventCase>
{
};

TEST_P(LastEventBeforeTeardown, ReachesTheHostBeforeAudioClose)
{
    const LastEventCase &c = GetParam();
    const alac_stream::Stream stream(stream_options(true, 8));
    UdpSession s(stream, true);
    ASSERT_NE(s.ports.data, 0);
    s.sender.send_packets(0, stream.size());
    ASSERT_TRUE(s.host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(s.host.stream(1).pcm, pcm_of(stream, 0, stream.size()));

    // The event's request and TEARDOWN back to back, without waiting for the receive thread.
    c.request(s.client);
    ASSERT_EQ(status_of(s.client.request("TEARDOWN", url)), 200);
    EXPECT_EQ(s.host.record().event_names(1), (std::vector<std::string>{c.event, "close"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LastEventBeforeTeardown,
    ::testing::Values(
        LastEventCase{
            "Flush",
            [](Client &client) {
                ASSERT_EQ(status_of(client.request("FLUSH", url, {{"RTP-Info", "seq=8;rtptime=2816"}})), 200);
            },
            "flush"},
        LastEventCase{"Volume",
                      [](Client &client) {
                          ASSERT_EQ(status_of(client.request("SET_PARAMETER", url,
                                                             {{"Content-Type", "text/parameters"}},
                                                             "volume: -20.0\r\n")),
                                    200);
                      },
                      "volume"}),
    [](const auto &test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// Output bounded by real time

struct FloodOfAudioCase {
    const char *name;
    bool decodable; // else 13-byte packets that cannot decode, each standing for 352 frames
};

class FasterThanRealTime : public ::testing::TestWithParam<FloodOfAudioCase>
{
};

// 400 packets of 4096 frames (37 s of audio) as fast as the socket takes them: the host gets the
// burst and then no more than real time allows, and a well-behaved stream after it is intact.
TEST_P(FasterThanRealTime, HostGetsNoMoreThanTheBurstPlusRealTime)
{
    const alac_stream::Stream stream(long_packets(400));
    UdpSession s(stream, false);
    ASSERT_NE(s.ports.data, 0);
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < stream.size(); i++) {
        if (GetParam().decodable) {
            s.sender.send_packet(i);
        } else {
            Bytes bad(stream[i].rtp.begin(), stream[i].rtp.begin() + 12);
            const uint32_t timestamp = uint32_t(i * 352);
            for (int k = 0; k < 4; k++)
                bad[4 + size_t(k)] = uint8_t(timestamp >> (24 - 8 * k));
            bad.push_back(0xff);
            s.sender.send_data(bad);
        }
        if (i % 4 == 3) std::this_thread::sleep_for(1ms); // within what the socket queue holds
    }
    // More than the burst was sent (undecodable: 400 x 352 frames, just above it), so the burst
    // must come out.
    constexpr size_t burst_frames = 3 * 44100;
    ASSERT_TRUE(s.host.wait_pcm(1, burst_frames * 4 - 4096 * 4));
    std::this_thread::sleep_for(200ms);
    const size_t frames = s.host.stream(1).pcm.size() / 4;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // What pacing allows by now: the burst, the stream's rate (plus 1%) since the start, one packet.
    const double allowed = double(burst_frames) + elapsed * 44100 * 1.01 + 4096;
    std::printf("%zu frames out of %zu sent in %.3f s (at most %.0f allowed)\n", frames, stream.size() * 4096,
                elapsed, allowed);
    EXPECT_LE(double(frames), allowed);
    if (!GetParam().decodable) { // every undecodable packet is silence for the frames its timestamps span
        EXPECT_EQ(frames % 352, 0u);
        EXPECT_EQ(s.host.stream(1).pcm, Bytes(s.host.stream(1).pcm.size(), 0));
    }
    EXPECT_EQ(status_of(s.client.request("TEARDOWN", url)), 200);

    const alac_stream::Stream good(long_packets(8, 3));
    rtp_sender::Sender well_behaved(good);
    Ports again = start_udp_stream(s.client, well_behaved, good, false);
    ASSERT_NE(again.data, 0);
    well_behaved.set_udp_ports(again.data, again.control, again.timing);
    well_behaved.send_packets(0, good.size());
    ASSERT_TRUE(s.host.wait_pcm(2, good.size() * good.frame_bytes()));
    EXPECT_EQ(s.host.stream(2).pcm, pcm_of(good, 0, good.size()));
}

INSTANTIATE_TEST_SUITE_P(Faults, FasterThanRealTime,
                         ::testing::Values(FloodOfAudioCase{"DecodablePackets", true},
                                           FloodOfAudioCase{"UndecodablePackets", false}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(Faults, UnpacedReceiverHandsOutEverythingAsFastAsItComes)
{
    const alac_stream::Stream stream(long_packets(100));
    UdpSession s(stream, true, false);
    ASSERT_NE(s.ports.data, 0);
    s.sender.answer_resends(true); // what a loaded machine's socket queue drops comes again
    for (size_t i = 0; i < stream.size(); i++) {
        s.sender.send_packet(i);
        std::this_thread::sleep_for(1ms);
    }
    // 9.3 s of audio, far more than the burst, all of it at once.
    ASSERT_TRUE(s.host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(s.host.stream(1).pcm, pcm_of(stream, 0, stream.size()));
    EXPECT_EQ(status_of(s.client.request("TEARDOWN", url)), 200);
}

// ---------------------------------------------------------------------------------------------
// Frame lengths and memory per session

// Resident memory in KiB (VmRSS of /proc/self/status).
long resident_kib()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

TEST(Faults, FrameLengthsSendersDoNotUseAreRefusedAtAnnounceAndSessionsStaySmall)
{
    struct Case {
        uint32_t frame_length;
        int status;
    };
    const Case cases[] = {{16, 400}, {351, 400}, {352, 200}, {4096, 200}, {4097, 400}, {65536, 400}};
    Host host;
    Receiver receiver(host);
    // One address announces more streams here than its budget lets a sender start in a row.
    receiver.stop();
    raop_set_stream_budget(receiver.get(), 64, 1);
    ASSERT_EQ(receiver.start(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame_length);
        Client client(receiver.port());
        const std::string fmtp = "96 " + std::to_string(c.frame_length) + " 0 16 40 10 14 2 255 0 0 44100";
        EXPECT_EQ(status_of(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}},
                                           rtsp_peer::announce_body(fmtp, "127.0.0.1"))),
                  c.status);
    }

    // Sessions of the largest frame length, all set up at once: each holds a window of a fixed
    // number of frames (about 0.5 MiB), whatever the frame length.
    const alac_stream::Stream stream(long_packets(1));
    std::vector<std::unique_ptr<Client>> clients;
    const long before = resident_kib();
    for (int i = 0; i < 3; i++) { // the receiver's four connections, one of them kept free
        clients.push_back(std::make_unique<Client>(receiver.port()));
        ASSERT_NE(setup_tcp(*clients.back(), stream), 0);
    }
    const long grown = resident_kib() - before;
    std::printf("3 sessions of 4096 frames: %ld KiB more resident\n", grown);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(grown, 3 * 2048); // the old window of 16 packets of 65536 frames alone was 4 MiB
#endif
    clients.clear();
    const alac_stream::Stream good(long_packets(4, 11));
    Client client(receiver.port());
    const uint16_t port = setup_tcp(client, good);
    ASSERT_NE(port, 0);
    rtp_sender::Sender sender(good);
    sender.connect_tcp(port);
    ASSERT_EQ(status_of(client.request("RECORD", url, {{"Range", "npt=0-"}})), 200);
    for (size_t i = 0; i < good.size(); i++)
        sender.send_tcp(sender.tcp_frame(i));
    const size_t number = host.opened();
    ASSERT_TRUE(host.wait_pcm(number, good.size() * good.frame_bytes()));
    EXPECT_EQ(host.stream(number).pcm, pcm_of(good, 0, good.size()));
}

// ---------------------------------------------------------------------------------------------
// A timed stream under a trickle of junk, a stranger's own stream flooding syncs, a flood of
// metadata

using log_lines::Log;

// How many events a kind's budget lets through from its start until `seconds` later: its burst of
// 8, then 4 a second, and one that waited for its turn handed on at the stream's end.
double budget_allows(double seconds)
{
    return 8 + 4 * seconds + 1;
}

// A host of timed push delivery: each stream's PCM in order, its sender's address and its
// timeline callbacks.
class TimedHost
{
  public:
    struct Stream {
        std::string address;
        Bytes pcm;
        int timelines = 0;
        bool closed = false;
    };

    TimedHost()
    {
        timed_.size = sizeof timed_;
        timed_.delivery = RAOP_DELIVERY_PUSH;
        timed_.stream_open = [](void *opaque, const raop_stream_info_t *info) -> void * {
            TimedHost &host = of(opaque);
            std::lock_guard lock(host.mutex_);
            host.streams_.push_back(Stream{info->address_text, {}, 0, false});
            host.changed_.notify_all();
            return reinterpret_cast<void *>(host.streams_.size());
        };
        timed_.audio_timed = [](void *opaque, void *handle, const void *data, int length, uint32_t, int64_t) {
            TimedHost &host = of(opaque);
            std::lock_guard lock(host.mutex_);
            auto *bytes = static_cast<const uint8_t *>(data);
            Bytes &pcm = host.streams_.at(reinterpret_cast<size_t>(handle) - 1).pcm;
            pcm.insert(pcm.end(), bytes, bytes + length);
            host.changed_.notify_all();
        };
        timed_.timeline = [](void *opaque, void *handle, int, uint32_t, int64_t) {
            TimedHost &host = of(opaque);
            std::lock_guard lock(host.mutex_);
            host.streams_.at(reinterpret_cast<size_t>(handle) - 1).timelines++;
            host.changed_.notify_all();
        };
    }
    TimedHost(const TimedHost &) = delete;
    TimedHost &operator=(const TimedHost &) = delete;

    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        // Not called under timed delivery.
        cbs.audio_open = [](void *, int, int, int) -> void * { return nullptr; };
        cbs.audio_write = [](void *, void *, const void *, int) {};
        cbs.audio_close = [](void *opaque, void *handle) {
            TimedHost &host = of(opaque);
            std::lock_guard lock(host.mutex_);
            host.streams_.at(reinterpret_cast<size_t>(handle) - 1).closed = true;
            host.changed_.notify_all();
        };
        return cbs;
    }
    const raop_timed_callbacks_t &timed() const { return timed_; }

    // The stream the sender at `address` opened, once it has; nullopt when none did within 10 s.
    std::optional<size_t> wait_stream(const std::string &address)
    {
        std::optional<size_t> found;
        wait([&](const std::vector<Stream> &streams) {
            for (size_t i = 0; i < streams.size() && !found; i++)
                if (streams[i].address == address) found = i;
            return found.has_value();
        });
        return found;
    }
    bool wait(const std::function<bool(const std::vector<Stream> &)> &condition)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return condition(streams_); });
    }
    Stream stream(size_t index)
    {
        std::lock_guard lock(mutex_);
        return streams_.at(index);
    }

  private:
    static TimedHost &of(void *opaque) { return *static_cast<TimedHost *>(opaque); }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Stream> streams_;
    raop_timed_callbacks_t timed_{};
};

// A started receiver of four connections in timed delivery, paced, its log lines up to `log_level`
// in Log.
class TimedReceiver
{
  public:
    TimedReceiver(TimedHost &host, int log_level) : callbacks_(host.callbacks())
    {
        raop_ = raop_init(4, &callbacks_, test_key().pem().c_str());
        if (!raop_) throw std::runtime_error("raop_init failed");
        Log::clear();
        raop_set_log_callback(raop_, Log::callback);
        raop_set_log_level(raop_, getenv("RAOP_TEST_LOG") ? 7 : log_level);
        raop_timed_callbacks_t timed = host.timed();
        if (raop_set_timed_callbacks(raop_, &timed) != 0 ||
            raop_start(raop_, &port_, support::test_hwaddr, sizeof support::test_hwaddr, nullptr) != 1) {
            raop_destroy(raop_);
            throw std::runtime_error("raop_start failed");
        }
    }
    ~TimedReceiver() { raop_destroy(raop_); }
    TimedReceiver(const TimedReceiver &) = delete;
    TimedReceiver &operator=(const TimedReceiver &) = delete;
    uint16_t port() const { return port_; }

  private:
    raop_callbacks_t callbacks_;
    raop_t *raop_ = nullptr;
    unsigned short port_ = 0;
};

// The sender's sync for packet `index` of `stream`: that packet is heard `index` packets' time after
// the first on the sender's clock, and the sender keeps 2 s of latency.
Bytes sync_for(const alac_stream::Stream &stream, size_t index)
{
    const uint64_t ntp_base = uint64_t{1000} << 32;
    const uint32_t frames = stream[index].timestamp - stream[0].timestamp;
    const uint64_t ntp = ntp_base + (uint64_t{frames} << 32) / 44100;
    const auto sync =
        timing_wire::sync(stream[index].timestamp, ntp, stream[index].timestamp + 88200, index == 0);
    return Bytes(sync.begin(), sync.end());
}

// Streams packets from..to-1 at the sender's pace (352 frames every 8 ms), with a sync a second.
void stream_at_pace(rtp_sender::Sender &sender, const alac_stream::Stream &stream, size_t from, size_t to)
{
    auto next = std::chrono::steady_clock::now();
    for (size_t i = from; i < to; i++) {
        if (i % 125 == 0) sender.send_control(sync_for(stream, i));
        sender.send_packet(i);
        next += 8ms;
        std::this_thread::sleep_until(next);
    }
}

struct TrickleCase {
    const char *name;
    bool resends; // the SETUP names the sender's control port, so gaps are asked for again
};

class JunkTrickle : public ::testing::TestWithParam<TrickleCase>
{
};

// 500 datagrams of 32 bytes a second from 127.0.0.2 at a timed stream's data port, whose loop
// reads its audio in batches: the sender's packets still all reach the host as they were sent, and
// none had to be sent again. No timing port: nothing but the sockets wakes the loop, so each batch
// wait runs its whole time.
TEST_P(JunkTrickle, EveryPacketOfTheSenderReachesTheHostAndNoneIsAskedForAgain)
{
    const TrickleCase &c = GetParam();
    const alac_stream::Stream stream(stream_options(true, 500));
    TimedHost host;
    TimedReceiver receiver(host, 4);
    Client client(receiver.port());
    rtp_sender::Sender sender(stream);
    sender.answer_resends(true);
    const Ports ports = rtsp_peer::start_udp_stream(client, url, c.resends ? sender.control_port() : 0, 0,
                                                    announce_body(stream));
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    ASSERT_TRUE(host.wait_stream("127.0.0.1"));

    Stranger stranger;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const Bytes junk = rtsp_peer::random_bytes(32, 3);
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            stranger.send(ports.data, junk);
            next += 2ms;
            std::this_thread::sleep_until(next);
        }
    });
    stream_at_pace(sender, stream, 0, stream.size());
    const bool complete = host.wait([&](const std::vector<TimedHost::Stream> &streams) {
        return streams[0].pcm.size() >= stream.size() * stream.frame_bytes();
    });
    stop = true;
    trickle.join();

    EXPECT_TRUE(complete);
    const Bytes pcm = host.stream(0).pcm;
    size_t silenced = 0;
    for (size_t i = 0; i < stream.size(); i++) {
        const Bytes want = pcm_of(stream, i, i + 1);
        const size_t at = i * stream.frame_bytes();
        silenced +=
            pcm.size() < at + want.size() || !std::equal(want.begin(), want.end(), pcm.begin() + long(at));
    }
    size_t requests = 0;
    for (const Bytes &datagram : sender.control_received())
        requests += datagram.size() >= 2 && datagram[1] == 0xd5;
    std::printf("%zu of %zu packets silenced, %zu resend requests\n", silenced, stream.size(), requests);
    EXPECT_EQ(silenced, 0u);
    EXPECT_EQ(pcm, pcm_of(stream, 0, stream.size()));
    // A loaded machine may drop a datagram now and then, whatever the receiver does.
    EXPECT_LE(requests, stream.size() / 100);
    EXPECT_EQ(status_of(client.request("TEARDOWN", url)), 200);
}

INSTANTIATE_TEST_SUITE_P(Faults, JunkTrickle,
                         ::testing::Values(TrickleCase{"WithoutResends", false},
                                           TrickleCase{"WithResends", true}),
                         [](const auto &test) { return std::string(test.param.name); });

// An RTSP connection from 127.0.0.2: the stranger as the sender of a stream of its own.
class StrangerClient
{
  public:
    explicit StrangerClient(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0 ||
            connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            if (fd_ >= 0) close(fd_);
            throw std::runtime_error("connect from 127.0.0.2");
        }
    }
    ~StrangerClient() { close(fd_); }
    StrangerClient(const StrangerClient &) = delete;
    StrangerClient &operator=(const StrangerClient &) = delete;

    struct Answer {
        int status = -1; // -1: no whole answer within 5 s
        std::string transport;
    };
    Answer request(const std::string &method, const std::vector<std::pair<std::string, std::string>> &headers,
                   const std::string &body = "")
    {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
        for (const auto &[name, value] : headers)
            text += name + ": " + value + "\r\n";
        if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return {};
        std::string in;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            pollfd entry = {fd_, POLLIN, 0};
            char buffer[2048];
            if (std::chrono::steady_clock::now() > deadline || poll(&entry, 1, 100) < 0) return {};
            if (entry.revents == 0) continue;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            in.append(buffer, size_t(n));
        }
        Answer answer;
        answer.status = in.size() > 12 ? std::atoi(in.c_str() + 9) : -1;
        const size_t at = in.find("\r\nTransport: ");
        if (at != std::string::npos && at < end) {
            const size_t from = at + 13;
            answer.transport = in.substr(from, in.find("\r\n", from) - from);
        }
        return answer;
    }

  private:
    int fd_ = -1;
    int cseq_ = 0;
};

// While a well-behaved sender at 127.0.0.1 streams, the stranger's own stream (its session from
// 127.0.0.2, so that its datagrams are its sender's) gets a flood of syncs with the extension bit,
// each on a timeline of its own: the host hears of the stranger's timelines no more often than the
// budget allows, and the other stream plays bit for bit.
TEST(Faults, SyncFloodOfAStrangersOwnStreamReachesItsHostAsFewTimelinesAndTheOtherStreamPlays)
{
    const alac_stream::Stream stream(stream_options(true, 375));
    TimedHost host;
    TimedReceiver receiver(host, 6);
    Client client(receiver.port());
    rtp_sender::Sender sender(stream);
    sender.answer_resends(true);
    const Ports ports = start_udp_stream(client, sender, stream, true);
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    const std::optional<size_t> good = host.wait_stream("127.0.0.1");
    ASSERT_TRUE(good);

    // The stranger's session; its own control port is a socket that is never read.
    Stranger flood_socket;
    StrangerClient stranger(receiver.port());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(
        stranger.request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, announce_body(stream)).status,
        200);
    const StrangerClient::Answer setup = stranger.request(
        "SETUP", {{"Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;timing_port=0"}});
    ASSERT_EQ(setup.status, 200);
    const std::optional<Ports> theirs = rtsp_peer::parse_udp_transport(setup.transport);
    ASSERT_TRUE(theirs);
    ASSERT_EQ(stranger.request("RECORD", {{"Range", "npt=0-"}}).status, 200);
    const std::optional<size_t> foreign = host.wait_stream("127.0.0.2");
    ASSERT_TRUE(foreign);

    // Syncs with the extension bit, each naming another frame for the same moment.
    std::vector<Bytes> syncs;
    for (uint32_t k = 0; k < 64; k++) {
        const auto sync = timing_wire::sync(k * 100'000, uint64_t{2000} << 32, k * 100'000 + 88200, true);
        syncs.emplace_back(sync.begin(), sync.end());
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(theirs->control);
    int flood_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &self.sin_addr);
    ASSERT_EQ(bind(flood_fd, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    DatagramFlood flood(flood_fd, to, syncs, 2);
    stream_at_pace(sender, stream, 0, stream.size());
    flood.stop();
    close(flood_fd);
    const bool complete = host.wait([&](const std::vector<TimedHost::Stream> &streams) {
        return streams[*good].pcm.size() >= stream.size() * stream.frame_bytes();
    });
    // The stranger's stream ends: a timeline that waited for its turn reaches the host now.
    stranger.request("TEARDOWN", {});
    ASSERT_TRUE(
        host.wait([&](const std::vector<TimedHost::Stream> &streams) { return streams[*foreign].closed; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const int timelines = host.stream(*foreign).timelines;
    std::printf("%zu syncs flooded: %d timelines in %.1f s (the budget allows %.0f)\n", flood.sent(),
                timelines, seconds, budget_allows(seconds));
    EXPECT_GE(timelines, 2) << "the flood did not reach the stranger's stream";
    EXPECT_LE(timelines, budget_allows(seconds));
    EXPECT_GE(Log::messages_starting("Folded ").size(), 1u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(host.stream(*good).pcm, pcm_of(stream, 0, stream.size()));
    EXPECT_EQ(status_of(client.request("TEARDOWN", url)), 200);
}

// The number the folded-events lines tell, all together.
unsigned folded_logged()
{
    unsigned folded = 0;
    for (const std::string &line : Log::messages_starting("Folded ")) {
        unsigned n = 0;
        if (std::sscanf(line.c_str(), "Folded %u events", &n) == 1) folded += n;
    }
    return folded;
}

// A second of metadata SET_PARAMETERs, one after the other as fast as they are answered, while the
// sender streams: the host gets no more metadata callbacks than the budget allows, the last
// metadata sent reaches it while the stream goes on, and every one it did not get is logged as
// folded. The audio is intact.
TEST(Faults, MetadataFloodReachesTheHostAsFewCallbacksEndingWithTheLastOne)
{
    const alac_stream::Stream stream(stream_options(true, 250));
    Host host;
    support::Receiver receiver(host, 4, nullptr, getenv("RAOP_TEST_LOG") ? 7 : 6);
    Client client(receiver.port());
    rtp_sender::Sender sender(stream);
    sender.answer_resends(true);
    const Ports ports = start_udp_stream(client, sender, stream, true);
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    std::thread audio([&] { stream_at_pace(sender, stream, 0, stream.size()); });

    const auto started = std::chrono::steady_clock::now();
    size_t sent = 0;
    std::string last;
    while (std::chrono::steady_clock::now() - started < 1s) {
        last = "metadata " + std::to_string(sent);
        if (status_of(client.request("SET_PARAMETER", url, {{"Content-Type", "application/x-dmap-tagged"}},
                                     last)) != 200)
            break;
        sent++;
    }
    const Bytes wanted(last.begin(), last.end());
    const bool last_came = host.wait([&](const recording_host::Record &r) {
        const auto metadata = r.stream(1).metadata;
        return !metadata.empty() && metadata.back() == wanted;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    audio.join();
    const size_t delivered = host.stream(1).metadata.size();

    ASSERT_TRUE(host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(host.stream(1).pcm, pcm_of(stream, 0, stream.size()));
    EXPECT_EQ(status_of(client.request("TEARDOWN", url)), 200);
    std::printf("%zu metadata sent in %.1f s, %zu reached the host, %u logged as folded\n", sent, seconds,
                delivered, folded_logged());
    EXPECT_GT(sent, budget_allows(seconds)) << "too few requests to test the budget";
    EXPECT_TRUE(last_came) << "the last metadata did not reach the host";
    EXPECT_LE(double(delivered), budget_allows(seconds));
    EXPECT_EQ(host.stream(1).metadata.size(), delivered); // nothing more came at the end
    EXPECT_EQ(folded_logged(), sent - delivered);
}

} // namespace
