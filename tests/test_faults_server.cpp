// SPDX-License-Identifier: MIT
// Attacks on the RTSP server over loopback, with the stranger on 127.0.0.2: idle and trickling
// connections that hold every slot, a full receiver that must say so, password guessing, floods of
// pipelined streams from connections that close at once, and a second sender. Each ends with a
// well-behaved sender on 127.0.0.1 whose audio reaches the host bit for bit.
#include "raop.h"
#include "raop_conn.h"

#include "digest.h"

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
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using log_lines::Log;
using recording_host::Host;
using rtsp_peer::Bytes;
using rtsp_peer::Client;
using support::eventually;
using support::test_key;

const std::string url = "rtsp://127.0.0.1/1414213562";
constexpr const char *stranger_address = "127.0.0.2";

const alac_stream::Stream &test_stream()
{
    static const alac_stream::Stream stream(alac_stream::Options{.packets = 16, .seed = 11});
    return stream;
}

std::string announce_body()
{
    const alac_stream::Stream &stream = test_stream();
    return rtsp_peer::announce_body(stream.fmtp(), "127.0.0.1",
                                    test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16)),
                                    rtsp_peer::base64_unpadded(stream.aesiv(), 16));
}

int status_of(const std::optional<rtsp_peer::Response> &response)
{
    return response ? response->status : -1;
}

Bytes pcm_of(size_t first, size_t last)
{
    return test_stream().pcm_bytes(first, last);
}

// The Authorization header a sender that knows `password` sends for `method`.
std::string authorization(const std::string &password, const std::string &nonce, const std::string &method,
                          const std::string &uri)
{
    char response[33] = {};
    digest_get_response("iTunes", "AppleTV", password.c_str(), nonce.c_str(), method.c_str(), uri.c_str(),
                        response);
    return "Digest username=\"iTunes\", realm=\"AppleTV\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + std::string(response, 32) + "\"";
}

std::string nonce_of(const rtsp_peer::Response &response)
{
    const std::string value = response.header("WWW-Authenticate").value_or("");
    const size_t at = value.find("nonce=\"");
    return at == std::string::npos ? "" : value.substr(at + 7, 32);
}

// A whole session from 127.0.0.1: challenge, ANNOUNCE, SETUP, RECORD, audio checked bit for bit,
// TEARDOWN. With a password, it answers the challenge first.
void expect_well_behaved_sender(const support::Receiver &receiver, const Host &host,
                                const std::string &password = "")
{
    Client client(receiver.port());
    auto options = client.request("OPTIONS", "*", {{"Apple-Challenge", "aGVsbG8gcmVjZWl2ZXIgb2YgbWluZQ"}});
    std::vector<std::pair<std::string, std::string>> credentials;
    if (!password.empty() && status_of(options) == 401) {
        credentials = {{"Authorization", authorization(password, nonce_of(*options), "OPTIONS", "*")}};
        options = client.request("OPTIONS", "*",
                                 {{"Apple-Challenge", "aGVsbG8gcmVjZWl2ZXIgb2YgbWluZQ"}, credentials[0]});
    }
    ASSERT_EQ(status_of(options), 200);
    EXPECT_FALSE(options->header("Apple-Response").value_or("").empty());

    rtp_sender::Sender sender(test_stream());
    const size_t number = host.opened() + 1;
    auto ports = rtsp_peer::start_udp_stream(client, url, sender.control_port(), sender.timing_port(),
                                             announce_body());
    ASSERT_NE(ports.data, 0);
    sender.set_udp_ports(ports.data, ports.control, ports.timing);
    sender.send_packets(0, 8);
    ASSERT_TRUE(host.wait_pcm(number, 8 * test_stream().frame_bytes()));
    EXPECT_EQ(host.stream(number).pcm, pcm_of(0, 8));
    ASSERT_EQ(status_of(client.request("TEARDOWN", url)), 200);
}

// A raw connection from another loopback address: the stranger.
class Stranger
{
  public:
    explicit Stranger(uint16_t port, const char *source = stranger_address)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0 ||
            connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            close(fd_);
            throw std::runtime_error("connect from " + std::string(source));
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A flood that the receiver stops reading gives up instead of blocking the test.
        timeval limit = {2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Stranger() { close(fd_); }
    Stranger(const Stranger &) = delete;
    Stranger &operator=(const Stranger &) = delete;

    // False once the receiver has closed the connection.
    bool send_text(const std::string &text)
    {
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The status codes of the whole answers that arrive within `timeout` (0 for a close), until
    // `wanted` of them came.
    std::vector<int> statuses(std::chrono::milliseconds timeout, size_t wanted = SIZE_MAX)
    {
        std::vector<int> found;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t end; (end = pending_.find("\r\n\r\n")) != std::string::npos;) {
                found.push_back(std::atoi(pending_.c_str() + 9));
                pending_.erase(0, end + 4);
            }
            if (found.size() >= wanted) return found;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return found;
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                found.push_back(0);
                return found;
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // True once the receiver closes the connection (within the timeout).
    bool closed(std::chrono::milliseconds timeout = 5s)
    {
        std::vector<int> got = statuses(timeout);
        return !got.empty() && got.back() == 0;
    }

  private:
    int fd_ = -1;
    std::string pending_;
};

std::string options_request(int cseq, const std::string &extra = "")
{
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

bool stranger_address_usable()
{
    try {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, stranger_address, &from.sin_addr);
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0;
        close(fd);
        return ok;
    } catch (...) {
        return false;
    }
}

class ServerAttack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!stranger_address_usable()) GTEST_SKIP() << "127.0.0.2 can't be bound here";
        Log::clear();
    }
};

// ---------------------------------------------------------------------------------------------
// Slots

TEST_F(ServerAttack, IdleConnectionsHoldingEverySlotGiveWayToASender)
{
    Host host;
    support::Receiver receiver(host, 8, nullptr, 6);
    std::vector<std::unique_ptr<Stranger>> idle;
    for (int i = 0; i < 8; i++) {
        idle.push_back(std::make_unique<Stranger>(receiver.port()));
        ASSERT_TRUE(idle.back()->send_text(options_request(1)));
        ASSERT_EQ(idle.back()->statuses(5s, 1), std::vector<int>{200});
    }
    expect_well_behaved_sender(receiver, host);
    // The one idle longest went first, and only as many as the sender needed.
    EXPECT_TRUE(idle.front()->closed());
    EXPECT_EQ(Log::count("gives way to a new client"), 1);
}

TEST_F(ServerAttack, TricklingAndIdleConnectionsAreClosedWhileKeepAlivesKeepTheirSessions)
{
    Host host;
    support::Receiver receiver(host, 10, nullptr, 6);
    receiver.stop();
    raop_set_idle_timeout(receiver.get(), 1000);
    ASSERT_EQ(receiver.start(), 1);

    // A sender whose stream is paused (FLUSH) and who only sends keep-alives from then on.
    Client paused(receiver.port());
    rtp_sender::Sender sender(test_stream());
    auto ports = rtsp_peer::start_udp_stream(paused, url, sender.control_port(), sender.timing_port(),
                                             announce_body());
    ASSERT_NE(ports.data, 0);
    ASSERT_EQ(status_of(paused.request("FLUSH", url, {{"RTP-Info", "seq=0;rtptime=0"}})), 200);
    // A sender without a stream that asks something now and then.
    Client asking(receiver.port());
    ASSERT_EQ(status_of(asking.request("OPTIONS", "*")), 200);

    // Strangers: two send nothing, five send one byte of a request at a time and never end it.
    std::vector<std::unique_ptr<Stranger>> strangers;
    for (int i = 0; i < 7; i++)
        strangers.push_back(std::make_unique<Stranger>(receiver.port()));
    for (size_t i = 2; i < strangers.size(); i++)
        ASSERT_TRUE(strangers[i]->send_text("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Pad: "));
    int rounds = 0;
    while (Log::count("Closing idle connection") < 7) {
        for (size_t i = 2; i < strangers.size(); i++)
            strangers[i]->send_text("a");
        ASSERT_EQ(status_of(asking.request("OPTIONS", "*")), 200) << "round " << rounds;
        ASSERT_EQ(status_of(paused.request("SET_PARAMETER", url, {{"Content-Type", "text/parameters"}},
                                           "volume: -20.0\r\n")),
                  200)
            << "round " << rounds;
        std::this_thread::sleep_for(20ms);
        ASSERT_LT(++rounds, 2000) << "idle connections were never closed";
    }
    for (auto &stranger : strangers)
        EXPECT_TRUE(stranger->closed());
    EXPECT_EQ(Log::count("Closing idle connection"), 7);
    EXPECT_EQ(host.closed(), 0u) << "the paused stream lost its session";
    ASSERT_EQ(status_of(paused.request("TEARDOWN", url)), 200);
    expect_well_behaved_sender(receiver, host);
}

TEST_F(ServerAttack, FullReceiverAnswersTheNewcomerBusyAndLogsItsAddress)
{
    Host host;
    support::Receiver receiver(host, 2, nullptr, 6);
    // Both slots hold streams.
    std::vector<std::unique_ptr<Client>> streaming;
    for (int i = 0; i < 2; i++) {
        streaming.push_back(std::make_unique<Client>(receiver.port()));
        ASSERT_EQ(status_of(streaming.back()->request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}},
                                                      announce_body())),
                  200);
    }
    Stranger stranger(receiver.port());
    ASSERT_TRUE(stranger.send_text(options_request(5)));
    EXPECT_EQ(stranger.statuses(5s, 2), (std::vector<int>{453, 0}));
    EXPECT_EQ(Log::count("4 Refusing connection from 127.0.0.2: every slot is taken"), 1);

    // The streams are untouched; once one ends, its connection may give way.
    for (auto &client : streaming)
        EXPECT_EQ(status_of(client->request("OPTIONS", "*")), 200);
    ASSERT_EQ(status_of(streaming[0]->request("TEARDOWN", url)), 200);
    expect_well_behaved_sender(receiver, host);
}

// ---------------------------------------------------------------------------------------------
// Passwords

TEST_F(ServerAttack, PasswordGuessesAreLoggedAndSlowedForTheGuesserOnly)
{
    const std::string password = "7351";
    Host host;
    support::Receiver receiver(host, 8, password.c_str(), 6);
    Stranger guesser(receiver.port());
    ASSERT_TRUE(guesser.send_text(options_request(1)));
    auto challenge = guesser.statuses(5s, 1);
    ASSERT_EQ(challenge, std::vector<int>{401});

    // Twenty wrong answers at once, pipelined (the nonce does not matter for a wrong one).
    constexpr int guesses = 20;
    std::string burst;
    for (int i = 0; i < guesses; i++) {
        const std::string wrong = std::to_string(1000 + i);
        burst +=
            options_request(2 + i, "Authorization: " + authorization(wrong, "0", "OPTIONS", "*") + "\r\n");
    }
    ASSERT_TRUE(guesser.send_text(burst));
    ASSERT_TRUE(eventually([] { return Log::count("Authentication failed for 127.0.0.2") >= 4; }));

    // Meanwhile the sender who knows the password is served at once, audio and all.
    expect_well_behaved_sender(receiver, host, password);
    const std::vector<int> answered = guesser.statuses(10ms);
    EXPECT_LT(answered.size(), static_cast<size_t>(guesses)) << "the guesses were answered at full speed";
    for (int status : answered)
        EXPECT_EQ(status, 401);
    EXPECT_EQ(Log::count("Authentication failed for 127.0.0.1"), 0);
    EXPECT_GE(Log::count("4 Authentication failed for 127.0.0.2"), static_cast<int>(answered.size()));
}

TEST_F(ServerAttack, AnAuthenticatedAddressOpensItsNextConnectionWithoutAChallengeAndNoOtherDoes)
{
    const std::string password = "correct horse";
    Host host;
    support::Receiver receiver(host, 8, password.c_str(), 6);
    {
        Client first(receiver.port());
        auto challenge = first.request("OPTIONS", "*");
        ASSERT_EQ(status_of(challenge), 401);
        ASSERT_EQ(status_of(first.request(
                      "OPTIONS", "*",
                      {{"Authorization", authorization(password, nonce_of(*challenge), "OPTIONS", "*")}})),
                  200);
    }
    // Streams on a second connection, as some senders do.
    expect_well_behaved_sender(receiver, host);

    Stranger stranger(receiver.port());
    ASSERT_TRUE(stranger.send_text(options_request(1)));
    EXPECT_EQ(stranger.statuses(5s, 1), std::vector<int>{401});
}

// A guesser with many source addresses (each of 127.1.x.y guesses once) fills no memory: the
// receiver counts wrong passwords for a bounded number of addresses, and the address that guessed
// most (127.0.0.2) is still slowed down after all the others.
TEST_F(ServerAttack, GuessesFromManyAddressesAreCountedForABoundedNumberAndTheGuesserStaysSlowed)
{
    const std::string password = "7351";
    Host host;
    support::Receiver receiver(host, 16, password.c_str(), 6);
    const std::string wrong =
        options_request(1, "Authorization: " + authorization("1000", "0", "OPTIONS", "*") + "\r\n");
    {
        // Eight wrong answers from 127.0.0.2, each on a connection of its own (the later ones are
        // held back, so not pipelined).
        std::vector<std::unique_ptr<Stranger>> guessing;
        for (int i = 0; i < 8; i++) {
            guessing.push_back(std::make_unique<Stranger>(receiver.port()));
            ASSERT_TRUE(guessing.back()->send_text(wrong));
        }
        ASSERT_TRUE(eventually([] { return Log::count("Authentication failed for 127.0.0.2") >= 8; }));
    }
    constexpr int addresses = RAOP_GUESS_ADDRESSES + RAOP_GUESS_ADDRESSES / 4;
    for (int i = 0; i < addresses; i++) {
        const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        Stranger guesser(receiver.port(), source.c_str());
        ASSERT_TRUE(guesser.send_text(wrong));
        ASSERT_EQ(guesser.statuses(5s, 1), std::vector<int>{401}) << "a first guess from " << source;
    }

    // 127.0.0.2's next guess waits for its answer while the sender who knows the password is
    // served, audio and all.
    Stranger guesser(receiver.port());
    ASSERT_TRUE(guesser.send_text(wrong));
    expect_well_behaved_sender(receiver, host, password);
    EXPECT_TRUE(guesser.statuses(10ms).empty()) << "answered at once: the guesser's count was forgotten";

    receiver.stop();
    EXPECT_LE(raop_guess_addresses(receiver.get()), static_cast<size_t>(RAOP_GUESS_ADDRESSES));
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST_F(ServerAttack, PipelinedStreamsFromConnectionsThatCloseAtOnceEndWithThem)
{
    Host host;
    support::Receiver receiver(host, 8, nullptr, 6);
    // Each stranger pipelines ANNOUNCE, SETUP over TCP and RECORD many times, then leaves.
    constexpr int strangers = 7;
    constexpr int rounds = 60;
    const std::string body = announce_body();
    std::string round =
        "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n" +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "SETUP " + url +
        " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n" +
        "RECORD " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    std::string flood;
    for (int i = 0; i < rounds; i++)
        flood += round;
    {
        std::vector<std::unique_ptr<Stranger>> attackers;
        for (int i = 0; i < strangers; i++) {
            attackers.push_back(std::make_unique<Stranger>(receiver.port()));
            attackers.back()->send_text(flood);
        }
    } // all close at once
    // What the strangers left behind goes with their connections, each within its bounded wait.
    ASSERT_TRUE(eventually([] { return Log::count("Connection from 127.0.0.2 ended") == strangers; }));
    EXPECT_TRUE(eventually([&] { return host.closed() == host.opened(); }));
    expect_well_behaved_sender(receiver, host);
    const size_t after_sender = host.opened();
    // Each stranger's connection opened at most its budget of streams in a row.
    EXPECT_LE(after_sender, static_cast<size_t>(strangers * 8 + 1));
    expect_well_behaved_sender(receiver, host);
    EXPECT_EQ(host.opened(), after_sender + 1) << "streams of connections already gone kept starting";
}

TEST_F(ServerAttack, OneConnectionOpensOnlySoManyStreamsInARow)
{
    Host host;
    support::Receiver receiver(host, 4, nullptr, 6);
    Client client(receiver.port());
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 12; i++) {
        const int status = status_of(
            client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, announce_body()));
        accepted += status == 200;
        refused += status == 453;
    }
    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(Log::count("opened too many in a row"), 4);
    expect_well_behaved_sender(receiver, host);
}

struct format_case {
    const char *name;
    const char *fmtp;
    int status;
};

class StreamFormat : public ::testing::TestWithParam<format_case>
{
};

TEST_P(StreamFormat, OnlyPlayableFormatsAreTaken)
{
    const format_case &c = GetParam();
    Host host;
    support::Receiver receiver(host, 4, nullptr, 6);
    Client client(receiver.port());
    const std::string body = rtsp_peer::announce_body(c.fmtp, "127.0.0.1");
    EXPECT_EQ(status_of(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, body)),
              c.status);
    if (c.status != 200) {
        EXPECT_EQ(Log::count("Refusing stream"), 1);
        EXPECT_EQ(status_of(client.request("SETUP", url, {{"Transport", "RTP/AVP/UDP;unicast;mode=record"}})),
                  455);
        EXPECT_EQ(host.opened(), 0u);
    }
    expect_well_behaved_sender(receiver, host);
}

INSTANTIATE_TEST_SUITE_P(
    Fmtp, StreamFormat,
    ::testing::Values(format_case{"Stereo44100", "96 352 0 16 40 10 14 2 255 0 0 44100", 200},
                      format_case{"Stereo48000", "96 352 0 16 40 10 14 2 255 0 0 48000", 200},
                      format_case{"BitDepth272", "96 352 0 272 40 10 14 2 255 0 0 44100", 415},
                      format_case{"Channels258", "96 352 0 16 40 10 14 258 255 0 0 44100", 415},
                      format_case{"Mono", "96 352 0 16 40 10 14 1 255 0 0 44100", 415},
                      format_case{"BitDepth24", "96 352 0 24 40 10 14 2 255 0 0 44100", 415},
                      format_case{"RateZero", "96 352 0 16 40 10 14 2 255 0 0 0", 415},
                      format_case{"RateMax", "96 352 0 16 40 10 14 2 255 0 0 4294967295", 415},
                      format_case{"RateOdd", "96 352 0 16 40 10 14 2 255 0 0 44101", 415},
                      format_case{"Unreadable", "96 352 0 16 40", 415}),
    [](const ::testing::TestParamInfo<format_case> &param_info) {
        return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// A second sender

struct decision_record {
    int decision = RAOP_SECOND_SENDER_ACCEPT;
    std::vector<std::pair<std::string, std::string>> asked; // sender, playing
};

int decide(void *host, const char *sender, const char *playing)
{
    auto *record = static_cast<decision_record *>(host);
    record->asked.emplace_back(sender, playing);
    return record->decision;
}

class SecondSender : public ServerAttack
{
  protected:
    // With the host's `decision` (none: no callback), the first sender plays packets 0 to 4.
    void play_first(std::optional<int> decision)
    {
        if (decision) {
            record.decision = *decision;
            raop_set_second_sender_callback(receiver.get(), decide, &record);
        }
        first = std::make_unique<Client>(receiver.port());
        sender = std::make_unique<rtp_sender::Sender>(test_stream());
        auto ports = rtsp_peer::start_udp_stream(*first, url, sender->control_port(), sender->timing_port(),
                                                 announce_body());
        ASSERT_NE(ports.data, 0);
        sender->set_udp_ports(ports.data, ports.control, ports.timing);
        sender->send_packets(0, 4);
        ASSERT_TRUE(host.wait_pcm(1, 4 * test_stream().frame_bytes()));
    }
    // The second sender, from the stranger's address, announces a stream: its answers.
    std::vector<int> announce_second()
    {
        second = std::make_unique<Stranger>(receiver.port());
        const std::string body = announce_body();
        second->send_text("ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return second->statuses(5s, 1);
    }
    // The first stream goes on to packet 8, bit for bit.
    void expect_first_goes_on()
    {
        sender->send_packets(4, 8);
        ASSERT_TRUE(host.wait_pcm(1, 8 * test_stream().frame_bytes()));
        EXPECT_EQ(host.stream(1).pcm, pcm_of(0, 8));
        EXPECT_EQ(host.closed(), 0u);
    }
    Host host;
    support::Receiver receiver{host, 4, nullptr, 6};
    decision_record record;
    std::unique_ptr<Client> first;
    std::unique_ptr<rtp_sender::Sender> sender;
    std::unique_ptr<Stranger> second;
};

TEST_F(SecondSender, RefusedWhileAnotherPlaysAndThePlayingStreamGoesOn)
{
    play_first(RAOP_SECOND_SENDER_REFUSE);
    if (HasFatalFailure()) return;
    EXPECT_EQ(announce_second(), std::vector<int>{453});
    ASSERT_EQ(record.asked.size(), 1u);
    EXPECT_EQ(record.asked[0], (std::pair<std::string, std::string>{"127.0.0.2", "127.0.0.1"}));
    EXPECT_EQ(Log::count("4 Refusing a stream from 127.0.0.2 while 127.0.0.1 plays"), 1);
    expect_first_goes_on();
    ASSERT_EQ(status_of(first->request("TEARDOWN", url)), 200);
    // With nothing playing, the host is not asked.
    expect_well_behaved_sender(receiver, host);
    EXPECT_EQ(record.asked.size(), 1u);
}

TEST_F(SecondSender, TakingOverEndsThePlayingStreamAndClosesItsConnection)
{
    play_first(RAOP_SECOND_SENDER_TAKE_OVER);
    if (HasFatalFailure()) return;
    EXPECT_EQ(announce_second(), std::vector<int>{200});
    ASSERT_TRUE(host.wait_closed(1));
    EXPECT_EQ(host.stream(1).pcm, pcm_of(0, 4));
    EXPECT_TRUE(first->closed_by_peer()) << "the connection that lost its stream stayed open";
    EXPECT_EQ(record.asked.size(), 1u);
    second.reset();
    expect_well_behaved_sender(receiver, host);
}

TEST_F(SecondSender, WithoutTheCallbackBothStreamsPlayAsBefore)
{
    play_first(std::nullopt);
    if (HasFatalFailure()) return;
    EXPECT_EQ(announce_second(), std::vector<int>{200});
    expect_first_goes_on();
    EXPECT_TRUE(record.asked.empty());
}

} // namespace
