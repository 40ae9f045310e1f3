// SPDX-License-Identifier: MIT
// The receiver end to end on loopback: the public interface, the RTSP dialogue as a sender speaks
// it (raw requests), and streams from a sender into the host's callbacks.
#include "raop.h"

#include "support/alac_stream.h"
#include "support/child.h"
#include "support/log_lines.h"
#include "support/own_sockets.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtp_sender.h"
#include "support/rtsp_peer.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using rtsp_peer::Bytes;
using rtsp_peer::Client;

using log_lines::Log;
using recording_host::Event;
using recording_host::Host;
using recording_host::Kind;
using support::Receiver;

using support::test_key;

const auto &hwaddr = support::test_hwaddr;

const std::string url = "rtsp://127.0.0.1/3413821438";

// The ANNOUNCE body of `stream`, its AES key wrapped with the receiver's key when encrypted.
std::string announce_for(const alac_stream::Stream &stream, bool ipv6 = false)
{
    std::string address = ipv6 ? "::1" : "127.0.0.1";
    if (!stream.aeskey()) return rtsp_peer::announce_body(stream.fmtp(), address);
    return rtsp_peer::announce_body(stream.fmtp(), address,
                                    test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16)),
                                    rtsp_peer::base64_unpadded(stream.aesiv(), 16));
}

std::optional<rtsp_peer::Response> announce(Client &client, const std::string &body)
{
    return client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, body);
}

using rtsp_peer::UdpPorts;

UdpPorts setup_udp(Client &client, const std::string &transport)
{
    auto response = client.request("SETUP", url, {{"Transport", transport}});
    EXPECT_TRUE(response);
    if (!response) return {};
    EXPECT_EQ(response->status, 200) << response->raw;
    EXPECT_EQ(response->header("Session"), "EADFEDAB");
    const std::string answer = response->header("Transport").value_or("");
    const std::optional<UdpPorts> ports = rtsp_peer::parse_udp_transport(answer);
    EXPECT_TRUE(ports) << "not the UDP form: " << answer;
    return ports.value_or(UdpPorts());
}

// ---------------------------------------------------------------------------------------------
// The public interface

TEST(RaopInit, RefusesARecordWithoutARequiredCallback)
{
    Host host;
    for (int missing = 0; missing < 3; missing++) {
        raop_callbacks_t cbs = host.callbacks();
        if (missing == 0) cbs.audio_open = nullptr;
        if (missing == 1) cbs.audio_write = nullptr;
        if (missing == 2) cbs.audio_close = nullptr;
        EXPECT_EQ(raop_init(1, &cbs, test_key().pem().c_str()), nullptr) << missing;
    }
    raop_callbacks_t required_only = host.callbacks();
    required_only.audio_flush = nullptr;
    required_only.audio_volume = nullptr;
    required_only.audio_metadata = nullptr;
    required_only.audio_coverart = nullptr;
    raop_t *raop = raop_init(99, &required_only, test_key().pem().c_str());
    EXPECT_NE(raop, nullptr);
    raop_destroy(raop);
}

TEST(RaopInit, RefusesTextThatHoldsNoRsaPrivateKey)
{
    Host host;
    raop_callbacks_t cbs = host.callbacks();
    const std::string pem = test_key().pem();
    const std::string not_keys[] = {"", "not a key",
                                    // The right armour around something that is not a key.
                                    "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                                    // A cut key: the modulus and both exponents can no longer all be read.
                                    pem.substr(0, 120) + "\n-----END RSA PRIVATE KEY-----\n"};
    for (const auto &text : not_keys)
        EXPECT_EQ(raop_init(1, &cbs, text.c_str()), nullptr) << text;
}

TEST(RaopInit, ReadsTheKeyFromAFile)
{
    Host host;
    raop_callbacks_t cbs = host.callbacks();
    char path[] = "/tmp/raop_test_key_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string &pem = test_key().pem();
    ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    close(fd);
    raop_t *raop = raop_init_from_keyfile(1, &cbs, path);
    EXPECT_NE(raop, nullptr);
    raop_destroy(raop);
    unlink(path);
    EXPECT_EQ(raop_init_from_keyfile(1, &cbs, path), nullptr);
}

struct init_case {
    const char *name;
    bool drop_audio_write;
    const char *key;      // the PEM text, or null for the test key
    const char *key_file; // read from this file instead, or null
    int expected;
};

class RaopInitResult : public testing::TestWithParam<init_case>
{
};

TEST_P(RaopInitResult, SaysWhyThereIsNoReceiver)
{
    const init_case &c = GetParam();
    Host host;
    raop_callbacks_t cbs = host.callbacks();
    if (c.drop_audio_write) cbs.audio_write = nullptr;
    int result = 12345;
    raop_t *raop = c.key_file
                       ? raop_init_from_keyfile_with_result(1, &cbs, c.key_file, &result)
                       : raop_init_with_result(1, &cbs, c.key ? c.key : test_key().pem().c_str(), &result);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(raop != nullptr, c.expected == RAOP_INIT_OK);
    raop_destroy(raop);
    // A null result pointer is allowed.
    raop = raop_init_with_result(1, &cbs, c.key ? c.key : test_key().pem().c_str(), nullptr);
    EXPECT_EQ(raop != nullptr, c.expected == RAOP_INIT_OK || c.key_file);
    raop_destroy(raop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaopInitResult,
    testing::Values(init_case{"Ok", false, nullptr, nullptr, RAOP_INIT_OK},
                    init_case{"MissingCallback", true, nullptr, nullptr, RAOP_INIT_MISSING_CALLBACK},
                    init_case{"NotAKey", false, "not a key", nullptr, RAOP_INIT_BAD_KEY},
                    init_case{"NoKeyFile", false, nullptr, "/nonexistent/raop-key.pem", RAOP_INIT_KEY_FILE}),
    [](const testing::TestParamInfo<init_case> &param_info) { return std::string(param_info.param.name); });

struct handler_record {
    std::mutex mutex;
    std::vector<std::pair<void *, std::string>> lines;
    void *host = nullptr;
};
handler_record handled_lines;
std::atomic<int> plain_lines{0};

void record_handler(void *host, int, const char *message)
{
    std::lock_guard<std::mutex> lock(handled_lines.mutex);
    handled_lines.lines.emplace_back(host, message);
}

void count_plain(int, const char *)
{
    plain_lines++;
}

TEST(RaopLogHandler, GetsTheHostPointerAndGivesWayToTheOldSetter)
{
    Host host;
    raop_callbacks_t cbs = host.callbacks();
    raop_t *raop = raop_init(1, &cbs, test_key().pem().c_str());
    ASSERT_NE(raop, nullptr);
    int marker = 0;
    raop_set_log_handler(raop, record_handler, &marker);
    unsigned short port = 0;
    ASSERT_EQ(raop_start(raop, &port, "abcdef", 6, nullptr), 1);
    raop_stop(raop);
    {
        std::lock_guard<std::mutex> lock(handled_lines.mutex);
        ASSERT_FALSE(handled_lines.lines.empty());
        for (const auto &[pointer, line] : handled_lines.lines)
            EXPECT_EQ(pointer, &marker) << line;
        handled_lines.lines.clear();
    }
    // The old setter replaces the handler.
    raop_set_log_callback(raop, count_plain);
    ASSERT_EQ(raop_start(raop, &port, "abcdef", 6, nullptr), 1);
    raop_stop(raop);
    EXPECT_GT(plain_lines.load(), 0);
    {
        std::lock_guard<std::mutex> lock(handled_lines.mutex);
        EXPECT_TRUE(handled_lines.lines.empty());
    }
    // And the handler replaces the old callback.
    const int plain_before = plain_lines.load();
    raop_set_log_handler(raop, record_handler, nullptr);
    ASSERT_EQ(raop_start(raop, &port, "abcdef", 6, nullptr), 1);
    raop_stop(raop);
    EXPECT_EQ(plain_lines.load(), plain_before);
    {
        std::lock_guard<std::mutex> lock(handled_lines.mutex);
        EXPECT_FALSE(handled_lines.lines.empty());
    }
    raop_destroy(raop);
}

TEST(RaopStart, ReportsTheChosenPortAndStopReleasesIt)
{
    Host host;
    raop_callbacks_t cbs = host.callbacks();
    raop_t *raop = raop_init(2, &cbs, test_key().pem().c_str());
    ASSERT_NE(raop, nullptr);
    raop_set_log_level(raop, -1);
    EXPECT_EQ(raop_is_running(raop), 0);

    unsigned short port = 0;
    ASSERT_EQ(raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr), 1);
    EXPECT_NE(port, 0);
    EXPECT_EQ(raop_is_running(raop), 1);
    EXPECT_TRUE(own_sockets::port_held_here(port, SOCK_STREAM));
    {
        Client client(port);
    } // the chosen port serves clients

    unsigned short again = 0;
    EXPECT_EQ(raop_start(raop, &again, hwaddr, sizeof hwaddr, nullptr), 0);
    raop_stop(raop);
    EXPECT_EQ(raop_is_running(raop), 0);
    EXPECT_FALSE(own_sockets::port_held_here(port, SOCK_STREAM));

    // A stopped receiver starts again, here on the port it had.
    EXPECT_EQ(raop_start(raop, &port, hwaddr, sizeof hwaddr, nullptr), 1);
    EXPECT_EQ(raop_is_running(raop), 1);
    raop_destroy(raop);
}

TEST(RaopStart, RefusesTooLongHardwareAddressOrPassword)
{
    Host host;
    raop_callbacks_t cbs = host.callbacks();
    raop_t *raop = raop_init(1, &cbs, test_key().pem().c_str());
    ASSERT_NE(raop, nullptr);
    const char long_hwaddr[7] = {1, 2, 3, 4, 5, 6, 7};
    const std::string long_password(65, 'p');
    unsigned short port = 0;
    EXPECT_EQ(raop_start(raop, &port, long_hwaddr, 7, nullptr), -1);
    EXPECT_EQ(raop_start(raop, &port, hwaddr, 6, long_password.c_str()), -1);
    EXPECT_EQ(raop_is_running(raop), 0);
    EXPECT_EQ(port, 0);
    raop_destroy(raop);
}

TEST(RaopStart, ReportsAPortInUse)
{
    Host host;
    Receiver first(host);
    raop_callbacks_t cbs = host.callbacks();
    raop_t *raop = raop_init(1, &cbs, test_key().pem().c_str());
    ASSERT_NE(raop, nullptr);
    raop_set_log_level(raop, -1);
    unsigned short port = first.port();
    EXPECT_EQ(raop_start(raop, &port, hwaddr, 6, nullptr), -1);
    EXPECT_EQ(raop_is_running(raop), 0);
    raop_destroy(raop);
}

TEST(RaopDeathTest, ContractViolationsEndTheProgram)
{
    Host host;
    raop_callbacks_t cbs = host.callbacks();
    const char *pem = test_key().pem().c_str();
    EXPECT_DEATH(raop_init(0, &cbs, pem), "raop:[0-9]+: assertion failed: max_clients > 0");
    EXPECT_DEATH(raop_init(100, &cbs, pem), "raop:[0-9]+: assertion failed: max_clients < 100");
    EXPECT_DEATH(raop_init(1, nullptr, pem), "raop:[0-9]+: assertion failed: callbacks");
    EXPECT_DEATH(raop_init(1, &cbs, nullptr), "raop:[0-9]+: assertion failed: pemkey");
    EXPECT_DEATH(raop_is_running(nullptr), "raop:[0-9]+: assertion failed: raop");
    EXPECT_DEATH(raop_stop(nullptr), "raop:[0-9]+: assertion failed: raop");
    raop_t *raop = raop_init(1, &cbs, pem);
    ASSERT_NE(raop, nullptr);
    EXPECT_DEATH(raop_start(raop, nullptr, hwaddr, 6, nullptr), "raop:[0-9]+: assertion failed: port");
    unsigned short port = 0;
    EXPECT_DEATH(raop_start(raop, &port, nullptr, 0, nullptr), "raop:[0-9]+: assertion failed: hwaddr");
    raop_destroy(raop);
    raop_destroy(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The RTSP dialogue, request by request

class Dialogue : public testing::Test
{
  protected:
    Dialogue() { Log::clear(); }
    Host host;
    Receiver receiver{host};
};

class OptionsWireForm : public testing::TestWithParam<bool>
{
};

TEST_P(OptionsWireForm, IsExactAndSignsChallengeLocalAddressAndHardwareAddress)
{
    const bool ipv6 = GetParam();
    Host host;
    Receiver receiver(host);
    Client client(receiver.port(), ipv6);

    const Bytes challenge = rtsp_peer::random_bytes(16, 7);
    client.send_raw("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nApple-Challenge: " +
                    rtsp_peer::base64_unpadded(challenge.data(), challenge.size()) + "\r\n\r\n");
    auto response = client.read_response();
    ASSERT_TRUE(response);
    const std::string signature = response->header("Apple-Response").value_or("");
    ASSERT_EQ(signature.size(), 342u) << response->raw; // 256 bytes, unpadded
    EXPECT_EQ(response->raw, "RTSP/1.0 200 OK\r\n"
                             "CSeq: 1\r\n"
                             "Apple-Jack-Status: connected; type=analog\r\n"
                             "Apple-Response: " +
                                 signature +
                                 "\r\n"
                                 "Public: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
                                 "GET_PARAMETER, SET_PARAMETER\r\n"
                                 "\r\n");

    // 00 01 FF.. 00, then challenge, the address the client reached, the hardware address, and
    // zeros up to a data area of at least 32 bytes.
    Bytes data = challenge;
    if (ipv6) {
        const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        data.insert(data.end(), loopback6, loopback6 + 16);
    } else {
        data.insert(data.end(), {127, 0, 0, 1});
    }
    data.insert(data.end(), hwaddr, hwaddr + 6);
    if (data.size() < 32) data.resize(32, 0);
    Bytes block = {0x00, 0x01};
    block.resize(256 - data.size() - 1, 0xff);
    block.push_back(0x00);
    block.insert(block.end(), data.begin(), data.end());
    EXPECT_EQ(test_key().recover(signature), block);
}

INSTANTIATE_TEST_SUITE_P(Families, OptionsWireForm, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &param_info) {
                             return param_info.param ? std::string("IPv6") : std::string("IPv4");
                         });

// A host that leaves challenges unanswered gets the same answer without Apple-Response, from the
// next request on; answering again is as before.
TEST(OptionsChallenge, IsAnsweredOnlyWhileTheHostSaysSo)
{
    Host host;
    Receiver receiver(host);
    Client client(receiver.port());
    const auto options = [&client] {
        return client.request("OPTIONS", "*", {{"Apple-Challenge", "aGVsbG8gcmVjZWl2ZXIgb2YgbWluZQ"}});
    };
    auto answered = options();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->header("Apple-Response"));
    raop_set_challenge_answers(receiver.get(), 0);
    auto unanswered = options();
    ASSERT_TRUE(unanswered);
    EXPECT_EQ(unanswered->status, 200);
    EXPECT_FALSE(unanswered->header("Apple-Response")) << unanswered->raw;
    EXPECT_TRUE(unanswered->header("Public"));
    raop_set_challenge_answers(receiver.get(), 1);
    EXPECT_TRUE(options()->header("Apple-Response"));
}

// Requests whose whole answer is fixed are cases in tests/data/dialogue (test_dialogue.cpp).

TEST_F(Dialogue, SetupNeedsATransportAndAnAnnouncedStream)
{
    Client client(receiver.port());
    auto response = client.request("SETUP", url, {{"Transport", "RTP/AVP/UDP;unicast;mode=record"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 455) << response->raw;
    EXPECT_FALSE(response->header("Transport"));
    EXPECT_FALSE(response->header("Session"));
    EXPECT_TRUE(Log::contains("3 SETUP without an announced stream"));

    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
    response = client.request("SETUP", url);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400) << response->raw;
    EXPECT_EQ(response->header("CSeq"), "3");
    EXPECT_TRUE(Log::contains("3 SETUP without Transport header"));
}

TEST_F(Dialogue, AnnouncedKeyOrIvThatDoesNotDecodeGivesNoStream)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    const std::string key = test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16));
    const std::string iv = rtsp_peer::base64_unpadded(stream.aesiv(), 16);
    const std::string short_iv = rtsp_peer::base64_unpadded(stream.aesiv(), 8);
    const std::pair<std::string, std::string> bad[] = {
        {"not*base64", iv}, {key, "not*base64"},
        {key, short_iv},    {key, ""},
        {"", iv},           {test_key().wrap(Bytes(24, 1)), iv}}; // a wrapped message that is no AES-128 key
    for (const auto &[rsaaeskey, aesiv] : bad) {
        Log::clear();
        Client client(receiver.port());
        auto response =
            announce(client, rtsp_peer::announce_body(stream.fmtp(), "127.0.0.1", rsaaeskey, aesiv));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_TRUE(Log::contains("3 Refusing stream whose AES key or IV does not decode"))
            << rsaaeskey << " " << aesiv;
        response = client.request("SETUP", url, {{"Transport", "RTP/AVP/UDP;unicast;mode=record"}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 455) << rsaaeskey << " " << aesiv;
    }
    EXPECT_TRUE(host.events().empty());
}

TEST_F(Dialogue, SetupAnswersWithTheReceiversPorts)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
    UdpPorts ports = setup_udp(
        client, "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002");
    EXPECT_NE(ports.timing, 0);
    EXPECT_NE(ports.control, 0);
    EXPECT_NE(ports.data, 0);
    EXPECT_NE(ports.control, ports.data);
    EXPECT_TRUE(Log::contains("7 Found remote control port: 6001"));
    EXPECT_TRUE(Log::contains("7 Found remote timing port: 6002"));
    ASSERT_TRUE(host.wait_events(1));
    EXPECT_EQ(host.format(), (std::vector<int>{16, 2, 44100}));

    // The stream runs already: a second SETUP starts nothing and names the ports in use; one that
    // asks for TCP is refused and leaves the stream on UDP, so RECORD is answered at once.
    UdpPorts again = setup_udp(client, "RTP/AVP/UDP;unicast;mode=record;control_port=6001");
    EXPECT_EQ(again.data, ports.data);
    EXPECT_EQ(again.control, ports.control);
    EXPECT_EQ(again.timing, ports.timing);
    auto refused =
        client.request("SETUP", url, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 455);
    EXPECT_TRUE(Log::contains("3 Refusing SETUP over TCP: the stream runs over UDP"));
    auto record = client.request("RECORD", url, {}, "", std::chrono::milliseconds(500));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, 200);
    EXPECT_EQ(setup_udp(client, "RTP/AVP/UDP;unicast;mode=record").data, ports.data);
    EXPECT_EQ(host.events().size(), 1u) << "one audio_open, no close";

    // Over TCP the answer names the listening data port alone.
    Client tcp_client(receiver.port());
    ASSERT_EQ(announce(tcp_client, announce_for(stream))->status, 200);
    auto response =
        tcp_client.request("SETUP", url, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"}});
    ASSERT_TRUE(response);
    unsigned short data_port = 0;
    const std::string transport = response->header("Transport").value_or("");
    ASSERT_EQ(std::sscanf(transport.c_str(),
                          "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=%hu", &data_port),
              1)
        << transport;
    EXPECT_EQ(transport,
              "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=" + std::to_string(data_port));
    // PulseAudio looks for the jack's state in the SETUP answer.
    EXPECT_EQ(response->header("Audio-Jack-Status"), "connected; type=analog");
    Client data(data_port); // the port listens
}

TEST_F(Dialogue, VolumeMetadataCoverArtAndFlushReachTheHostInOrder)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
    setup_udp(client, "RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002");
    ASSERT_EQ(client.request("RECORD", url, {{"RTP-Info", "seq=0;rtptime=0"}})->status, 200);
    ASSERT_TRUE(host.wait_events(1));

    const Bytes metadata = {'m', 'i', 'n', 'm', 0, 0, 0, 5, 'T', 'i', 't', 'l', 'e'};
    const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xff, 0xd9};
    auto set_parameter = [&](const std::string &type, const Bytes &body) {
        auto response = client.request("SET_PARAMETER", url, {{"Content-Type", type}},
                                       std::string(body.begin(), body.end()));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    };
    auto text = [](const std::string &s) { return Bytes(s.begin(), s.end()); };

    set_parameter("text/parameters", text("volume: -30.000000\r\n"));
    ASSERT_TRUE(host.wait_events(2));
    set_parameter("text/parameters", text("progress: 1/2/3\r\n"));
    set_parameter("text/parameters", text("volume: 5\r\n"));
    ASSERT_TRUE(host.wait_events(3));
    set_parameter("application/x-dmap-tagged", metadata);
    ASSERT_TRUE(host.wait_events(4));
    set_parameter("image/jpeg", jpeg);
    ASSERT_TRUE(host.wait_events(5));
    ASSERT_EQ(client.request("FLUSH", url, {{"RTP-Info", "seq=100;rtptime=0"}})->status, 200);
    ASSERT_TRUE(host.wait_events(6));
    EXPECT_TRUE(Log::contains("6 Flush with RTP-Info: seq=100;rtptime=0"));
    EXPECT_TRUE(Log::contains("6 Got metadata of 13 bytes"));
    EXPECT_TRUE(Log::contains("6 Got image data of 13 bytes (image/jpeg)"));

    auto events = host.events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, Kind::open);
    EXPECT_EQ(events[1].kind, Kind::volume);
    EXPECT_FLOAT_EQ(events[1].volume, -30.0f);
    EXPECT_EQ(events[2].kind, Kind::volume); // progress changed nothing; 5 dB is clamped to 0
    EXPECT_FLOAT_EQ(events[2].volume, 0.0f);
    EXPECT_EQ(events[3].kind, Kind::metadata);
    EXPECT_EQ(events[3].data, metadata);
    EXPECT_EQ(events[4].kind, Kind::coverart);
    EXPECT_EQ(events[4].data, jpeg);
    EXPECT_EQ(events[5].kind, Kind::flush);
    for (const auto &e : events)
        EXPECT_EQ(e.stream, 1);
}

// Cover art of any image type reaches a host that takes it with its type; without that callback,
// audio_coverart gets the JPEG images alone, as it always did.
struct TypedCovers {
    std::mutex mutex;
    std::vector<std::pair<std::string, Bytes>> images;
};
TypedCovers typed_covers;

void on_typed_cover(void *, void *, const char *type, const void *data, int datalen)
{
    std::lock_guard lock(typed_covers.mutex);
    const auto *bytes = static_cast<const uint8_t *>(data);
    typed_covers.images.emplace_back(type, Bytes(bytes, bytes + datalen));
}

TEST(CoverArt, AnyImageTypeReachesTheTypedCallbackAndJpegAloneAudioCoverart)
{
    const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xff, 0xd9};
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed callback" : "audio_coverart");
        Host host;
        Receiver receiver(host);
        receiver.stop();
        ASSERT_EQ(raop_set_coverart_callback(receiver.get(), typed ? on_typed_cover : nullptr), 0);
        ASSERT_EQ(receiver.start(), 1);
        EXPECT_EQ(raop_set_coverart_callback(receiver.get(), nullptr), -2) << "while running";
        typed_covers.images.clear();
        alac_stream::Stream stream(alac_stream::Options{.packets = 1});
        Client client(receiver.port());
        ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
        setup_udp(client, "RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002");
        ASSERT_TRUE(host.wait_events(1));
        // Cover art goes to the host last of a pass's events, and a newer image replaces one not yet
        // handed on: each image is fenced by two volume changes, the second sent once the first
        // came, so it is handed on (or dropped) before the next is sent.
        size_t volumes = 0;
        const auto fence = [&] {
            for (int i = 0; i < 2; i++) {
                client.request("SET_PARAMETER", url, {{"Content-Type", "text/parameters"}},
                               "volume: -" + std::to_string(++volumes) + "\r\n");
                ASSERT_TRUE(host.wait(
                    [&](const recording_host::Record &r) { return r.volumes().size() == volumes; }));
            }
        };
        for (const auto &[type, body] : {std::pair{"image/png", png}, std::pair{"image/jpeg", jpeg}}) {
            auto response = client.request("SET_PARAMETER", url, {{"Content-Type", type}},
                                           std::string(body.begin(), body.end()));
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 200);
            fence();
        }
        std::vector<Bytes> old_covers;
        for (const auto &e : host.events())
            if (e.kind == Kind::coverart) old_covers.push_back(e.data);
        std::lock_guard lock(typed_covers.mutex);
        if (typed) {
            EXPECT_TRUE(old_covers.empty());
            ASSERT_EQ(typed_covers.images.size(), 2u);
            EXPECT_EQ(typed_covers.images[0], (std::pair<std::string, Bytes>{"image/png", png}));
            EXPECT_EQ(typed_covers.images[1], (std::pair<std::string, Bytes>{"image/jpeg", jpeg}));
        } else {
            EXPECT_EQ(old_covers, std::vector<Bytes>{jpeg});
            EXPECT_TRUE(typed_covers.images.empty());
        }
    }
}

TEST_F(Dialogue, TeardownClosesTheStreamBeforeItAnswers)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
    setup_udp(client, "RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002");
    ASSERT_TRUE(host.wait_events(1));

    auto response = client.request("TEARDOWN", url);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Connection"), "close");
    auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::close);

    // The connection has no stream any more.
    response = client.request("SETUP", url, {{"Transport", "RTP/AVP/UDP;unicast;mode=record"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 455);
}

TEST_F(Dialogue, SecondAnnounceClosesTheFirstStreamBeforeTheNewOne)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
    setup_udp(client, "RTP/AVP/UDP;unicast;mode=record");
    ASSERT_TRUE(host.wait_events(1));

    ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
    ASSERT_EQ(host.events().size(), 2u);
    EXPECT_EQ(host.events()[1].kind, Kind::close);
    UdpPorts ports = setup_udp(client, "RTP/AVP/UDP;unicast;mode=record");
    EXPECT_NE(ports.data, 0);
    ASSERT_TRUE(host.wait_events(3));
    auto events = host.events();
    EXPECT_EQ(events[2].kind, Kind::open);
    EXPECT_EQ(events[2].stream, 2);
}

TEST_F(Dialogue, LeavingClientEndsItsStream)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    {
        Client client(receiver.port());
        ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
        setup_udp(client, "RTP/AVP/UDP;unicast;mode=record");
        ASSERT_TRUE(host.wait_events(1));
    }
    ASSERT_TRUE(host.wait_events(2));
    EXPECT_EQ(host.events()[1].kind, Kind::close);
}

TEST(RaopStop, DeliversAudioCloseOfEveryStreamBeforeItReturns)
{
    Host host;
    Receiver receiver(host);
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client first(receiver.port());
    Client second(receiver.port(), true);
    ASSERT_EQ(announce(first, announce_for(stream))->status, 200);
    ASSERT_EQ(announce(second, announce_for(stream, true))->status, 200);
    setup_udp(first, "RTP/AVP/UDP;unicast;mode=record");
    setup_udp(second, "RTP/AVP/UDP;unicast;mode=record");
    ASSERT_TRUE(host.wait_events(2));

    raop_stop(receiver.get());
    auto events = host.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].kind, Kind::close);
    EXPECT_EQ(events[3].kind, Kind::close);
    EXPECT_NE(events[2].stream, events[3].stream);
    EXPECT_TRUE(first.closed_by_peer(2s));
    EXPECT_TRUE(second.closed_by_peer(2s));
    EXPECT_EQ(raop_is_running(receiver.get()), 0);
}

// ---------------------------------------------------------------------------------------------
// Authentication

const std::string password64(64, 'k');

std::string md5_hex(const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), md, &length, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < length; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 2 * length);
}

std::string authorization(const std::string &password, const std::string &nonce, const std::string &method,
                          const std::string &uri)
{
    const std::string response =
        md5_hex(md5_hex("iTunes:AppleTV:" + password) + ":" + nonce + ":" + md5_hex(method + ":" + uri));
    return "Digest username=\"iTunes\", realm=\"AppleTV\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\"";
}

// The nonce of a 401 answer, after checking the challenge's form.
std::string nonce_of(const rtsp_peer::Response &response)
{
    const std::string value = response.header("WWW-Authenticate").value_or("");
    const std::string prefix = "Digest realm=\"AppleTV\", nonce=\"";
    EXPECT_EQ(value.rfind(prefix, 0), 0u) << value;
    EXPECT_EQ(value.size(), prefix.size() + 33) << value;
    EXPECT_EQ(value.back(), '"');
    return value.substr(prefix.size(), 32);
}

class Authentication : public testing::Test
{
  protected:
    Host host;
    Receiver receiver{host, 4, password64.c_str()};
};

TEST_F(Authentication, RequestWithoutCredentialsIsChallengedWithTheConnectionsNonce)
{
    Client client(receiver.port());
    auto response = client.request("OPTIONS", "*", {{"Apple-Challenge", "AAAAAAAAAAAAAAAAAAAAAA"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->raw.rfind("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: ", 0), 0u) << response->raw;
    ASSERT_EQ(response->headers.size(), 3u) << response->raw; // no Apple-Response, no Public
    EXPECT_EQ(response->headers[1].first, "CSeq");
    EXPECT_EQ(response->headers[2].first, "Apple-Jack-Status");
    const std::string nonce = nonce_of(*response);

    response = client.request("ANNOUNCE", url, {}, "v=0\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(nonce_of(*response), nonce);

    Client other(receiver.port());
    response = other.request("OPTIONS", "*");
    ASSERT_TRUE(response);
    EXPECT_NE(nonce_of(*response), nonce);
}

TEST_F(Authentication, WrongCredentialsAreRefusedAndRightOnesHoldForTheConnection)
{
    Client client(receiver.port());
    auto response = client.request("OPTIONS", "*");
    ASSERT_TRUE(response);
    const std::string nonce = nonce_of(*response);

    const std::string wrong = password64.substr(0, 63) + "K";
    response =
        client.request("OPTIONS", "*", {{"Authorization", authorization(wrong, nonce, "OPTIONS", "*")}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_FALSE(response->header("Public"));
    EXPECT_EQ(Log::count("4 Authentication failed for 127.0.0.1"), 1);

    // Credentials made for another method do not count.
    response = client.request(
        "ANNOUNCE", url, {{"Authorization", authorization(password64, nonce, "OPTIONS", url)}}, "v=0\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);

    response = client.request("OPTIONS", "*",
                              {{"Authorization", authorization(password64, nonce, "OPTIONS", "*")},
                               {"Apple-Challenge", "AAAAAAAAAAAAAAAAAAAAAA"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->raw;
    EXPECT_TRUE(response->header("Public"));
    EXPECT_TRUE(response->header("Apple-Response"));
    EXPECT_TRUE(Log::contains("7 AUTHENTICATION SUCCESS!"));

    // Once authenticated, the connection's later requests need nothing more; a sender that
    // repeats its first answer on every request is served too.
    response = client.request("OPTIONS", "*");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    response = client.request("GET_PARAMETER", url,
                              {{"Authorization", authorization(password64, nonce, "OPTIONS", "*")}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(Log::count("Authentication failed"), 2);
}

TEST_F(Authentication, RefusedAnnounceCreatesNoStream)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    auto response = announce(client, announce_for(stream));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    const std::string nonce = nonce_of(*response);
    response = client.request("SETUP", url,
                              {{"Transport", "RTP/AVP/UDP;unicast;mode=record"},
                               {"Authorization", authorization(password64, nonce, "SETUP", url)}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 455);
}

// With the nonce (sent in the clear in every 401), a Digest response is enough to test password
// guesses offline; the IV is part of the session's key material. Neither may reach the log.
TEST_F(Authentication, DebugLogHoldsNoDigestResponse)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    auto response = client.request("OPTIONS", "*");
    ASSERT_TRUE(response);
    const std::string nonce = nonce_of(*response);
    Log::clear();

    const std::string credentials = authorization(password64, nonce, "ANNOUNCE", url);
    response =
        client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}, {"Authorization", credentials}},
                       announce_for(stream));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->raw;
    const std::vector<std::string> lines = Log::take();
    bool debug_lines = false;
    for (const std::string &line : lines)
        debug_lines = debug_lines || line == "7 AUTHENTICATION SUCCESS!";
    ASSERT_TRUE(debug_lines) << "the receiver does not log at debug level";

    // With the nonce, which is logged, the response would let a reader of the log test password
    // guesses offline.
    const size_t at = credentials.find("response=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string digest_response = credentials.substr(at + 10, 32);
    for (const std::string &line : lines)
        EXPECT_EQ(line.find(digest_response), std::string::npos) << "logged: " << line;
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST(Stream, WithoutAControlPortLostPacketsAreSilenceOfFullFrames)
{
    Host host;
    Receiver receiver(host);
    alac_stream::Stream stream(alac_stream::Options{.packets = 24, .seed = 3});
    Client client(receiver.port());
    ASSERT_EQ(announce(client, announce_for(stream))->status, 200);
    rtp_sender::Sender sender(stream);
    UdpPorts ports = setup_udp(client, "RTP/AVP/UDP;unicast;mode=record;timing_port=" +
                                           std::to_string(sender.timing_port()));
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);

    // The sender's control address is known to the receiver, yet nothing is asked for.
    sender.send_sync(0);
    const std::vector<size_t> lost = {4, 5, 13};
    sender.send_packets(0, stream.size(), lost);
    const size_t frame = stream.frame_bytes();
    ASSERT_TRUE(host.wait_pcm(1, frame * stream.size())) << host.pcm(1).size();
    const Bytes pcm = host.pcm(1);
    for (size_t i = 0; i < stream.size(); i++) {
        Bytes expected(frame, 0);
        if (std::find(lost.begin(), lost.end(), i) == lost.end())
            std::memcpy(expected.data(), stream[i].pcm.data(), frame);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                               pcm.begin() + static_cast<std::ptrdiff_t>(i * frame)))
            << "frame " << i;
    }
    for (int length : host.frame_lengths(1))
        EXPECT_EQ(length, static_cast<int>(frame));
    EXPECT_EQ(sender.control_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Streams from raop-send, the sender tool, run as a process

#ifdef RAOP_SEND

using support::read_file;
using support::ScratchDir;
using support::write_file;

// A 16-bit stereo 44.1 kHz WAV file of `frames` sample frames: two tones with noise, so that no
// packet of it is silent.
Bytes make_wav(size_t frames, uint32_t seed)
{
    auto le = [](Bytes &out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const uint32_t data_bytes = static_cast<uint32_t>(frames * 4);
    Bytes wav = {'R', 'I', 'F', 'F'};
    le(wav, 36 + data_bytes, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(wav, 16, 4);
    le(wav, 1, 2);         // PCM
    le(wav, 2, 2);         // channels
    le(wav, 44100, 4);     // rate
    le(wav, 44100 * 4, 4); // bytes per second
    le(wav, 4, 2);         // block size
    le(wav, 16, 2);        // bits
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    le(wav, data_bytes, 4);
    const Bytes noise = rtsp_peer::random_bytes(frames * 2, seed);
    for (size_t i = 0; i < frames; i++) {
        const double t = static_cast<double>(i) / 44100.0;
        const int left = static_cast<int>(9000 * std::sin(2 * M_PI * 440 * t)) + (noise[2 * i] - 128) * 8;
        const int right =
            static_cast<int>(7000 * std::sin(2 * M_PI * 660 * t)) + (noise[2 * i + 1] - 128) * 8;
        le(wav, static_cast<uint16_t>(static_cast<int16_t>(left)), 2);
        le(wav, static_cast<uint16_t>(static_cast<int16_t>(right)), 2);
    }
    return wav;
}

struct SenderRun {
    int status = -1; // exit status, or -1 when it had to be killed
    std::string output;
};

// Runs raop-send with `args`, killing it after `limit`.
SenderRun run_sender(const std::vector<std::string> &args, const std::string &output_path,
                     std::chrono::seconds limit = 60s)
{
    support::Child::Setup setup;
    setup.argv = {RAOP_SEND};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.stdout_path = setup.stderr_path = output_path;
    SenderRun run;
    try {
        support::Child sender(setup);
        run.status = sender.wait(limit);
        if (sender.killed_at_limit()) run.output = "killed after the time limit\n";
    } catch (const std::runtime_error &e) {
        run.output = e.what();
        return run;
    }
    run.output += support::read_text(output_path);
    return run;
}

// The figure after `word` in raop-send's summary line ("dropped 3"), or -1.
long summary_count(const std::string &output, const std::string &word)
{
    size_t at = output.find(word + " ");
    return at == std::string::npos ? -1 : std::strtol(output.c_str() + at + word.size() + 1, nullptr, 10);
}

const char *const hwaddr_text = support::test_hwaddr_text;

class SenderTool : public testing::Test
{
  protected:
    void SetUp() override
    {
        write_file(dir.file("key.pem"), Bytes(test_key().pem().begin(), test_key().pem().end()));
    }

    // Streams `frames` frames of a WAV file; the arguments come before the endpoint.
    SenderRun send(const Receiver &receiver, bool ipv6, std::vector<std::string> args, size_t frames = 20000,
                   uint32_t seed = 1)
    {
        write_file(dir.file("in.wav"), make_wav(frames, seed));
        args.insert(args.end(), {"--key", dir.file("key.pem"), "--hwaddr", hwaddr_text, "--pcm-out",
                                 dir.file("sent.pcm"), "--seed", std::to_string(seed)});
        args.push_back((ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(receiver.port()));
        args.push_back(dir.file("in.wav"));
        return run_sender(args, dir.file("output.txt"));
    }
    Bytes sent() const { return read_file(dir.file("sent.pcm")); }

    // The host's PCM of `stream` is the start of what was sent and covers all the audio of
    // `frames` frames (padded to whole packets).
    void expect_bit_exact(const Host &host, int stream, size_t frames)
    {
        const Bytes pcm = host.pcm(stream);
        const Bytes expected = sent();
        const size_t audio_bytes = (frames + 351) / 352 * 352 * 4;
        ASSERT_GE(expected.size(), audio_bytes);
        ASSERT_GE(pcm.size(), audio_bytes);
        ASSERT_LE(pcm.size(), expected.size());
        size_t first_difference = 0;
        while (first_difference < pcm.size() && pcm[first_difference] == expected[first_difference])
            first_difference++;
        EXPECT_EQ(first_difference, pcm.size()) << "first difference in frame " << first_difference / 1408;
        for (int length : host.frame_lengths(stream))
            EXPECT_EQ(length, 1408);
    }

    ScratchDir dir;
};

struct StreamCase {
    const char *name;
    bool tcp, ipv6, encrypted;
};

class SenderStream : public SenderTool, public testing::WithParamInterface<StreamCase>
{
};

TEST_P(SenderStream, HostGetsTheSentPcmBitForBit)
{
    const auto &c = GetParam();
    Host host;
    Receiver receiver(host);
    // Over TCP there is no silence behind the last packet; the sender's pause before FLUSH lets the
    // receiver read the stream to its end.
    std::vector<std::string> args = {"--fast"};
    if (c.tcp) args = {"--tcp", "--speed", "1"};
    if (!c.encrypted) args.push_back("--no-encryption");
    const size_t frames = 20000;
    SenderRun run = send(receiver, c.ipv6, args, frames);
    ASSERT_EQ(run.status, 0) << run.output;
    // TEARDOWN answered only after the stream was closed.
    auto events = host.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, Kind::open);
    EXPECT_EQ(events.back().kind, Kind::close);
    EXPECT_EQ(host.format(), (std::vector<int>{16, 2, 44100}));
    expect_bit_exact(host, 1, frames);
}

INSTANTIATE_TEST_SUITE_P(Transports, SenderStream,
                         testing::Values(StreamCase{"UdpIPv4Encrypted", false, false, true},
                                         StreamCase{"UdpIPv4Plain", false, false, false},
                                         StreamCase{"UdpIPv6Encrypted", false, true, true},
                                         StreamCase{"UdpIPv6Plain", false, true, false},
                                         StreamCase{"TcpIPv4Encrypted", true, false, true},
                                         StreamCase{"TcpIPv4Plain", true, false, false},
                                         StreamCase{"TcpIPv6Encrypted", true, true, true},
                                         StreamCase{"TcpIPv6Plain", true, true, false}),
                         [](const testing::TestParamInfo<StreamCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(SenderTool, LossReorderingAndDuplicatesAreRecoveredThroughResends)
{
    for (uint32_t seed : {11u, 12u}) {
        Host host;
        Receiver receiver(host);
        const size_t frames = 60000;
        // Paced at four times real time, so that resends can come back within the window.
        SenderRun run =
            send(receiver, false, {"--speed", "4", "--loss", "5", "--reorder", "4", "--duplicate", "5"},
                 frames, seed);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_GT(summary_count(run.output, "dropped"), 0) << run.output;
        EXPECT_GT(summary_count(run.output, "duplicated"), 0) << run.output;
        EXPECT_GE(summary_count(run.output, "resent"), summary_count(run.output, "dropped")) << run.output;
        expect_bit_exact(host, 1, frames);
    }
}

TEST_F(SenderTool, WithoutResendsLostPacketsAreSilenceOfFullFrames)
{
    Host host;
    Receiver receiver(host);
    const size_t frames = 60000;
    SenderRun run = send(receiver, false, {"--speed", "4", "--no-resend", "--loss", "5"}, frames, 5);
    ASSERT_EQ(run.status, 0) << run.output;
    const long dropped = summary_count(run.output, "dropped");
    ASSERT_GT(dropped, 0) << run.output;

    const Bytes pcm = host.pcm(1);
    const Bytes expected = sent();
    ASSERT_GE(pcm.size(), (frames + 351) / 352 * 1408);
    ASSERT_LE(pcm.size(), expected.size());
    long silent = 0;
    for (size_t at = 0; at + 1408 <= pcm.size(); at += 1408) {
        const auto frame = pcm.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::equal(frame, frame + 1408, expected.begin() + static_cast<std::ptrdiff_t>(at))) continue;
        EXPECT_TRUE(std::all_of(frame, frame + 1408, [](uint8_t b) { return b == 0; }))
            << "frame " << at / 1408;
        silent++;
    }
    EXPECT_EQ(silent, dropped);
    for (int length : host.frame_lengths(1))
        EXPECT_EQ(length, 1408);
}

TEST_F(SenderTool, PasswordDecidesWhetherTheSenderStreams)
{
    Host host;
    Receiver receiver(host, 4, "opensesame");
    SenderRun refused = send(receiver, false, {"--fast", "--password", "opensesame!"}, 4000);
    EXPECT_EQ(refused.status, 1) << refused.output;
    SenderRun anonymous = send(receiver, false, {"--fast"}, 4000);
    EXPECT_EQ(anonymous.status, 1) << anonymous.output;
    EXPECT_TRUE(host.events().empty());

    SenderRun accepted = send(receiver, true, {"--fast", "--password", "opensesame"}, 4000);
    ASSERT_EQ(accepted.status, 0) << accepted.output;
    expect_bit_exact(host, 1, 4000);
}

TEST_F(SenderTool, VolumeMetadataCoverArtAndFlushReachTheHostInOrder)
{
    Host host;
    Receiver receiver(host);
    const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0xff, 0xd9};
    write_file(dir.file("cover.jpg"), jpeg);
    SenderRun run = send(receiver, false,
                         {"--fast", "--volume", "-20", "--title", "Song Title", "--artist", "The Artist",
                          "--album", "The Album", "--cover", dir.file("cover.jpg")},
                         8000);
    ASSERT_EQ(run.status, 0) << run.output;

    // The sender's FLUSH comes right before its TEARDOWN: the flush reaches the host only when the
    // stream's thread passes between the two, and then just before the close.
    std::vector<Event> events = host.events();
    std::vector<Kind> kinds;
    for (const auto &e : events)
        kinds.push_back(e.kind);
    if (kinds.size() == 6 && kinds[4] == Kind::flush) kinds.erase(kinds.begin() + 4);
    ASSERT_EQ(kinds,
              (std::vector<Kind>{Kind::open, Kind::volume, Kind::metadata, Kind::coverart, Kind::close}));
    EXPECT_FLOAT_EQ(events[1].volume, -20.0f);
    const std::string metadata(events[2].data.begin(), events[2].data.end());
    for (const char *text : {"mlit", "minm", "Song Title", "asar", "The Artist", "asal", "The Album"})
        EXPECT_NE(metadata.find(text), std::string::npos) << text;
    EXPECT_EQ(events[3].data, jpeg);
    expect_bit_exact(host, 1, 8000);
}

#endif // RAOP_SEND

// An uncompressed stream (rtpmap L16/44100/2, with the fmtp of an ALAC stream beside it as senders
// write it in PCM mode, or without one) reaches the host bit for bit; a format the receiver does
// not play is refused at ANNOUNCE, whatever fmtp stands beside it.
TEST(Stream, L16StreamReachesTheHostBitForBitAndFormatsNotPlayedAreRefused)
{
    Host host;
    Receiver receiver(host);
    alac_stream::Stream stream(alac_stream::Options{.packets = 12, .seed = 9}); // encrypted
    const std::string key = test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16));
    const std::string iv = rtsp_peer::base64_unpadded(stream.aesiv(), 16);
    const std::string alac_fmtp = "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
    auto body = [&](const std::string &format_lines) {
        return "v=0\r\no=iTunes 3413821438 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\n"
               "t=0 0\r\nm=audio 0 RTP/AVP 96\r\n" +
               format_lines + "a=rsaaeskey:" + key + "\r\na=aesiv:" + iv + "\r\n";
    };

    const std::pair<const char *, const char *> refused[] = {
        {"96 AAC/44100/2", "Refusing stream format: 96 AAC/44100/2"},
        {"96 mpeg4-generic/44100/2", "Refusing stream format: 96 mpeg4-generic/44100/2"},
        {"96 L16/44100/1", "Refusing stream format: L16, 1 channels, 44100 Hz"},
        {"96 L16/44100", "Refusing stream format: L16, 1 channels, 44100 Hz"},
        {"96 L16/44101/2", "Refusing stream format: L16, 2 channels, 44101 Hz"},
        {"96 L16/44100/2/7", "Refusing stream whose format does not read: 96 L16/44100/2/7"},
    };
    for (const auto &[rtpmap, line] : refused) {
        SCOPED_TRACE(rtpmap);
        Log::clear();
        Client client(receiver.port());
        auto response = announce(client, body("a=rtpmap:" + std::string(rtpmap) + "\r\n" + alac_fmtp));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 415) << response->raw;
        EXPECT_TRUE(Log::logged(4, line));
        response = client.request("SETUP", url, {{"Transport", "RTP/AVP/UDP;unicast;mode=record"}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 455);
    }
    EXPECT_EQ(host.opened(), 0u);

    // One connection, two streams in turn: the second ANNOUNCE ends the first.
    Client client(receiver.port());
    const std::string with_fmtp[] = {alac_fmtp, ""};
    const size_t opened_before = host.opened();
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(with_fmtp[i]);
        const size_t n = opened_before + i + 1;
        ASSERT_EQ(announce(client, body("a=rtpmap:96 L16/44100/2\r\n" + with_fmtp[i]))->status, 200);
        rtp_sender::Sender sender(stream);
        UdpPorts ports = setup_udp(
            client, "RTP/AVP/UDP;unicast;mode=record;control_port=" + std::to_string(sender.control_port()) +
                        ";timing_port=" + std::to_string(sender.timing_port()));
        ASSERT_NE(ports.data, 0);
        sender.set_udp_ports(ports.data, ports.control, ports.timing);
        sender.send_sync(0);
        for (size_t p = 0; p < stream.size(); p++)
            sender.send_data(alac_stream::l16_rtp(stream, p));
        const Bytes want = stream.pcm_bytes(0, stream.size());
        ASSERT_TRUE(host.wait_pcm(n, want.size())) << host.pcm(n).size();
        EXPECT_TRUE(host.pcm(n) == want) << "not the PCM sent";
        EXPECT_EQ(host.stream(n).format, (std::vector<int>{16, 2, 44100}));
        for (int length : host.frame_lengths(n))
            EXPECT_EQ(length, static_cast<int>(stream.frame_bytes()));
    }
}

} // namespace
