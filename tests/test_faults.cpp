// SPDX-License-Identifier: MIT
// Faults and load through the whole receiver on loopback: a full table of clients, clients that
// never read or trickle their headers, senders that vanish mid-stream, many short sessions and
// restarts, oversized and random input on every port, and what the log may hold. Every test ends
// its sockets and threads, and checks that the receiver still serves a well-behaved sender.
#include "raop.h"
#include "raop_conn.h"

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/own_sockets.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using rtsp_peer::Bytes;
using rtsp_peer::Client;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

using log_lines::Log;
using recording_host::Host;
using recording_host::Record;
using rtsp_peer::UdpPorts;
using support::eventually;

using support::test_key;

// The audio every sender here plays: short, encrypted, 352 frames a packet.
const alac_stream::Stream &test_stream()
{
    static const alac_stream::Stream stream(alac_stream::Options{.packets = 16, .seed = 7});
    return stream;
}

const std::string url = "rtsp://127.0.0.1/2718281828";

int open_descriptors()
{
    return static_cast<int>(own_sockets::descriptors().size());
}

// A "Name:   <number> ..." line of /proc/self/status (VmRSS in KiB, Threads).
long process_status(const std::string &name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// How far resident memory may grow over a test: freed memory that the allocator keeps, and under
// AddressSanitizer its quarantine of freed blocks.
constexpr long rss_growth_limit_kib = sanitized ? 512 * 1024 : 96 * 1024;

// Closes the connection with a reset instead of an orderly close.
void reset(std::unique_ptr<Client> &client)
{
    client->reset_now();
    client.reset();
}

// The receivers here log at info level: under load, debug lines for every packet would only slow
// the tests down.
constexpr int log_level = 6;

// The started receiver of these tests, at that level unless told otherwise.
class Receiver : public support::Receiver
{
  public:
    explicit Receiver(Host &host, int max_clients = 99, const char *password = nullptr, int level = log_level)
        : support::Receiver(host, max_clients, password, level)
    {
    }
};

std::string announce_body(const alac_stream::Stream &stream = test_stream())
{
    return rtsp_peer::announce_body(stream.fmtp(), "127.0.0.1",
                                    test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16)),
                                    rtsp_peer::base64_unpadded(stream.aesiv(), 16));
}

int status_of(const std::optional<rtsp_peer::Response> &response)
{
    return response ? response->status : -1;
}

using Ports = UdpPorts;

// ANNOUNCE, then SETUP over UDP naming the sender's control and timing ports, then RECORD.
Ports start_udp_stream(Client &client, const rtp_sender::Sender &sender, const std::string &body)
{
    return rtsp_peer::start_udp_stream(client, url, sender.control_port(), sender.timing_port(), body);
}

// Data port of an interleaved TCP stream, 0 on failure.
uint16_t start_tcp_stream(Client &client, const std::string &body)
{
    if (status_of(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, body)) != 200)
        return 0;
    auto setup =
        client.request("SETUP", url, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"}});
    if (status_of(setup) != 200) return 0;
    return rtsp_peer::parse_tcp_transport(setup->header("Transport").value_or("")).value_or(0);
}

// Packets first..last-1 of the test stream, as the host must have received them.
Bytes pcm_of(size_t first, size_t last)
{
    return test_stream().pcm_bytes(first, last);
}

// A whole well-behaved session: challenge, ANNOUNCE, SETUP, RECORD, audio that reaches the host
// bit for bit, TEARDOWN and the stream's close.
void expect_well_behaved_sender(const Receiver &receiver, const Host &host)
{
    Client client(receiver.port());
    auto options = client.request("OPTIONS", "*", {{"Apple-Challenge", "aGVsbG8gcmVjZWl2ZXIgb2YgbWluZQ"}});
    ASSERT_EQ(status_of(options), 200);
    EXPECT_FALSE(options->header("Apple-Response").value_or("").empty());

    rtp_sender::Sender sender(test_stream());
    const size_t number = host.opened() + 1;
    Ports ports = start_udp_stream(client, sender, announce_body());
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    sender.send_packets(0, 8);
    ASSERT_TRUE(host.wait_pcm(number, 8 * test_stream().frame_bytes()));
    EXPECT_EQ(host.stream(number).pcm, pcm_of(0, 8));

    auto teardown = client.request("TEARDOWN", url);
    ASSERT_EQ(status_of(teardown), 200);
    EXPECT_EQ(host.stream(number).closes, 1) << "TEARDOWN answered before the stream closed";
}

// ---------------------------------------------------------------------------------------------
// Load

TEST(Load, NinetyNineClientsAreServedAndTheHundredthTakesThePlaceOfTheIdlest)
{
    Host host;
    Receiver receiver(host, 99);
    // Each is answered before the next connects: a burst of connects beyond the listen backlog
    // would wait for the kernel's SYN retries instead.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 99; i++) {
        clients.push_back(std::make_unique<Client>(receiver.port()));
        ASSERT_EQ(status_of(clients.back()->request("OPTIONS", "*")), 200) << "client " << i;
    }
    // Then every one of them at once: all requests go out before the first answer is read.
    for (auto &client : clients)
        client->send_raw("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nApple-Challenge: c2lnbiBtZSBwbGVhc2U\r\n\r\n");
    for (auto &client : clients) {
        auto answer = client->read_response();
        ASSERT_EQ(status_of(answer), 200);
        EXPECT_EQ(answer->header("CSeq"), "7");
        EXPECT_FALSE(answer->header("Apple-Response").value_or("").empty());
    }

    // All but the first ask once more, so the first is the one idle longest; none has a stream.
    for (size_t i = 1; i < clients.size(); i++)
        ASSERT_EQ(status_of(clients[i]->request("OPTIONS", "*")), 200) << "client " << i;
    Client hundredth(receiver.port());
    EXPECT_EQ(status_of(hundredth.request("OPTIONS", "*")), 200);
    EXPECT_EQ(status_of(clients[0]->request("OPTIONS", "*")), -1) << "the idlest client kept its place";
    EXPECT_EQ(Log::count("gives way to a new client"), 1);
    EXPECT_EQ(status_of(clients[42]->request("OPTIONS", "*")), 200);
}

TEST(Load, ClientThatNeverReadsIsDroppedAndTheOthersStayServed)
{
    Host host;
    Receiver receiver(host, 8);
    // Each request's CSeq comes back in its answer: 60 KB answers that the client never takes,
    // far more than its receive buffer and the receiver's send buffer hold.
    auto stuck = std::make_unique<Client>(receiver.port());
    int small = 4096;
    setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(60000, '9') + "\r\n\r\n";
    std::atomic<bool> writing{true};
    std::atomic<bool> dropped{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !dropped; i++)
            dropped = send(stuck->fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0;
        writing = false;
    });

    // Meanwhile a sender does its dialogue; every request of it is answered while the stuck
    // client is being dropped.
    Client other(receiver.port());
    int answered = 0;
    while (writing || Log::count("Send timed out") == 0) {
        const auto sent = Clock::now();
        ASSERT_EQ(status_of(other.request("OPTIONS", "*", {}, "", 3s)), 200) << "after " << answered;
        answered++;
        if (Clock::now() - sent < 10ms) std::this_thread::sleep_for(10ms);
        ASSERT_LT(answered, 2000) << "the stuck client was never dropped";
    }
    writer.join();
    EXPECT_TRUE(dropped) << "the receiver kept taking requests it could not answer";
    EXPECT_EQ(Log::count("Send timed out"), 1);
    stuck.reset();
    expect_well_behaved_sender(receiver, host);
}

TEST(Load, ClientsTricklingTheirHeadersLeaveOthersUnaffected)
{
    Host host;
    Receiver receiver(host, 16);
    const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 10; i++)
        slow.push_back(std::make_unique<Client>(receiver.port()));

    // One byte at a time from each, with a whole session between the bytes: a server that
    // waited for a partial request would never finish those sessions.
    for (size_t sent = 0; sent < 3; sent++) {
        for (auto &client : slow)
            client->send_raw(request.substr(sent, 1));
        expect_well_behaved_sender(receiver, host);
        if (HasFatalFailure()) return;
    }

    // Their requests were kept: the rest of the bytes completes each one.
    for (auto &client : slow) {
        client->send_raw(request.substr(3));
        auto answer = client->read_response();
        ASSERT_EQ(status_of(answer), 200);
        EXPECT_EQ(answer->header("CSeq"), "3");
    }
}

// ---------------------------------------------------------------------------------------------
// Faults

class VanishingSender : public ::testing::TestWithParam<bool>
{
};

TEST_P(VanishingSender, StreamClosesItsPortsAreFreedAndANewSenderStreamsAtOnce)
{
    const bool tcp = GetParam();
    Host host;
    Receiver receiver(host, 4);
    auto client = std::make_unique<Client>(receiver.port());
    rtp_sender::Sender sender(test_stream());
    std::vector<std::pair<uint16_t, int>> ports; // port, socket type
    if (tcp) {
        uint16_t data = start_tcp_stream(*client, announce_body());
        ASSERT_NE(data, 0);
        ports.emplace_back(data, SOCK_STREAM);
        sender.connect_tcp(data);
        for (size_t i = 0; i < 4; i++)
            sender.send_tcp(sender.tcp_frame(i));
    } else {
        Ports udp = start_udp_stream(*client, sender, announce_body());
        ASSERT_NE(udp.data, 0);
        ports = {{udp.data, SOCK_DGRAM}, {udp.control, SOCK_DGRAM}, {udp.timing, SOCK_DGRAM}};
        sender.set_udp_ports(udp.data, udp.control, udp.timing);
        sender.send_packets(0, 4);
    }
    ASSERT_TRUE(host.wait_pcm(1, 4 * test_stream().frame_bytes()));
    for (auto [port, type] : ports)
        EXPECT_TRUE(own_sockets::port_held_here(port, type)) << port;

    reset(client); // no TEARDOWN
    ASSERT_TRUE(host.wait_closed(1)) << "no audio_close after the sender vanished";
    EXPECT_EQ(host.stream(1).closes, 1);
    // The session closes its sockets right after the receive thread's audio_close.
    for (auto [port, type] : ports)
        EXPECT_TRUE(eventually(
            [&, port = port, type = type] { return !own_sockets::port_held_here(port, type); }, 2s))
            << "port " << port << " still bound";
    expect_well_behaved_sender(receiver, host);
    EXPECT_EQ(host.closed(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, VanishingSender, ::testing::Values(false, true),
                         [](const auto &test) { return test.param ? "Tcp" : "Udp"; });

TEST(Faults, ThousandShortSessionsLeaveNoDescriptorThreadOrMemoryBehind)
{
    Host host;
    Receiver receiver(host, 4);
    // One address starts every session, far more than its budget allows a sender.
    receiver.stop();
    raop_set_stream_budget(receiver.get(), 1 << 20, 1);
    ASSERT_EQ(receiver.start(), 1);
    rtp_sender::Sender sender(test_stream());
    const std::string body = announce_body();
    const size_t frame = test_stream().frame_bytes();
    auto cycle = [&](size_t number) {
        auto client = std::make_unique<Client>(receiver.port());
        Ports ports = start_udp_stream(*client, sender, body);
        ASSERT_NE(ports.data, 0) << "cycle " << number;
        sender.set_udp_ports(ports.data, ports.control, ports.timing);
        sender.send_packets(0, 2);
        ASSERT_TRUE(host.wait_pcm(number, 2 * frame)) << "cycle " << number;
        // Half of them leave with a reset, half with an orderly close; none says TEARDOWN.
        if (number % 2) reset(client);
        client.reset();
        ASSERT_TRUE(host.wait_closed(number)) << "cycle " << number;
    };

    const int descriptors = open_descriptors();
    const long threads = process_status("Threads");
    cycle(1); // the first session settles the memory that stays for the process's life
    // A session's sockets and receive thread are gone shortly after audio_close has returned.
    const auto settled = [&] {
        return open_descriptors() == descriptors && process_status("Threads") == threads;
    };
    ASSERT_TRUE(eventually(settled)) << open_descriptors() << " descriptors and " << process_status("Threads")
                                     << " threads after the first session, " << descriptors << " and "
                                     << threads << " before it";
    const long rss = process_status("VmRSS");
    for (size_t number = 2; number <= 1000; number++) {
        cycle(number);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(host.opened(), 1000u);
    EXPECT_EQ(host.closed(), 1000u);
    // The server closes its side of the last connection after audio_close.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }))
        << open_descriptors() << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(eventually([&] { return process_status("Threads") == threads; }));
    EXPECT_LT(process_status("VmRSS") - rss, rss_growth_limit_kib);
}

TEST(Faults, StartAndStopWithAStreamRunningAreCleanEveryTime)
{
    Host host;
    Receiver receiver(host, 4);
    rtp_sender::Sender sender(test_stream());
    const std::string body = announce_body();
    const uint16_t port = receiver.port();
    int descriptors = -1;
    for (size_t number = 1; number <= 200; number++) {
        auto client = std::make_unique<Client>(port);
        Ports ports = start_udp_stream(*client, sender, body);
        ASSERT_NE(ports.data, 0) << "round " << number;
        sender.set_udp_ports(ports.data, ports.control, ports.timing);
        sender.send_packets(0, 2);
        ASSERT_TRUE(host.wait_pcm(number, 2 * test_stream().frame_bytes())) << "round " << number;

        receiver.stop();
        ASSERT_EQ(host.closed(), number) << "raop_stop returned before audio_close, round " << number;
        ASSERT_EQ(raop_is_running(receiver.get()), 0);
        ASSERT_TRUE(client->closed_by_peer(1s)) << "round " << number;
        for (uint16_t p : {port, ports.data, ports.control, ports.timing})
            ASSERT_FALSE(own_sockets::port_held_here(p, p == port ? SOCK_STREAM : SOCK_DGRAM))
                << p << ", round " << number;
        client.reset();
        if (number == 1) descriptors = open_descriptors();
        ASSERT_EQ(open_descriptors(), descriptors) << "round " << number;

        ASSERT_EQ(receiver.start(), 1) << "round " << number;
        ASSERT_EQ(receiver.port(), port);
    }
    EXPECT_EQ(host.opened(), 200u);
    expect_well_behaved_sender(receiver, host);
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST(Hostile, HeaderAndBodyBombsCloseTheConnectionWithoutGrowth)
{
    Host host;
    Receiver receiver(host, 4);
    const long rss = process_status("VmRSS");
    const std::string head = "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: image/jpeg\r\n";
    struct Bomb {
        const char *what;
        std::string bytes;
    };
    // 81921 bytes of request line and headers: the first byte past the limit.
    std::string header_bomb = "OPTIONS * RTSP/1.0\r\nX-Filler: ";
    header_bomb += std::string(81921 - header_bomb.size() - 2, 'a') + "\r\n";
    const Bomb bombs[] = {
        {"header", header_bomb},
        {"huge Content-Length", head + "Content-Length: 1099511627776\r\n\r\n" + std::string(65536, 'x')},
        {"Content-Length past the body limit",
         head + "Content-Length: 16777217\r\n\r\n" + std::string(65536, 'x')},
        {"Content-Length beyond 64 bits", head + "Content-Length: 99999999999999999999\r\n\r\n"},
        {"chunked body past the body limit", head + "Transfer-Encoding: chunked\r\n\r\n"},
    };
    for (const Bomb &bomb : bombs) {
        Client client(receiver.port());
        bool cut_off = false;
        try {
            client.send_raw(bomb.bytes);
            // The chunked one keeps growing in 1 MiB chunks until the receiver refuses it.
            const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
            for (int i = 0; i < 24 && bomb.bytes.find("chunked") != std::string::npos; i++)
                client.send_raw(chunk);
        } catch (const std::runtime_error &) {
            cut_off = true; // the receiver closed before all was sent
        }
        EXPECT_EQ(status_of(client.read_response(3s)), -1) << bomb.what << " was answered";
        EXPECT_TRUE(cut_off || client.closed_by_peer(3s)) << bomb.what << " left the connection open";
    }
    EXPECT_EQ(Log::count("Error in parsing"), static_cast<int>(std::size(bombs)));
    EXPECT_LT(process_status("VmRSS") - rss, rss_growth_limit_kib);
    expect_well_behaved_sender(receiver, host);
}

// Megabytes of random bytes for the RTSP test; RAOP_FAULTS_RANDOM_MB scales it (default 100).
size_t random_megabytes()
{
    const char *value = std::getenv("RAOP_FAULTS_RANDOM_MB");
    return value ? std::strtoul(value, nullptr, 10) : 100;
}

TEST(Hostile, RandomBytesOnTheRtspPortLeaveTheReceiverServing)
{
    Host host;
    Receiver receiver(host, 8);
    const long rss = process_status("VmRSS");
    std::mt19937 random(20240229);
    auto noise = [&](size_t length) {
        std::string bytes(length, '\0');
        for (char &c : bytes)
            c = static_cast<char>(random());
        return bytes;
    };
    // A third as raw noise, which the parser refuses at once (each refusal costs the connection);
    // a third as ANNOUNCE bodies, read as SDP; a third as metadata and cover art for a stream.
    const size_t total = random_megabytes() << 20;
    const size_t piece = 1 << 20;
    size_t sent = 0;
    while (sent < total / 3) {
        Client client(receiver.port());
        try {
            for (int i = 0; i < 4; i++) {
                client.send_raw(noise(piece / 4));
                sent += piece / 4;
            }
        } catch (const std::runtime_error &) {
        }
    }
    rtp_sender::Sender sender(test_stream());
    Client streaming(receiver.port());
    Ports ports = start_udp_stream(streaming, sender, announce_body());
    ASSERT_NE(ports.data, 0);
    Client announcing(receiver.port());
    for (size_t round = 0; sent < total; round++) {
        // Refused at once: noise names no connection and no format.
        ASSERT_EQ(status_of(announcing.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}},
                                               "v=0\r\n" + noise(piece))),
                  400);
        const char *type = round % 2 ? "image/jpeg" : "application/x-dmap-tagged";
        ASSERT_EQ(status_of(streaming.request("SET_PARAMETER", url, {{"Content-Type", type}}, noise(piece))),
                  200);
        sent += 2 * piece;
    }
    EXPECT_TRUE(host.wait(
        [](const Record &r) { return r.stream(1).metadata.size() > 0 && r.stream(1).coverart.size() > 0; }));
    EXPECT_EQ(host.closed(), 0u) << "a stream ended under random input";
    EXPECT_LT(process_status("VmRSS") - rss, rss_growth_limit_kib);
    EXPECT_EQ(status_of(streaming.request("TEARDOWN", url)), 200);
    expect_well_behaved_sender(receiver, host);
}

TEST(Hostile, RandomDatagramsOnTheStreamPortsLeaveTheStreamPlaying)
{
    Host host;
    Receiver receiver(host, 4);
    const long rss = process_status("VmRSS");
    Client client(receiver.port());
    rtp_sender::Sender sender(test_stream());
    Ports ports = start_udp_stream(client, sender, announce_body());
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    sender.send_packets(0, 4);
    ASSERT_TRUE(host.wait_pcm(1, 4 * test_stream().frame_bytes()));

    // Lengths around every boundary the loops and the buffer test, then any length at all.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    std::mt19937 random(31337);
    const size_t edges[] = {0, 1, 4, 11, 12, 13, 15, 16, 17, 28, 32767, 32768, 32769, 65507};
    std::vector<uint8_t> datagram(65507);
    for (int i = 0; i < 6000; i++) {
        size_t length = i < 3 * 14 ? edges[i / 3] : random() % 1500;
        for (size_t k = 0; k < length; k++)
            datagram[k] = static_cast<uint8_t>(random());
        if (i % 3 == 1 && length > 1) datagram[1] = i % 2 ? 0x56 : 0xd6; // as retransmissions
        const uint16_t targets[] = {ports.data, ports.control, ports.timing};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(targets[i % 3]);
        sendto(fd, datagram.data(), length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms); // let the receive thread keep up
    }
    close(fd);

    // The noise may have moved the window anywhere; a flush to the sender's next number brings
    // the stream back, and its audio comes out unharmed.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(status_of(client.request("FLUSH", url, {{"RTP-Info", "seq=4;rtptime=1408"}})), 200);
    ASSERT_TRUE(host.wait([](const Record &r) { return r.stream(1).flushes == 1; }));
    const size_t before = host.stream(1).pcm.size();
    sender.send_packets(4, 12);
    ASSERT_TRUE(host.wait_pcm(1, before + 8 * test_stream().frame_bytes()));
    const Bytes pcm = host.stream(1).pcm;
    Bytes tail(pcm.begin() + static_cast<std::ptrdiff_t>(before), pcm.end());
    tail.resize(8 * test_stream().frame_bytes());
    EXPECT_EQ(tail, pcm_of(4, 12));
    EXPECT_EQ(host.closed(), 0u);
    EXPECT_LT(process_status("VmRSS") - rss, rss_growth_limit_kib);
    EXPECT_EQ(status_of(client.request("TEARDOWN", url)), 200);
    expect_well_behaved_sender(receiver, host);
}

// ---------------------------------------------------------------------------------------------
// What the log may hold

std::string md5_hex(const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), md, &length, EVP_md5(), nullptr);
    std::string hex;
    char digits[3];
    for (unsigned int i = 0; i < length; i++) {
        std::snprintf(digits, sizeof digits, "%02x", md[i]);
        hex += digits;
    }
    return hex;
}

std::string hex_of(const uint8_t *bytes, size_t length, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; i++) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

TEST(Logging, EvenAtDebugLevelTheLogHoldsNoPasswordSessionKeyOrPrivateKey)
{
    const std::string password = "Tr0ub4dor&3-horse";
    Host host;
    Receiver receiver(host, 4, password.c_str(), 7);
    Client client(receiver.port());
    auto challenge = client.request("OPTIONS", "*");
    ASSERT_EQ(status_of(challenge), 401);
    const std::string www = challenge->header("WWW-Authenticate").value_or("");
    const size_t at = www.find("nonce=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string nonce = www.substr(at + 7, 32);
    const std::string ha1 = md5_hex("iTunes:AppleTV:" + password);
    auto authorization = [&](const std::string &method) {
        return "Digest username=\"iTunes\", realm=\"AppleTV\", nonce=\"" + nonce + "\", uri=\"" + url +
               "\", response=\"" + md5_hex(ha1 + ":" + nonce + ":" + md5_hex(method + ":" + url)) + "\"";
    };

    rtp_sender::Sender sender(test_stream());
    ASSERT_EQ(status_of(client.request(
                  "ANNOUNCE", url,
                  {{"Content-Type", "application/sdp"}, {"Authorization", authorization("ANNOUNCE")}},
                  announce_body())),
              200);
    auto setup = client.request("SETUP", url,
                                {{"Transport", "RTP/AVP/UDP;unicast;mode=record;control_port=" +
                                                   std::to_string(sender.control_port())},
                                 {"Authorization", authorization("SETUP")}});
    ASSERT_EQ(status_of(setup), 200);
    ASSERT_EQ(status_of(client.request("TEARDOWN", url, {{"Authorization", authorization("TEARDOWN")}})),
              200);
    ASSERT_TRUE(host.wait_closed(1));

    const std::vector<std::string> lines = Log::take();
    ASSERT_GT(lines.size(), 20u);
    const uint8_t *key = test_stream().aeskey();
    const std::string pem = test_key().pem();
    const std::string secrets[] = {
        password,
        ha1, // as good as the password for Digest
        hex_of(key, 16, false),
        hex_of(key, 16, true),
        rtsp_peer::base64_unpadded(key, 16),
        std::string(reinterpret_cast<const char *>(key), 16),
        pem.substr(pem.find('\n') + 1, 64), // the first line of the key's Base64 text
    };
    for (const std::string &line : lines)
        for (const std::string &secret : secrets)
            EXPECT_EQ(line.find(secret), std::string::npos) << "logged: " << line;
    // What debug level does show: the wrapped key and the IV as the sender sent them.
    bool wrapped_key_logged = false;
    for (const std::string &line : lines)
        wrapped_key_logged = wrapped_key_logged || line.rfind("7 rsaaeskey: ", 0) == 0;
    EXPECT_TRUE(wrapped_key_logged);
}

} // namespace
