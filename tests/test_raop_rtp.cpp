// SPDX-License-Identifier: MIT
#include "raop_rtp.h"

#include "address_book.h"
#include "raop_stream.h"
#include "secure_channel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/alac_stream.h"
#include "support/ap2_peer.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/own_sockets.h"
#include "support/recording_host.h"
#include "support/rtp_sender.h"
#include "support/timing_wire.h"

namespace
{

using namespace std::chrono_literals;
using rtp_sender::Bytes;
using rtp_sender::Sender;

constexpr auto wait_limit = 5s; // bound on every wait for the receive thread

using log_lines::Log;
using recording_host::Host;
using recording_host::Kind;
using recording_host::Record;
using support::port_free;

bool logged(int level, const std::string &text)
{
    return Log::logged(level, text);
}

bool logged_prefix(int level, const std::string &prefix)
{
    return Log::logged_prefix(level, prefix);
}

Bytes pcm_bytes(const alac_stream::Packet &packet)
{
    auto *bytes = reinterpret_cast<const uint8_t *>(packet.pcm.data());
    return Bytes(bytes, bytes + packet.pcm.size() * sizeof(int16_t));
}

// The kinds of the host's events, in order.
std::vector<Kind> kinds(const Record &record)
{
    std::vector<Kind> out;
    for (const auto &e : record.events)
        out.push_back(e.kind);
    return out;
}

bool have_ipv6()
{
    return support::ipv6_loopback_available();
}

Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- AirPlay 2 realtime audio, as node-airtunes2 sends it ----

// The audio key (shk) of its known-answer vectors, and the fmtp its streams are taken with.
const Bytes ap2_key = from_hex("3b6eb66b8c94f2123fd61e83930656144a99a13b19ed61c1c7a0afcc04e2b754");
constexpr char ap2_fmtp[] = "96 352 0 16 40 10 14 2 255 0 0 44100";
constexpr uint32_t ap2_latency = 88200; // its timestamps run this far ahead of the frame heard

// A datagram as the sender seals it: the 12-byte header, `plaintext` under ChaCha20-Poly1305 with
// the header's bytes 4 to 11 as AAD, the tag, then the nonce's last 8 bytes (`nonce_tail`
// little-endian; its first 4 are zero).
Bytes seal_ap2(const Bytes &key, Bytes header, const Bytes &plaintext, uint64_t nonce_tail)
{
    ap2_peer::Key full{};
    EXPECT_EQ(key.size(), full.size());
    std::copy_n(key.begin(), std::min(key.size(), full.size()), full.begin());
    header.resize(12);
    header.insert(header.end(), plaintext.begin(), plaintext.end());
    return ap2_peer::seal_packet(header, full, nonce_tail);
}

// The sender's stream: uncompressed ALAC frames with the sample count and the end tag (its
// EncodeALAC), timestamps packetNumber * 352 + 88200, its packets numbered from `first`.
alac_stream::Options ap2_options(uint16_t first = 30, size_t packets = 32)
{
    alac_stream::Options options;
    options.packets = packets;
    options.encrypted = false;
    options.coding = alac_stream::Coding::escape_with_samples;
    options.first_seqnum = first;
    options.first_timestamp = uint32_t(first) * 352 + ap2_latency;
    options.ssrc = 123456789;
    return options;
}

struct Ports {
    uint16_t control = 1, timing = 2, data = 3; // sentinels: a start that writes nothing leaves them
};

class RtpTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Log::clear();
        logger = logger_init();
        logger_set_callback(logger, Log::callback);
        callbacks = host.callbacks();
    }
    void TearDown() override
    {
        raop_rtp_destroy(rtp);
        logger_destroy(logger);
    }

    void make(const alac_stream::Options &options = {}, const char *remote = "IN IP4 127.0.0.1")
    {
        stream = std::make_unique<alac_stream::Stream>(options);
        rtp = raop_rtp_init(logger, &callbacks, remote, stream->fmtp().c_str(), stream->aeskey(),
                            stream->aesiv());
        ASSERT_NE(rtp, nullptr);
        sender = std::make_unique<Sender>(*stream, std::strchr(remote, ':') != nullptr);
    }
    // An AirPlay 2 session for a stream of ap2_options, made as the receiver makes it.
    void make_ap2(const alac_stream::Options &options = ap2_options())
    {
        stream = std::make_unique<alac_stream::Stream>(options);
        rtp = raop_rtp_init(logger, &callbacks, "IN IP4 127.0.0.1", ap2_fmtp, nullptr, nullptr);
        ASSERT_NE(rtp, nullptr);
        raop_rtp_set_audio_key(rtp, ap2_key.data());
        sender = std::make_unique<Sender>(*stream);
    }
    // Packet `index` as the sender sends it (the marker bit set on sequence number 0), with the
    // nonce from its sequence number unless `nonce_tail` names one.
    Bytes ap2_packet(size_t index, const Bytes &key = ap2_key, std::optional<uint64_t> nonce_tail = {}) const
    {
        const alac_stream::Packet &packet = (*stream)[index];
        return ap2_packet_as(index, packet.seqnum, key, nonce_tail);
    }
    // The same under another sequence number (not in the AAD).
    Bytes ap2_packet_as(size_t index, uint16_t seqnum, const Bytes &key = ap2_key,
                        std::optional<uint64_t> nonce_tail = {}) const
    {
        const alac_stream::Packet &packet = (*stream)[index];
        Bytes header(packet.rtp.begin(), packet.rtp.begin() + 12);
        header[2] = uint8_t(seqnum >> 8);
        header[3] = uint8_t(seqnum);
        if (seqnum == 0) header[1] |= 0x80;
        return seal_ap2(key, header, packet.alac, nonce_tail.value_or(seqnum));
    }
    void send_ap2(size_t first, size_t last)
    {
        for (size_t i = first; i < last; i++)
            sender->send_data(ap2_packet(i));
    }
    // Starts over UDP; `with_control` names the sender's control port, as a SETUP would.
    void start_udp(bool with_control)
    {
        raop_rtp_start(rtp, 1, with_control ? sender->control_port() : 0, sender->timing_port(),
                       &ports.control, &ports.timing, &ports.data);
        sender->set_udp_ports(ports.data, ports.control, ports.timing);
    }
    void start_tcp()
    {
        raop_rtp_start(rtp, 0, 0, 0, &ports.control, &ports.timing, &ports.data);
        sender->connect_tcp(ports.data);
    }
    // The stream's PCM with the packets listed in `silent` replaced by zeros.
    std::vector<Bytes> expected(size_t first, size_t last, const std::vector<size_t> &silent = {})
    {
        std::vector<Bytes> out;
        for (size_t i = first; i < last; i++) {
            bool lost = false;
            for (size_t s : silent)
                lost = lost || s == i;
            out.push_back(lost ? Bytes(stream->frame_bytes(), 0) : pcm_bytes((*stream)[i]));
        }
        return out;
    }
    std::vector<Bytes> frames() { return host.record().frames(); }
    // Calls raop_rtp_wait_connected with a timeout that no test outlasts, on a thread of its own.
    // True when the call returned by itself: a wait that goes on is ended by stopping the session
    // (which wakes every wait), and is false. The call's result goes to `result`.
    bool returns_without_waiting(int &result)
    {
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            result = raop_rtp_wait_connected(rtp, std::numeric_limits<int>::max());
            returned = true;
        });
        const bool by_itself = support::eventually([&] { return returned.load(); });
        if (!by_itself) raop_rtp_stop(rtp);
        waiter.join();
        return by_itself;
    }

    logger_t *logger = nullptr;
    Host host;
    raop_callbacks_t callbacks{};
    std::unique_ptr<alac_stream::Stream> stream;
    std::unique_ptr<Sender> sender;
    raop_rtp_t *rtp = nullptr;
    Ports ports;
};

// ---- creation and lifecycle ----

TEST(RtpContract, NullArgumentsAbortNamingTheCondition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alac_stream::Stream stream;
    raop_callbacks_t cb{};
    logger_t *logger = logger_init();
    const char *fmtp = stream.fmtp().c_str();
    EXPECT_DEATH(raop_rtp_init(nullptr, &cb, "IN IP4 127.0.0.1", fmtp, stream.aeskey(), stream.aesiv()),
                 "raop_rtp:[0-9]+: assertion failed: logger");
    EXPECT_DEATH(raop_rtp_init(logger, &cb, nullptr, fmtp, stream.aeskey(), stream.aesiv()),
                 "raop_rtp:[0-9]+: assertion failed: remote");
    EXPECT_DEATH(raop_rtp_start(nullptr, 1, 0, 0, nullptr, nullptr, nullptr),
                 "raop_rtp:[0-9]+: assertion failed: raop_rtp");
    EXPECT_DEATH(raop_rtp_set_volume(nullptr, 0.0f), "raop_rtp:[0-9]+: assertion failed: raop_rtp");
    logger_destroy(logger);
}

TEST_F(RtpTest, ConnectionValueChoosesTheSocketFamilyOrIsRejected)
{
    struct Case {
        const char *remote;
        int family; // 0: creation fails
    };
    const Case cases[] = {
        {"IN IP4 127.0.0.1", AF_INET},
        {"IN IP6 ::1", AF_INET6},
        {"IN IP4 ::1", AF_INET6}, // an address with a colon is IPv6 whatever the type says
        {"IN IP4", 0},
        {"IN IP4 ", 0},
        {"IN", 0},
        {"IP4 127.0.0.1", 0},
        {"IN IP5 127.0.0.1", 0},
        {"IN IP4 localhost", 0},
        {"IN  IP4 127.0.0.1", 0},
    };
    alac_stream::Stream s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remote);
        raop_rtp_t *session =
            raop_rtp_init(logger, &callbacks, c.remote, s.fmtp().c_str(), s.aeskey(), s.aesiv());
        if (c.family == 0) {
            EXPECT_EQ(session, nullptr);
            continue;
        }
        ASSERT_NE(session, nullptr);
        if (c.family == AF_INET6 && !have_ipv6()) {
            raop_rtp_destroy(session);
            continue;
        }
        Ports p;
        raop_rtp_start(session, 1, 0, 0, &p.control, &p.timing, &p.data);
        int other = c.family == AF_INET ? AF_INET6 : AF_INET;
        EXPECT_FALSE(port_free(c.family, SOCK_DGRAM, p.data));
        if (other == AF_INET || have_ipv6()) {
            EXPECT_TRUE(port_free(other, SOCK_DGRAM, p.data));
        }
        raop_rtp_destroy(session);
    }
}

TEST_F(RtpTest, BadFmtpFailsCreation)
{
    EXPECT_EQ(raop_rtp_init(logger, &callbacks, "IN IP4 127.0.0.1", "96 352 0 24 40 10 14 2 255 0 0 44100",
                            nullptr, nullptr),
              nullptr);
}

TEST_F(RtpTest, LifecycleStartsOnceStopsOnceAndRestarts)
{
    make();
    raop_rtp_stop(rtp); // never started: nothing happens
    EXPECT_EQ(host.opened(), 0u);

    start_udp(false);
    EXPECT_NE(ports.control, 0);
    EXPECT_NE(ports.timing, 0);
    EXPECT_NE(ports.data, 0);
    EXPECT_NE(ports.control, ports.data);
    Ports again;
    raop_rtp_start(rtp, 1, 0, 0, &again.control, &again.timing, &again.data);
    EXPECT_EQ(again.control, 1); // already running: no ports written
    EXPECT_EQ(again.timing, 2);
    EXPECT_EQ(again.data, 3);
    ASSERT_TRUE(host.wait([](const Record &r) { return r.opens() == 1; }));
    EXPECT_EQ(host.format(), (std::vector<int>{16, 2, 44100}));

    raop_rtp_stop(rtp);
    raop_rtp_stop(rtp);
    EXPECT_EQ(host.closed(), 1u);
    EXPECT_FALSE(own_sockets::port_held_here(ports.data, SOCK_DGRAM));

    // TCP on the same session: one listening data port, no control or timing port.
    Ports tcp;
    raop_rtp_start(rtp, 0, 0, 0, &tcp.control, &tcp.timing, &tcp.data);
    EXPECT_EQ(tcp.control, 0);
    EXPECT_EQ(tcp.timing, 0);
    ASSERT_NE(tcp.data, 0);
    EXPECT_FALSE(port_free(AF_INET, SOCK_STREAM, tcp.data));
    sender->connect_tcp(tcp.data);
    sender->send_tcp(sender->tcp_frame(0));
    ASSERT_TRUE(host.wait_frames(1));
    EXPECT_EQ(frames()[0], pcm_bytes((*stream)[0]));

    // Pending copies left at destruction are freed with the session (the leak checker sees them).
    raop_rtp_stop(rtp);
    raop_rtp_set_metadata(rtp, "left", 4);
    raop_rtp_set_coverart(rtp, "image/jpeg", "over", 4);
    raop_rtp_destroy(rtp);
    rtp = nullptr;
    EXPECT_EQ(host.opened(), 2u);
    EXPECT_EQ(host.closed(), 2u);
    EXPECT_EQ(host.record().wrong_handles, 0);
}

TEST_F(RtpTest, FailedThreadCreationLeavesTheSessionIdle)
{
    make();
    // A default stack larger than any address space makes every thread creation fail.
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 50);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    raop_rtp_start(rtp, 1, 0, 0, &ports.control, &ports.timing, &ports.data);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    EXPECT_TRUE(logged(3, "Starting the receive thread failed"));
    EXPECT_EQ(ports.data, 3);
    EXPECT_EQ(host.opened(), 0u);

    start_udp(false); // idle again, so this start runs
    ASSERT_NE(ports.data, 3);
    sender->send_packets(0, 4);
    ASSERT_TRUE(host.wait_frames(4));
    EXPECT_EQ(frames(), expected(0, 4));
}

// ---- UDP ----

struct UdpCase {
    const char *name;
    bool encrypted;
    bool ipv6;
};

class UdpStream : public RtpTest, public ::testing::WithParamInterface<UdpCase>
{
};

TEST_P(UdpStream, HostGetsTheOriginalPcmBitForBit)
{
    if (GetParam().ipv6 && !have_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
    alac_stream::Options options;
    options.encrypted = GetParam().encrypted;
    options.first_seqnum = 65530; // the stream wraps its sequence numbers
    make(options, GetParam().ipv6 ? "IN IP6 ::1" : "IN IP4 127.0.0.1");
    start_udp(false);
    sender->send_packets(0, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
    EXPECT_EQ(host.record().wrong_handles, 0);
}

INSTANTIATE_TEST_SUITE_P(Rtp, UdpStream,
                         ::testing::Values(UdpCase{"encrypted", true, false}, UdpCase{"clear", false, false},
                                           UdpCase{"ipv6", true, true}),
                         [](const auto &tp) { return std::string(tp.param.name); });

struct ResendCase {
    const char *name;
    uint8_t answer_type;
    std::vector<size_t> drop;
};

class UdpResend : public RtpTest, public ::testing::WithParamInterface<ResendCase>
{
};

TEST_P(UdpResend, MissingPacketsAreAskedForAndTheRetransmissionFillsTheGap)
{
    const ResendCase &c = GetParam();
    make();
    start_udp(true);
    sender->answer_resends(true, c.answer_type);
    sender->send_sync(0); // the receiver learns where to send its requests
    size_t gap_end = c.drop.back() + 1;
    sender->send_packets(0, gap_end + 1, c.drop);
    ASSERT_TRUE(sender->wait_control(1, wait_limit));
    // The answer was queued at the receiver before the request was recorded, so the next packet
    // finds the gap filled.
    sender->send_packets(gap_end + 1, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));

    uint16_t first = (*stream)[c.drop.front()].seqnum;
    uint16_t count = uint16_t(c.drop.size());
    Bytes request = {0x80,          0xd5, 0, 0, uint8_t(first >> 8), uint8_t(first), uint8_t(count >> 8),
                     uint8_t(count)};
    EXPECT_EQ(sender->control_received(), std::vector<Bytes>{request});
    EXPECT_EQ(sender->retransmissions(), c.drop.size());
    EXPECT_TRUE(logged(7, "Got control packet of type 0x54"));
    EXPECT_TRUE(logged(7, "Got resend request " + std::to_string(first) + " " + std::to_string(count)));
}

INSTANTIATE_TEST_SUITE_P(Rtp, UdpResend,
                         ::testing::Values(ResendCase{"one_lost_answered_0x56", 0x56, {10}},
                                           ResendCase{"two_lost_answered_0xD6", 0xd6, {10, 11}}),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(RtpTest, WithoutControlPortLossesAreSilenceAtOnceAndNothingIsAsked)
{
    make();
    start_udp(false);
    sender->send_sync(0); // a resend target exists, yet nothing may be sent to it
    sender->send_packets(0, 8, {5, 6});
    ASSERT_TRUE(host.wait_frames(8)); // 5 and 6 come out as soon as 7 is there
    sender->send_packets(8, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size(), {5, 6}));
    EXPECT_FALSE(sender->wait_control(1, 100ms));
}

TEST_F(RtpTest, ResendRequestsGoToTheSetupControlPortBeforeAnyControlDatagram)
{
    make();
    start_udp(true);
    sender->answer_resends(true);
    sender->send_packets(0, 4, {2});
    // No control datagram came yet: the request goes to the port SETUP named all the same.
    ASSERT_TRUE(sender->wait_control(1, wait_limit));
    sender->send_packets(4, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
    EXPECT_FALSE(logged_prefix(4, "Resend failed: "));
    EXPECT_EQ(sender->retransmissions(), 1u);
}

TEST_F(RtpTest, LostPacketIsAskedForAgainUntilItIsDueThenIsSilenceInItsPlace)
{
    make();
    start_udp(true); // the sender never answers
    // The sync makes packet 10 due half a second from now.
    sender->send_sync(uint32_t((*stream)[10].timestamp - 22050));
    sender->send_packets(0, stream->size(), {10});
    ASSERT_TRUE(host.wait_frames(10));
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size(), {10}));
    // Asked for at once, then after 25, 75, 175 and 375 ms: more than once before it was due.
    const std::vector<Bytes> requests = sender->control_received();
    EXPECT_GE(requests.size(), 3u);
    for (size_t i = 0; i < requests.size(); i++)
        EXPECT_EQ(requests[i], (Bytes{0x80, 0xd5, uint8_t(i >> 8), uint8_t(i), 0, 10, 0, 1})) << i;
}

TEST_F(RtpTest, TimingRequestsGoToTheSendersTimingPortAtOnceAndThenRepeat)
{
    make();
    int timing = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(timing, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(timing, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    socklen_t len = sizeof self;
    getsockname(timing, reinterpret_cast<sockaddr *>(&self), &len);
    raop_rtp_start(rtp, 1, sender->control_port(), ntohs(self.sin_port), &ports.control, &ports.timing,
                   &ports.data);
    timeval wait = {5, 0};
    setsockopt(timing, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<Bytes> requests;
    for (int i = 0; i < 3; i++) { // the quick succession at the start
        uint8_t buffer[64];
        ssize_t got = recv(timing, buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0) << "request " << i;
        requests.emplace_back(buffer, buffer + got);
    }
    ::close(timing);
    for (const Bytes &request : requests) {
        ASSERT_EQ(request.size(), 32u);
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), (Bytes{0x80, 0xd2, 0x00, 0x07}));
        EXPECT_EQ(Bytes(request.begin() + 4, request.begin() + 24), Bytes(20, 0));
        EXPECT_NE(Bytes(request.begin() + 24, request.end()), Bytes(8, 0)); // the transmit time
    }
    EXPECT_NE(requests[0], requests[1]);
}

TEST_F(RtpTest, ResendRequestCounterWrapsAfter65535)
{
    // Clear uncompressed packets keep the datagrams this takes cheap.
    alac_stream::Options options;
    options.packets = 16;
    options.encrypted = false;
    options.coding = alac_stream::Coding::escape;
    make(options);
    logger_set_level(logger, 4); // one debug line per request would only slow this down
    start_udp(true);

    // Each round flushes to a new number and sends the one after it: the gap at the head makes
    // one request (its due time is seconds away), and the next flush drops it.
    constexpr size_t needed = 65537;
    constexpr size_t rounds = needed;
    sender->send_packet_as(0, 0); // a window to flush
    ASSERT_TRUE(host.wait_frames(1));
    for (size_t round = 0; round < rounds; round++) {
        const uint16_t base = uint16_t(round * 2 + 2);
        raop_rtp_flush(rtp, base);
        ASSERT_TRUE(host.wait([&](const Record &r) { return r.flushes() == round + 1; }))
            << "round " << round;
        sender->send_packet_as(round % stream->size(), uint16_t(base + 1));
        ASSERT_TRUE(sender->wait_control(round + 1, wait_limit)) << "round " << round;
    }
    ASSERT_TRUE(sender->wait_control(rounds, wait_limit));
    std::vector<Bytes> requests = sender->control_received();
    ASSERT_GE(requests.size(), needed);
    for (size_t i = 0; i < requests.size(); i++) {
        ASSERT_EQ(requests[i].size(), 8u);
        ASSERT_EQ(requests[i][0], 0x80);
        ASSERT_EQ(requests[i][1], 0xd5);
        ASSERT_EQ(uint16_t(requests[i][2] << 8 | requests[i][3]), uint16_t(i)) << "request " << i;
    }
    EXPECT_EQ(requests[65535][2], 0xff);
    EXPECT_EQ(requests[65536][2], 0x00);
    EXPECT_EQ(requests[65536][3], 0x00);
}

TEST_F(RtpTest, TimingDatagramsDoNotStopTheData)
{
    make();
    start_udp(true);
    for (int i = 0; i < 3; i++)
        sender->send_timing();
    sender->send_packets(0, 16);
    for (int i = 0; i < 3; i++)
        sender->send_timing();
    sender->send_packets(16, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
    EXPECT_TRUE(logged(6, "Would have timing packet in queue"));
}

TEST_F(RtpTest, MalformedDatagramsAreDroppedAndTheStreamGoesOn)
{
    make();
    start_udp(false);
    Bytes short_resend = {0x80, 0xd6, 0, 1};
    short_resend.resize(13, 0x11); // holds a 9-byte "packet" the buffer refuses
    sender->send_control(short_resend);
    sender->send_control(Bytes(11, 0x80));
    sender->send_control({});
    sender->send_data(Bytes(11, 0x80));
    sender->send_data({});
    sender->send_packets(0, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
    EXPECT_TRUE(logged(7, "Got control packet of type 0x56"));
}

struct SenderFormCase {
    const char *name;
    std::vector<uint8_t> address; // what the receiver names as the sender
    bool ipv6;                    // the sender's sockets (and so the session's) are IPv6
};

class SenderForms : public RtpTest, public ::testing::WithParamInterface<SenderFormCase>
{
};

TEST_P(SenderForms, DatagramsFromTheNamedSenderPlayAndAStrangersDoNot)
{
    const SenderFormCase &c = GetParam();
    if (c.ipv6 && !have_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
    alac_stream::Options options;
    options.encrypted = false;
    make(options); // the SDP names 127.0.0.1 whatever the receiver says
    sender = std::make_unique<Sender>(*stream, c.ipv6);
    ASSERT_EQ(raop_rtp_set_sender(rtp, c.address.data(), int(c.address.size())), 0);
    start_udp(false);

    // A stranger on another loopback address sends the stream's own packets first.
    int stranger = socket(c.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    sockaddr_storage to{};
    socklen_t to_len;
    if (c.ipv6) { // the only other IPv6 loopback form: the IPv4-mapped one, which a v6-only port refuses
        auto &a = reinterpret_cast<sockaddr_in6 &>(to);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(ports.data);
        to_len = sizeof a;
    } else {
        sockaddr_in self{};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &self.sin_addr);
        ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
        auto &a = reinterpret_cast<sockaddr_in &>(to);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(ports.data);
        to_len = sizeof a;
    }
    alac_stream::Options other = options;
    other.seed = 99;
    const alac_stream::Stream foreign(other);
    const bool stranger_differs = !c.ipv6;
    if (stranger_differs) {
        for (size_t i = 0; i < stream->size(); i++)
            sendto(stranger, foreign[i].rtp.data(), foreign[i].rtp.size(), 0,
                   reinterpret_cast<sockaddr *>(&to), to_len);
    }
    ::close(stranger);
    sender->send_packets(0, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
    EXPECT_EQ(logged(4, "Ignoring datagrams from an address other than the sender's"), stranger_differs);
}

INSTANTIATE_TEST_SUITE_P(
    Rtp, SenderForms,
    ::testing::Values(
        SenderFormCase{"ipv4", {127, 0, 0, 1}, false},
        SenderFormCase{"ipv4_mapped", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, false},
        SenderFormCase{"ipv6_loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(RtpTest, SenderOfAnotherLengthOrNamedWhileRunningIsRefused)
{
    make();
    const uint8_t five[5] = {127, 0, 0, 1, 0};
    EXPECT_EQ(raop_rtp_set_sender(rtp, five, 5), -1);
    start_udp(false);
    const uint8_t other[4] = {127, 0, 0, 2};
    EXPECT_EQ(raop_rtp_set_sender(rtp, other, 4), -1);
    sender->send_packets(0, 4); // still the SDP's 127.0.0.1
    ASSERT_TRUE(host.wait_frames(4));
    EXPECT_EQ(frames(), expected(0, 4));
}

// ---- AirPlay 2 realtime audio ----

// The published audio vector, sealed here as the sender seals it, opens in the session: its
// plaintext is no ALAC frame, so it stands as silence for the frames up to the next packet.
TEST_F(RtpTest, Ap2VectorOpensAndStandsInTheStream)
{
    const Bytes header = from_hex("80600005000188e812345678");
    const std::string text = "0123456789abcdef";
    const Bytes vector = from_hex("80600005000188e812345678"
                                  "cfb17eb2b40914757c77ff02bee02e1a187409f99f54d7419c49b80674af1d87"
                                  "0500000000000000");
    ASSERT_EQ(seal_ap2(ap2_key, header, Bytes(text.begin(), text.end()), 5), vector);

    alac_stream::Options options = ap2_options(6, 1);
    options.first_timestamp = 0x188e8 + 352;
    options.ssrc = 0x12345678;
    make_ap2(options);
    start_udp(false);
    sender->send_data(vector);
    sender->send_data(ap2_packet(0));
    ASSERT_TRUE(host.wait_frames(2));
    EXPECT_EQ(frames(), (std::vector<Bytes>{Bytes(stream->frame_bytes(), 0), pcm_bytes((*stream)[0])}));
    EXPECT_FALSE(logged_prefix(4, "Dropped audio packets"));
}

struct Ap2StreamCase {
    const char *name;
    int copies;                         // each packet sent this often, the copies after later packets
    std::optional<uint64_t> nonce_tail; // one nonce for every packet, else the sequence number
};

class Ap2Stream : public RtpTest, public ::testing::WithParamInterface<Ap2StreamCase>
{
};

// The sender's frames as its EncodeALAC lays them out, numbered across the wrap (with the marker
// bit on 0), each packet once or in copies that come after the next packets (as after each of its
// progress updates), come out bit for bit, once each, and nothing is asked for again.
TEST_P(Ap2Stream, HostGetsEachFrameOnceBitForBit)
{
    const Ap2StreamCase &c = GetParam();
    make_ap2(ap2_options(65530, 33));
    const Bytes &first = (*stream)[0].alac;
    ASSERT_EQ(first.size(), 1416u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 6), (Bytes{0x20, 0x00, 0x12, 0x00, 0x00, 0x02}));
    EXPECT_EQ(first[6] & 0xfe, 0xc0);
    EXPECT_EQ(first[1414] & 1, 1);
    EXPECT_EQ(first[1415], 0xc0);

    start_udp(true);
    // The last packet comes alone after every copy: once it is out, every copy was read.
    const size_t last = stream->size() - 1;
    for (size_t i = 0; i < last; i++)
        for (int k = 0; k < c.copies && k <= int(i); k++)
            sender->send_data(ap2_packet(i - size_t(k), ap2_key, c.nonce_tail));
    for (size_t i = last - std::min(last, size_t(c.copies - 1)); i < last; i++)
        for (int k = int(last - i); k < c.copies; k++)
            sender->send_data(ap2_packet(i, ap2_key, c.nonce_tail));
    sender->send_data(ap2_packet(last, ap2_key, c.nonce_tail));
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
    EXPECT_EQ(sender->control_count(), 0u);
    EXPECT_FALSE(logged_prefix(4, "Dropped audio packets"));
}

INSTANTIATE_TEST_SUITE_P(Rtp, Ap2Stream,
                         ::testing::Values(Ap2StreamCase{"once", 1, {}}, Ap2StreamCase{"two_copies", 2, {}},
                                           Ap2StreamCase{"three_copies", 3, {}},
                                           Ap2StreamCase{"one_nonce_for_all", 2, 7}),
                         [](const auto &tp) { return std::string(tp.param.name); });

struct Ap2DropCase {
    const char *name;
    // What is sent in place of packet 10 (first; the real one follows), from that packet and the
    // same packet sealed under another key.
    Bytes (*spoil)(Bytes packet, Bytes under_other_key);
};

class Ap2Dropped : public RtpTest, public ::testing::WithParamInterface<Ap2DropCase>
{
};

// A datagram that does not open is dropped, without a trace in the stream: the real packet of its
// number that follows is taken. The first drop is logged at once; the two after it within 10 s
// only when the stream ends.
TEST_P(Ap2Dropped, DatagramIsDroppedAndTheStreamGoesOn)
{
    make_ap2();
    start_udp(false);
    send_ap2(0, 10);
    Bytes other_key = ap2_key;
    other_key[0] ^= 0x80;
    const Bytes bad = GetParam().spoil(ap2_packet(10), ap2_packet(10, other_key));
    for (int i = 0; i < 3; i++)
        sender->send_data(bad);
    ASSERT_TRUE(support::eventually(
        [] { return logged(4, "Dropped audio packets that were short or failed their tag: 1"); }));
    send_ap2(10, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
    raop_rtp_stop(rtp);
    EXPECT_EQ(Log::messages_starting("Dropped audio packets"),
              (std::vector<std::string>{"Dropped audio packets that were short or failed their tag: 1",
                                        "Dropped audio packets that were short or failed their tag: 2"}));
}

Bytes flip(Bytes packet, size_t at)
{
    packet[at] ^= 0x01;
    return packet;
}

INSTANTIATE_TEST_SUITE_P(
    Rtp, Ap2Dropped,
    ::testing::Values(Ap2DropCase{"bad_tag", [](Bytes p, Bytes) { return flip(p, p.size() - 24); }},
                      Ap2DropCase{"ciphertext_changed", [](Bytes p, Bytes) { return flip(p, 12); }},
                      Ap2DropCase{"timestamp_changed", [](Bytes p, Bytes) { return flip(p, 7); }},
                      Ap2DropCase{"nonce_changed", [](Bytes p, Bytes) { return flip(p, p.size() - 1); }},
                      Ap2DropCase{"wrong_key", [](Bytes, Bytes other) { return other; }},
                      Ap2DropCase{
                          "one_byte_short_of_a_tag_and_nonce",
                          [](Bytes p, Bytes) { return Bytes(p.begin(), p.begin() + 12 + 16 + 8 - 1); }}),
    [](const auto &tp) { return std::string(tp.param.name); });

// The sender sends no retransmission: a lost packet is silence as soon as the next one is there,
// long before its due time, and no resend request goes to the sender's control port.
TEST_F(RtpTest, Ap2LossIsSilenceAtOnceAndNothingIsAsked)
{
    make_ap2();
    start_udp(true);
    // The sync makes packet 10 due 30 s from now.
    const uint32_t due_later = (*stream)[10].timestamp - ap2_latency - 30 * 44100;
    const auto sync = timing_wire::sync(due_later, uint64_t{1000} << 32, due_later + ap2_latency, false);
    sender->send_control(Bytes(sync.begin(), sync.end()));
    for (size_t i = 0; i < stream->size(); i++)
        if (i != 10) sender->send_data(ap2_packet(i));
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size(), {10}));
    EXPECT_FALSE(sender->wait_control(1, 100ms));
}

// Copies of a packet the host has had are dropped before the buffer sees them, so that they do not
// count as refused packets: a packet of the sender far ahead after many of them is still refused,
// and the stream goes on.
TEST_F(RtpTest, Ap2CopiesDoNotLetAPacketFarAheadMoveTheStream)
{
    make_ap2();
    start_udp(false);
    send_ap2(0, 16);
    ASSERT_TRUE(host.wait_frames(16));
    for (int i = 0; i < 12; i++)
        sender->send_data(ap2_packet(3));
    const alac_stream::Packet &far = (*stream)[16];
    Bytes header(far.rtp.begin(), far.rtp.begin() + 12);
    const uint16_t far_seqnum = uint16_t(far.seqnum + 2000);
    header[2] = uint8_t(far_seqnum >> 8);
    header[3] = uint8_t(far_seqnum);
    sender->send_data(seal_ap2(ap2_key, header, far.alac, far_seqnum));
    send_ap2(16, stream->size());
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
}

// A FLUSH makes the numbers from its own on new again, and a FLUSH to none every number: packets
// under numbers queued before it are taken, not dropped as copies.
TEST_F(RtpTest, Ap2FlushMakesTheNumbersItExpectsNewAgain)
{
    make_ap2();
    start_udp(false);
    send_ap2(0, 16);
    ASSERT_TRUE(host.wait_frames(16));
    const uint16_t first = (*stream)[0].seqnum;
    raop_rtp_flush(rtp, uint16_t(first + 12));
    ASSERT_TRUE(host.wait([](const Record &r) { return r.flushes() == 1; }));
    for (size_t i = 0; i < 4; i++)
        sender->send_data(ap2_packet_as(16 + i, uint16_t(first + 12 + i)));
    ASSERT_TRUE(host.wait_frames(20));
    raop_rtp_flush(rtp, -1);
    ASSERT_TRUE(host.wait([](const Record &r) { return r.flushes() == 2; }));
    for (size_t i = 0; i < 2; i++)
        sender->send_data(ap2_packet_as(20 + i, uint16_t(first + 5 + i)));
    ASSERT_TRUE(host.wait_frames(22));
    EXPECT_EQ(frames(), expected(0, 22));
}

// A timed stream of the sender's packets that play 2 s after they are sent, whose first sync comes
// a second after its first packet and has no extension bit: the frames before it reach the host at
// once on the stand-in timeline (the first packet's arrival and 2 s), and the sync then sets the
// timeline to what the stand-in said, within the loopback's delays.
TEST_F(RtpTest, Ap2FirstSyncASecondLateAgreesWithTheStandInTimeline)
{
    struct TimedFrames {
        std::mutex mutex;
        std::vector<Bytes> frames;
        std::vector<int> reasons;

        raop_stream_config config()
        {
            raop_stream_config c;
            c.callbacks.opaque = this;
            c.callbacks.audio_close = [](void *, void *) {};
            c.timed = true;
            c.timed_callbacks.size = sizeof c.timed_callbacks;
            c.timed_callbacks.delivery = RAOP_DELIVERY_PUSH;
            c.timed_callbacks.stream_open = [](void *, const raop_stream_info_t *) -> void * {
                return nullptr;
            };
            c.timed_callbacks.audio_timed = [](void *opaque, void *, const void *pcm, int bytes, uint32_t,
                                               int64_t) {
                auto *self = static_cast<TimedFrames *>(opaque);
                const auto *data = static_cast<const uint8_t *>(pcm);
                std::lock_guard lock(self->mutex);
                self->frames.emplace_back(data, data + bytes);
            };
            c.timed_callbacks.timeline = [](void *opaque, void *, int reason, uint32_t, int64_t) {
                auto *self = static_cast<TimedFrames *>(opaque);
                std::lock_guard lock(self->mutex);
                self->reasons.push_back(reason);
            };
            return c;
        }
        size_t count()
        {
            std::lock_guard lock(mutex);
            return frames.size();
        }
    } timed_host;

    make_ap2();
    auto *timed = new raop_stream_t(timed_host.config());
    raop_rtp_set_stream(rtp, timed);
    start_udp(true);
    const uint32_t first_rtp = (*stream)[0].timestamp;
    const auto sent = std::chrono::steady_clock::now();
    send_ap2(0, 16);
    ASSERT_TRUE(support::eventually([&] { return timed_host.count() == 16; }));
    int64_t stand_in = 0;
    ASSERT_EQ(raop_stream_due_ns(timed, first_rtp, &stand_in), 1);
    raop_stream_timing_t timing{};
    timing.size = sizeof timing;
    EXPECT_EQ(raop_stream_get_timing(timed, &timing), 1);
    EXPECT_EQ(timing.synced, 0);

    // A second after the first packet the sender plays the frame it sent a second into the stream
    // minus its latency.
    std::this_thread::sleep_until(sent + 1s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    const uint32_t rtp_now = first_rtp - ap2_latency + uint32_t(std::lround(elapsed * 44100));
    const auto sync = timing_wire::sync(rtp_now, uint64_t{5000} << 32, rtp_now + ap2_latency, false);
    sender->send_control(Bytes(sync.begin(), sync.end()));
    ASSERT_TRUE(support::eventually([&] {
        raop_stream_get_timing(timed, &timing);
        return timing.synced == 1;
    }));
    EXPECT_EQ(timing.sender_latency, int(ap2_latency));
    int64_t synced = 0;
    ASSERT_EQ(raop_stream_due_ns(timed, first_rtp, &synced), 1);
    EXPECT_LT(std::abs(synced - stand_in), 100'000'000)
        << "the sync moved the timeline by " << synced - stand_in << " ns";

    send_ap2(16, stream->size());
    ASSERT_TRUE(support::eventually([&] { return timed_host.count() == stream->size(); }));
    std::lock_guard lock(timed_host.mutex);
    EXPECT_EQ(timed_host.frames, expected(0, stream->size()));
    EXPECT_EQ(timed_host.reasons, (std::vector<int>{RAOP_TIMELINE_START, RAOP_TIMELINE_RESYNC}));
}

// ---- interleaved TCP ----

TEST_F(RtpTest, TcpFramesBatchedOrSplitComeOutBitExact)
{
    make();
    start_tcp();
    // Ten frames in one segment all come out without the sender sending anything more.
    Bytes batch;
    for (size_t i = 0; i < 10; i++) {
        Bytes f = sender->tcp_frame(i);
        batch.insert(batch.end(), f.begin(), f.end());
    }
    sender->send_tcp(batch);
    ASSERT_TRUE(host.wait_frames(10));

    // Frames cut inside the header, inside the packet and just before its last byte.
    for (size_t i = 10; i < 20; i++) {
        Bytes f = sender->tcp_frame(i);
        size_t cuts[] = {0, 2, 3 + i * 7 % (f.size() - 5), f.size() - 1, f.size()};
        for (size_t k = 0; k + 1 < std::size(cuts); k++) {
            sender->send_tcp(Bytes(f.begin() + long(cuts[k]), f.begin() + long(cuts[k + 1])));
            std::this_thread::sleep_for(1ms);
        }
    }
    // The rest as one byte stream in pieces that straddle frame boundaries.
    Bytes rest;
    for (size_t i = 20; i < stream->size(); i++) {
        Bytes f = sender->tcp_frame(i);
        rest.insert(rest.end(), f.begin(), f.end());
    }
    for (size_t at = 0; at < rest.size(); at += 1000) {
        sender->send_tcp(
            Bytes(rest.begin() + long(at), rest.begin() + long(std::min(at + 1000, rest.size()))));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
}

TEST_F(RtpTest, WaitForTheTcpDataConnectionEndsWhenItIsAcceptedOrTimesOutOnce)
{
    make();
    raop_rtp_start(rtp, 0, 0, 0, &ports.control, &ports.timing, &ports.data);
    // No connection yet: the first wait times out, a second one does not wait at all.
    EXPECT_EQ(raop_rtp_wait_connected(rtp, 50), 0);
    int second = -1;
    EXPECT_TRUE(returns_without_waiting(second)) << "the second wait waited";
    EXPECT_EQ(second, 0);
    raop_rtp_stop(rtp);

    // After a restart the wait ends as soon as the receive thread has accepted the sender.
    raop_rtp_start(rtp, 0, 0, 0, &ports.control, &ports.timing, &ports.data);
    sender->connect_tcp(ports.data);
    EXPECT_EQ(raop_rtp_wait_connected(rtp, 10000), 1);
    sender->send_tcp(sender->tcp_frame(0));
    ASSERT_TRUE(host.wait_frames(1));
}

TEST_F(RtpTest, UdpSessionHasNoDataConnectionToWaitFor)
{
    make();
    start_udp(false);
    int result = -1;
    EXPECT_TRUE(returns_without_waiting(result)) << "a UDP session waited for a data connection";
    EXPECT_EQ(result, 0);
}

TEST_F(RtpTest, TcpFrameOfTheLargestPacketLengthCompletes)
{
    make();
    start_tcp();
    Bytes largest(32768, 0x5a);
    largest[0] = 0x80;
    largest[1] = 0xe0;
    sender->send_tcp(Sender::frame(largest));
    sender->send_tcp(sender->tcp_frame(1));
    ASSERT_TRUE(host.wait_frames(2));
    EXPECT_EQ(frames().back(), pcm_bytes((*stream)[1]));
    EXPECT_EQ(host.closed(), 0u);
    EXPECT_FALSE(logged(6, "TCP socket closed"));
}

struct TcpEndCase {
    const char *name;
    Bytes bytes; // sent after four good frames; empty: the sender closes the connection
    const char *log;
};

class TcpEnd : public RtpTest, public ::testing::WithParamInterface<TcpEndCase>
{
};

TEST_P(TcpEnd, LoopEndsAndClosesTheStream)
{
    const TcpEndCase &c = GetParam();
    make();
    start_tcp();
    for (size_t i = 0; i < 4; i++)
        sender->send_tcp(sender->tcp_frame(i));
    if (c.bytes.empty()) {
        sender->close_tcp();
    } else {
        sender->send_tcp(c.bytes);
    }
    ASSERT_TRUE(host.wait_closed(1));
    EXPECT_EQ(frames(), expected(0, 4));
    if (c.log) {
        EXPECT_TRUE(logged(6, c.log));
    }
    EXPECT_TRUE(logged(6, "Exiting TCP RAOP thread"));
    raop_rtp_stop(rtp);
    EXPECT_EQ(host.closed(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rtp, TcpEnd,
    ::testing::Values(
        TcpEndCase{"channel_1", {'$', 1, 0, 12, 0x80, 0xe0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        TcpEndCase{"not_dollar", {'#', 0, 0, 12}, nullptr},
        TcpEndCase{"length_32769", {'$', 0, 0x80, 0x01}, "Error, packet too long 32769"},
        TcpEndCase{"peer_closes", {}, "TCP socket closed"}),
    [](const auto &tp) { return std::string(tp.param.name); });

// ---- events ----

TEST_F(RtpTest, VolumeIsClampedToTheHostRange)
{
    make();
    start_udp(false);
    struct Case {
        float in, out;
    };
    const Case cases[] = {
        {10.0f, 0.0f}, {-200.0f, -144.0f}, {-20.5f, -20.5f}, {0.0f, 0.0f}, {-144.0f, -144.0f}};
    for (const Case &c : cases) {
        size_t before = host.record().volumes().size();
        raop_rtp_set_volume(rtp, c.in);
        ASSERT_TRUE(host.wait([&](const Record &r) { return r.volumes().size() > before; }));
        EXPECT_EQ(host.record().volumes().back(), c.out) << c.in;
    }
    // Not a number is no volume: it is dropped and the next one arrives alone.
    raop_rtp_set_volume(rtp, std::nanf(""));
    raop_rtp_set_volume(rtp, -1.0f);
    ASSERT_TRUE(host.wait([&](const Record &r) { return r.volumes().size() == std::size(cases) + 1; }));
    std::this_thread::sleep_for(20ms);
    const std::vector<float> volumes = host.record().volumes();
    EXPECT_EQ(volumes.size(), std::size(cases) + 1);
    EXPECT_EQ(volumes.back(), -1.0f);
}

TEST_F(RtpTest, PendingEventsReachTheHostOnceInTheirOrder)
{
    make();
    // Stored before the thread runs, so its first pass finds all of them.
    raop_rtp_set_volume(rtp, -30.0f);
    raop_rtp_set_volume(rtp, -20.0f);
    raop_rtp_set_volume(rtp, -10.0f);
    raop_rtp_set_coverart(rtp, "image/jpeg", "\xff\xd8jpeg", 6);
    char first[] = "first";
    raop_rtp_set_metadata(rtp, first, 5);
    char second[] = "second";
    raop_rtp_set_metadata(rtp, second, 6);
    std::strcpy(second, "SECOND"); // the session keeps its own copy
    raop_rtp_set_metadata(rtp, "ignored", 0);
    raop_rtp_flush(rtp, 7);
    raop_rtp_flush(rtp, -1); // the later flush replaces the earlier one
    start_udp(false);
    ASSERT_TRUE(host.wait_events(5));
    std::this_thread::sleep_for(20ms); // a second delivery would come within a few passes
    const Record record = host.record();
    EXPECT_EQ(kinds(record),
              (std::vector<Kind>{Kind::open, Kind::volume, Kind::flush, Kind::metadata, Kind::coverart}));
    EXPECT_EQ(record.volumes(), std::vector<float>{-10.0f});
    EXPECT_EQ(record.stream(1).metadata, std::vector<Bytes>{Bytes({'s', 'e', 'c', 'o', 'n', 'd'})});
    EXPECT_EQ(record.stream(1).coverart, std::vector<Bytes>{Bytes({0xff, 0xd8, 'j', 'p', 'e', 'g'})});
    EXPECT_EQ(record.wrong_handles, 0);
}

TEST_F(RtpTest, FlushToASequenceNumberAndToNone)
{
    make();
    start_udp(false);
    sender->send_packets(0, 10);
    ASSERT_TRUE(host.wait_frames(10));

    raop_rtp_flush(rtp, 500);
    ASSERT_TRUE(host.wait([](const Record &r) { return r.flushes() == 1; }));
    sender->send_packet_as(10, 499); // before the new head: too old
    sender->send_packet_as(11, 500);
    sender->send_packet_as(12, 501);
    ASSERT_TRUE(host.wait_frames(12));

    raop_rtp_flush(rtp, -1);
    ASSERT_TRUE(host.wait([](const Record &r) { return r.flushes() == 2; }));
    sender->send_packet_as(13, 3); // far behind, yet it starts the new window
    ASSERT_TRUE(host.wait_frames(13));

    std::vector<Bytes> want = expected(0, 10);
    for (size_t i : {11, 12, 13})
        want.push_back(pcm_bytes((*stream)[i]));
    EXPECT_EQ(frames(), want);
}

// ---- what the sender may restart, and how often the host hears of it ----

// A timed stream that counts its timeline and flush callbacks.
struct TimelineCounter {
    std::atomic<int> timelines{0};
    std::atomic<int> flushes{0};

    raop_stream_config config()
    {
        raop_stream_config c;
        c.callbacks.opaque = this;
        c.callbacks.audio_close = [](void *, void *) {};
        c.callbacks.audio_flush = [](void *opaque, void *) {
            static_cast<TimelineCounter *>(opaque)->flushes++;
        };
        c.timed = true;
        c.timed_callbacks.size = sizeof c.timed_callbacks;
        c.timed_callbacks.delivery = RAOP_DELIVERY_PUSH;
        c.timed_callbacks.stream_open = [](void *, const raop_stream_info_t *) -> void * { return nullptr; };
        c.timed_callbacks.audio_timed = [](void *, void *, const void *, int, uint32_t, int64_t) {};
        c.timed_callbacks.timeline = [](void *opaque, void *, int, uint32_t, int64_t) {
            static_cast<TimelineCounter *>(opaque)->timelines++;
        };
        return c;
    }
};

uint32_t timeline_rtp(raop_stream_t *stream)
{
    raop_stream_timing_t timing{};
    timing.size = sizeof timing;
    raop_stream_get_timing(stream, &timing);
    return timing.rtp;
}

// Syncs of one timeline, a second apart on the sender's clock (sent back to back: a sync that
// comes sooner than 10 ms after the last is read once that time has passed), with the extension bit
// or without. The bit restarts the timeline once after the start and once after each RECORD or
// FLUSH (however many came since the last restart); every other sync with it is an ordinary one,
// which on the same timeline tells the host nothing.
TEST_F(RtpTest, ExtensionBitRestartsTheTimelineOnceAfterTheStartAFlushOrRecords)
{
    make();
    TimelineCounter counter;
    auto *timed = new raop_stream_t(counter.config());
    raop_rtp_set_stream(rtp, timed);
    start_udp(false);
    struct Step {
        const char *name;
        int records;
        bool flush;
        bool extension;
        int timelines; // told so far
    };
    const Step steps[] = {
        {"the first sync", 0, false, true, 1},
        {"the bit again", 0, false, true, 1},
        {"without the bit", 0, false, false, 1},
        {"after a RECORD", 1, false, true, 2},
        {"the bit again after it", 0, false, true, 2},
        {"after a FLUSH", 0, true, true, 3},
        {"the bit again after the flush", 0, false, true, 3},
        {"after two RECORDs", 2, false, true, 4},
        {"the bit once more", 0, false, true, 4},
    };
    uint32_t second = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        for (int r = 0; r < step.records; r++)
            raop_rtp_record(rtp);
        if (step.flush) {
            const int flushes = counter.flushes;
            raop_rtp_flush(rtp, -1);
            ASSERT_TRUE(support::eventually([&] { return counter.flushes > flushes; }));
        }
        second++;
        const uint32_t rtp_now = second * 44100;
        const auto sync =
            timing_wire::sync(rtp_now, uint64_t{1000 + second} << 32, rtp_now + 88200, step.extension);
        sender->send_control(Bytes(sync.begin(), sync.end()));
        ASSERT_TRUE(support::eventually([&] { return timeline_rtp(timed) == rtp_now; }))
            << "the sync was not read";
        ASSERT_TRUE(support::eventually([&] { return counter.timelines >= step.timelines; }));
        EXPECT_EQ(counter.timelines, step.timelines);
    }
}

// The events of each kind the host gets, and how a test sets one.
struct EventKind {
    const char *name;
    void (*set)(raop_rtp_t *rtp, int value);
    size_t (*count)(const recording_host::Stream &stream);
    // Whether the last of the stream's events of the kind is the one set with `value`.
    bool (*last_is)(const recording_host::Stream &stream, int value);
};

Bytes event_bytes(int value)
{
    const std::string text = "event " + std::to_string(value);
    return Bytes(text.begin(), text.end());
}

const EventKind event_kinds[] = {
    {"volume", [](raop_rtp_t *rtp, int value) { raop_rtp_set_volume(rtp, -float(value) / 8); },
     [](const recording_host::Stream &s) { return s.volumes.size(); },
     [](const recording_host::Stream &s, int value) {
         return !s.volumes.empty() && s.volumes.back() == -float(value) / 8;
     }},
    {"metadata",
     [](raop_rtp_t *rtp, int value) {
         const Bytes data = event_bytes(value);
         raop_rtp_set_metadata(rtp, data.data(), int(data.size()));
     },
     [](const recording_host::Stream &s) { return s.metadata.size(); },
     [](const recording_host::Stream &s, int value) {
         return !s.metadata.empty() && s.metadata.back() == event_bytes(value);
     }},
    {"cover art",
     [](raop_rtp_t *rtp, int value) {
         const Bytes data = event_bytes(value);
         raop_rtp_set_coverart(rtp, "image/jpeg", data.data(), int(data.size()));
     },
     [](const recording_host::Stream &s) { return s.coverart.size(); },
     [](const recording_host::Stream &s, int value) {
         return !s.coverart.empty() && s.coverart.back() == event_bytes(value);
     }},
};

// Twelve events of each kind in turn while the stream runs, each once the one before reached the
// host: the burst of 8 goes at once, each after it waits its turn (4 a second), and the loop wakes
// for it. Then twelve more of every kind at once, and the stop: the host gets no more of each kind
// than the budget allows, and what waits reaches it before audio_close, the last of each kind
// last. Every event the host did not get is logged as folded when the stream ends.
TEST_F(RtpTest, EventsFasterThanTheirBudgetAreFoldedIntoTheLastOfTheirKind)
{
    make();
    const auto started = std::chrono::steady_clock::now();
    // No control or timing port, and no audio: only the events wake the loop.
    ASSERT_EQ(raop_rtp_start(rtp, 1, 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(host.wait([](const Record &r) { return r.opens() == 1; }));
    constexpr int each = 12;
    for (const EventKind &kind : event_kinds) {
        SCOPED_TRACE(kind.name);
        const auto first = std::chrono::steady_clock::now();
        for (int i = 0; i < each; i++) {
            kind.set(rtp, i);
            ASSERT_TRUE(host.wait([&](const Record &r) { return kind.count(r.stream(1)) == size_t(i + 1); }))
                << "event " << i << " never had its turn";
        }
        // Each of the four after the burst waited a quarter of a second.
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        EXPECT_GE(took, 0.99 * (each - 8) / 4);
    }

    for (int i = 0; i < each; i++)
        for (const EventKind &kind : event_kinds)
            kind.set(rtp, 100 + i);
    raop_rtp_stop(rtp);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Record record = host.record();
    const recording_host::Stream played = record.stream(1);
    size_t delivered = 0;
    for (const EventKind &kind : event_kinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_LE(double(kind.count(played)), 8 + 4 * seconds + 1); // and one handed on at the end
        EXPECT_TRUE(kind.last_is(played, 100 + each - 1));
        delivered += kind.count(played);
    }
    ASSERT_FALSE(record.events.empty());
    EXPECT_EQ(record.events.back().kind, Kind::close);

    unsigned folded = 0;
    for (const std::string &line : Log::messages_starting("Folded ")) {
        unsigned n = 0;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "Folded %u events of the stream that came faster than 4 a second", &n),
            1)
            << line;
        folded += n;
    }
    EXPECT_EQ(folded, std::size(event_kinds) * 2 * each - delivered);
}

// ---- whether audio came ----

struct StartedCase {
    const char *name;
    bool tcp;
    // Sends packet 0 of the stream as the case does.
    void (*send)(Sender &sender, const alac_stream::Stream &stream);
};

// Packet 0 as a retransmission (0x80 0xD6, a 4-byte header before the packet) to the control port.
void send_retransmission(Sender &sender, const alac_stream::Stream &stream)
{
    const Bytes &packet = stream[0].rtp;
    Bytes datagram(4 + packet.size());
    datagram[0] = 0x80;
    datagram[1] = 0xd6;
    datagram[3] = 0x01;
    std::copy(packet.begin(), packet.end(), datagram.begin() + 4);
    sender.send_control(datagram);
}

class AudioStarted : public RtpTest, public ::testing::WithParamInterface<StartedCase>
{
};

TEST_P(AudioStarted, OnceTheSendersFirstPacketIsQueuedAndAgainAfterEachStart)
{
    const StartedCase &c = GetParam();
    make();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        if (c.tcp) {
            start_tcp();
            ASSERT_EQ(raop_rtp_wait_connected(rtp, 5000), 1);
        } else {
            start_udp(true);
            // A sync is no audio.
            Log::clear();
            sender->send_sync(0);
            ASSERT_TRUE(support::eventually([] { return logged(7, "Got control packet of type 0x54"); }));
        }
        EXPECT_EQ(raop_rtp_audio_started(rtp), 0);
        c.send(*sender, *stream);
        ASSERT_TRUE(host.wait_frames(size_t(round + 1)));
        EXPECT_EQ(raop_rtp_audio_started(rtp), 1);
        raop_rtp_stop(rtp);
        EXPECT_EQ(raop_rtp_audio_started(rtp), 1); // until the next start
    }
}

INSTANTIATE_TEST_SUITE_P(Rtp, AudioStarted,
                         ::testing::Values(StartedCase{"data_port", false,
                                                       [](Sender &sender, const alac_stream::Stream &) {
                                                           sender.send_packet(0);
                                                       }},
                                           StartedCase{"retransmission", false, send_retransmission},
                                           StartedCase{"tcp_frame", true,
                                                       [](Sender &sender, const alac_stream::Stream &) {
                                                           sender.send_tcp(sender.tcp_frame(0));
                                                       }}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---- pacing and the sockets' room ----

// A second of audio sent at once, within the burst a stream has of its own: with a pacing pool
// that another stream of the address emptied, the stream gets only what the pool gave back since
// and its own rate.
TEST_F(RtpTest, StreamTakesItsPacingBurstFromThePool)
{
    alac_stream::Options options;
    options.packets = 125;
    make(options);
    auto pool = std::make_shared<pace_pool>();
    const int64_t emptied = raop_stream_now_ns();
    ASSERT_EQ(pool->take(pace_pool::burst_s, emptied), pace_pool::burst_s);
    raop_rtp_set_pace_pool(rtp, pool);
    start_udp(false);
    sender->send_packets(0, stream->size());
    ASSERT_TRUE(host.wait_frames(1));
    std::this_thread::sleep_for(200ms);
    const size_t frames_out = host.frame_count() * 352;
    const double elapsed = double(raop_stream_now_ns() - emptied) / 1e9;
    // The pool's refill (one second of audio a second) and the stream's (its rate plus 1%) since the
    // pool was emptied, and one packet.
    const double allowed = elapsed * 44100 + elapsed * 44100 * 1.01 + 352;
    std::printf("%zu frames out after %.3f s (at most %.0f allowed)\n", frames_out, elapsed, allowed);
    EXPECT_LE(double(frames_out), allowed);
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));
}

// Two seconds of audio (the latency senders keep) wait in the data socket before the receive
// thread runs: the socket holds all of it, and every packet reaches the host. A sync that tells of
// a longer latency makes room for it.
TEST_F(RtpTest, DataSocketHoldsTheSendersLatencyOfPackets)
{
    alac_stream::Options options;
    options.packets = 251;
    options.coding = alac_stream::Coding::escape; // every packet as long as it can be
    make(options);
    // 2304 bytes a datagram of 1436 on loopback; the kernel allows twice rmem_max.
    long rmem_max = 0;
    if (FILE *file = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(file, "%ld", &rmem_max) != 1) rmem_max = 0;
        std::fclose(file);
    }
    if (2 * rmem_max < long(options.packets) * 2304)
        GTEST_SKIP() << "net.core.rmem_max " << rmem_max << " holds less than two seconds of packets";
    ASSERT_EQ(raop_rtp_open(rtp, 1, &ports.control, &ports.timing, &ports.data),
              raop_rtp_open_result::opened);
    sender->set_udp_ports(ports.data, ports.control, ports.timing);
    sender->send_packets(0, stream->size());
    start_udp(false);
    ASSERT_TRUE(host.wait_frames(stream->size()));
    EXPECT_EQ(frames(), expected(0, stream->size()));

    // A sender that keeps 4 s: the buffers grow for them, as far as rmem_max lets them.
    const auto sync = timing_wire::sync(0, uint64_t{1000} << 32, 176400, true);
    sender->send_control(Bytes(sync.begin(), sync.end()));
    ASSERT_TRUE(support::eventually([] {
        for (const std::string &line : Log::messages_starting("Receive buffers of "))
            if (line.ends_with(" bytes for 176400 frames of latency")) return true;
        return false;
    }));
    int rcvbuf = 0;
    for (int fd : own_sockets::descriptors()) {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        int type = 0;
        socklen_t type_length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == ports.data) {
            socklen_t size_length = sizeof rcvbuf;
            getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &size_length);
        }
    }
    EXPECT_GE(double(rcvbuf), std::min(2.0 * double(rmem_max), (176400.0 / 352 + 1) * 2304));
}

// ---- stopping while packets flow ----

class StopWhileFlowing : public RtpTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(StopWhileFlowing, HostSeesOneCloseAfterEverythingAndSocketsCloseAfterTheJoin)
{
    bool udp = GetParam();
    alac_stream::Options options;
    options.packets = 64;
    make(options);
    if (udp) {
        start_udp(true);
    } else {
        start_tcp();
    }
    int type = udp ? SOCK_DGRAM : SOCK_STREAM;
    std::atomic<int> held_at_close{-1};
    host.set_on_close([&] { held_at_close = own_sockets::port_held_here(ports.data, type); });

    std::atomic<bool> done{false};
    std::thread flow([&] {
        try {
            for (uint16_t seq = 0; !done; seq++) {
                size_t index = seq % stream->size();
                if (udp) {
                    sender->send_packet_as(index, seq);
                } else {
                    sender->send_tcp(sender->tcp_frame(index));
                }
                std::this_thread::sleep_for(100us);
            }
        } catch (const std::exception &) {
            // The receiver closed the connection.
        }
    });
    ASSERT_TRUE(host.wait_frames(20));
    raop_rtp_stop(rtp);
    size_t frames_at_stop = host.frame_count();
    bool held_after = own_sockets::port_held_here(ports.data, type);
    std::this_thread::sleep_for(20ms);
    done = true;
    flow.join();

    EXPECT_EQ(held_at_close, 1);
    EXPECT_FALSE(held_after);
    const Record record = host.record();
    EXPECT_EQ(record.frame_count(), frames_at_stop);
    EXPECT_EQ(record.opens(), 1u);
    EXPECT_EQ(record.closes(), 1u);
    ASSERT_FALSE(record.events.empty());
    EXPECT_EQ(record.events.front().kind, Kind::open);
    EXPECT_EQ(record.events.back().kind, Kind::close);
    EXPECT_TRUE(logged(6, udp ? "Exiting UDP RAOP thread" : "Exiting TCP RAOP thread"));
}

INSTANTIATE_TEST_SUITE_P(Rtp, StopWhileFlowing, ::testing::Values(true, false),
                         [](const auto &tp) { return std::string(tp.param ? "udp" : "tcp"); });

} // namespace
