// SPDX-License-Identifier: MIT
// Attacks on the RTSP server over loopback, with the stranger on 127.0.0.2 (or a pool of 127.x
// addresses): idle and trickling connections that hold every slot, a full receiver that must say
// so, password guessing from one address or many, floods of pipelined streams from connections that
// close at once, streams from fresh connections that would each start with a fresh budget, streams
// that never play yet keep a second sender out, and a second sender. Each ends with a well-behaved
// sender on 127.0.0.1 whose audio reaches the host bit for bit.
#include "raop.h"
#include "raop_conn.h"

#include "address_book.h"
#include "digest.h"

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/loopback.h"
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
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
        fd_ = support::connect_from(source, port);
        if (fd_ < 0) throw std::runtime_error("connect from " + std::string(source));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A flood that the receiver stops reading gives up instead of blocking the test.
        timeval limit = {2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Stranger() { close(fd_); }
    Stranger(const Stranger &) = delete;
    Stranger &operator=(const Stranger &) = delete;

    int fd() const { return fd_; }

    // False once the receiver has closed the connection.
    bool send_text(const std::string &text)
    {
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The whole answers (status line and headers) that arrive within `timeout` ("" for a close),
    // until `wanted` of them came. With no time left, takes what is there already.
    std::vector<std::string> answers(std::chrono::milliseconds timeout, size_t wanted = SIZE_MAX)
    {
        std::vector<std::string> found;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t end; (end = pending_.find("\r\n\r\n")) != std::string::npos;) {
                found.push_back(pending_.substr(0, end + 4));
                pending_.erase(0, end + 4);
            }
            if (found.size() >= wanted) return found;
            const auto left = std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count());
            pollfd entry = {fd_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left)) <= 0) return found;
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                found.emplace_back();
                return found;
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // The status codes of the whole answers that arrive within `timeout` (0 for a close), until
    // `wanted` of them came.
    std::vector<int> statuses(std::chrono::milliseconds timeout, size_t wanted = SIZE_MAX)
    {
        std::vector<int> found;
        for (const std::string &answer : answers(timeout, wanted))
            found.push_back(answer.empty() ? 0 : std::atoi(answer.c_str() + 9));
        return found;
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

int status_of(const std::string &answer)
{
    return answer.size() > 9 ? std::atoi(answer.c_str() + 9) : 0;
}

// The value of header `name` in a raw answer; "" when it has none.
std::string header_of(const std::string &answer, const std::string &name)
{
    const size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

std::string options_request(int cseq, const std::string &extra = "")
{
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// A wrong answer to the challenge (the nonce does not matter for a wrong one).
std::string wrong_guess(int cseq, int guess)
{
    return options_request(
        cseq, "Authorization: " + authorization(std::to_string(guess), "0", "OPTIONS", "*") + "\r\n");
}

std::string announce_request(int cseq, const std::string &body = announce_body())
{
    return "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// SETUP over UDP naming `port` as the sender's control and timing port, then RECORD.
std::string setup_and_record(int cseq, uint16_t port)
{
    return "SETUP " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nTransport: RTP/AVP/UDP;unicast;mode=record;control_port=" + std::to_string(port) +
           ";timing_port=" + std::to_string(port) + "\r\n\r\n" + "RECORD " + url +
           " RTSP/1.0\r\nCSeq: " + std::to_string(cseq + 1) + "\r\nRTP-Info: seq=0;rtptime=0\r\n\r\n";
}

// A UDP socket on the stranger's address: the ports its SETUP names, and where its audio comes from.
class StrangerUdp
{
  public:
    explicit StrangerUdp(const char *source = stranger_address)
    {
        fd_ = support::socket_from(SOCK_DGRAM, source);
        sockaddr_in from = {};
        socklen_t length = sizeof from;
        if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&from), &length) < 0) {
            if (fd_ >= 0) close(fd_);
            throw std::runtime_error("bind to " + std::string(source));
        }
        port_ = ntohs(from.sin_port);
    }
    ~StrangerUdp() { close(fd_); }
    StrangerUdp(const StrangerUdp &) = delete;
    StrangerUdp &operator=(const StrangerUdp &) = delete;

    uint16_t port() const { return port_; }
    void send_to(uint16_t port, const Bytes &datagram)
    {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// How many guesses beyond its free ones one address may have read within `time`: one after each
// wait, the waits doubling from the first up to the longest.
int guess_turns_within(std::chrono::steady_clock::duration time)
{
    int turns = 0;
    std::chrono::milliseconds wait = address_entry::guess_delay_first;
    for (auto at = wait; at <= time; at += wait) {
        turns++;
        wait = std::min(wait * 2, address_entry::guess_delay_max);
    }
    return turns;
}

bool stranger_address_usable()
{
    const int fd = support::socket_from(SOCK_STREAM, stranger_address);
    if (fd < 0) return false;
    close(fd);
    return true;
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

// Eight connections from one address, each with forty wrong guesses pipelined, hold every slot:
// their guesses wait for the address's turn, so the connections give way to a sender who knows the
// password, each time it comes; and one of them that closes while its guess waits is noticed then.
TEST_F(ServerAttack, GuessersHoldingEverySlotGiveWayToTheSenderWhoKnowsThePassword)
{
    const std::string password = "7351";
    Host host;
    support::Receiver receiver(host, 8, password.c_str(), 6);
    std::string guesses;
    for (int i = 0; i < 40; i++)
        guesses += wrong_guess(1 + i, 1000 + i);
    std::vector<std::unique_ptr<Stranger>> guessers;
    auto add_guesser = [&] {
        guessers.push_back(std::make_unique<Stranger>(receiver.port()));
        return guessers.back()->send_text(guesses);
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(add_guesser());
    ASSERT_TRUE(eventually(
        [] { return Log::count("Authentication failed for 127.0.0.2") >= address_entry::guesses_free; }));

    // Once the address waits longer for its turn than the test waits for the close to be seen.
    std::this_thread::sleep_for(2s);
    const int ended = Log::count("Connection from 127.0.0.2 ended");
    guessers.back().reset();
    EXPECT_TRUE(eventually([&] { return Log::count("Connection from 127.0.0.2 ended") > ended; }, 1s))
        << "a connection whose guess waits was not seen to close";
    ASSERT_TRUE(add_guesser());

    for (int round = 0; round < 3; round++) {
        expect_well_behaved_sender(receiver, host, password);
        if (HasFatalFailure()) return;
        // The slot the sender leaves goes to another guesser.
        ASSERT_TRUE(add_guesser());
        std::this_thread::sleep_for(300ms);
    }
    // The guesses were answered no faster than the address's turns came.
    size_t answered = 0;
    for (auto &guesser : guessers)
        for (int status : guesser ? guesser->statuses(0ms) : std::vector<int>{}) {
            EXPECT_TRUE(status == 401 || status == 0) << status;
            answered += status == 401;
        }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(answered, static_cast<size_t>(address_entry::guesses_free + guess_turns_within(took) + 1));
    EXPECT_EQ(Log::count("Authentication failed for 127.0.0.1"), 0);
}

// A pool of 1500 addresses (127.3.x.y) takes turns, three wrong guesses pipelined on a connection
// of each, 10 000 guesses in all: the receiver answers no more of them than its bounded table of
// addresses allows (each address in it its free guesses and its turns; those beyond the table share
// one entry), fills no more memory than the table, and says so in a summary line. The sender who
// authenticated before the attack is still known during it, and the stranger (127.0.0.2) who
// guessed before it still waits its turn after it.
TEST_F(ServerAttack, APoolOfAddressesGuessesNoMoreThanTheTableOfAddressesAllows)
{
    const std::string password = "7351";
    Host host;
    support::Receiver receiver(host, 16, password.c_str(), 6);
    expect_well_behaved_sender(receiver, host, password);
    if (HasFatalFailure()) return;
    {
        // The stranger's free guesses and one turn.
        Stranger stranger(receiver.port());
        ASSERT_TRUE(stranger.send_text(wrong_guess(1, 1000) + wrong_guess(2, 1001) + wrong_guess(3, 1002) +
                                       wrong_guess(4, 1003)));
        ASSERT_EQ(stranger.statuses(5s, 4), std::vector<int>(4, 401));
    }

    constexpr int addresses = 1500;
    constexpr int connections = 3334;
    constexpr size_t in_flight = 8;
    constexpr auto patience = 25ms; // for a connection's answers
    const std::string guesses = wrong_guess(1, 1000) + wrong_guess(2, 1001) + wrong_guess(3, 1002);
    struct attempt {
        std::unique_ptr<Stranger> stranger;
        int index;
        std::chrono::steady_clock::time_point since;
        int answers = 0;
    };
    std::deque<attempt> open;
    size_t answered = 0, answered_first_turn = 0;
    bool sender_checked = false;
    const auto start = std::chrono::steady_clock::now();
    for (int next = 0;
         (next < connections && std::chrono::steady_clock::now() < start + 8s) || !open.empty();) {
        // The attack is bounded in time as well.
        while (open.size() < in_flight && next < connections &&
               std::chrono::steady_clock::now() < start + 8s) {
            if (!sender_checked &&
                (next == connections / 2 || std::chrono::steady_clock::now() > start + 4s)) {
                sender_checked = true;
                // Halfway: the sender's address is still known, so it needs no challenge.
                Client client(receiver.port());
                EXPECT_EQ(status_of(client.request("OPTIONS", "*")), 200)
                    << "the guessers pushed the sender's address out";
                expect_well_behaved_sender(receiver, host, password);
            }
            const int i = next % addresses;
            const std::string source = "127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            open.push_back({std::make_unique<Stranger>(receiver.port(), source.c_str()), next++,
                            std::chrono::steady_clock::now()});
            open.back().stranger->send_text(guesses);
        }
        std::vector<pollfd> set;
        for (const attempt &a : open)
            set.push_back({a.stranger->fd(), POLLIN, 0});
        poll(set.data(), set.size(), 2);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = open.begin(); it != open.end();) {
            bool ended = false;
            for (int status : it->stranger->statuses(0ms)) {
                ended |= status == 0;
                if (status != 401) continue;
                it->answers++;
                answered++;
                answered_first_turn += it->index < addresses;
            }
            if (ended || it->answers == 3 || now - it->since >= patience)
                it = open.erase(it);
            else
                ++it;
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(sender_checked);
    // The stranger's count outlived the attack: its turn has come again, and then it waits.
    Stranger stranger(receiver.port());
    ASSERT_TRUE(stranger.send_text(wrong_guess(5, 1004) + wrong_guess(6, 1005)));
    EXPECT_EQ(stranger.statuses(300ms), std::vector<int>{401}) << "the stranger's guesses were forgotten";
    const size_t turns = static_cast<size_t>(guess_turns_within(took));
    const size_t free = address_entry::guesses_free;
    std::printf("%zu wrong guesses answered in %.1f s (%zu in the first turn of each address)\n", answered,
                std::chrono::duration<double>(took).count(), answered_first_turn);
    // The first turn of each address: the table's addresses their free guesses, and the shared
    // entry its free guesses and turns.
    EXPECT_LE(answered_first_turn, RAOP_GUESS_ADDRESSES * free + free + turns);
    EXPECT_LE(answered, (RAOP_GUESS_ADDRESSES + 1) * (free + turns));
    EXPECT_GE(answered, free) << "no guess was answered at all";
    EXPECT_TRUE(eventually(
        [] {
            for (const std::string &line : Log::messages_starting("Authentication failed"))
                if (line.find("times from") != std::string::npos && Log::logged_prefix(4, line)) return true;
            return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(start + 12s -
                                                              std::chrono::steady_clock::now())))
        << "no summary of the failures was logged";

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
    const auto start = std::chrono::steady_clock::now();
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
    // The strangers' connections opened at most their address's budget of streams in a row between
    // them, and what came back meanwhile.
    const auto refills =
        static_cast<size_t>((std::chrono::steady_clock::now() - start) / address_entry::stream_refill);
    EXPECT_LE(after_sender, address_entry::stream_burst + refills + 1);
    expect_well_behaved_sender(receiver, host);
    EXPECT_EQ(host.opened(), after_sender + 1) << "streams of connections already gone kept starting";
}

TEST_F(ServerAttack, OneConnectionOpensOnlySoManyStreamsInARow)
{
    Host host;
    support::Receiver receiver(host, 4, nullptr, 6);
    // From the stranger's address: the budget is the address's, and the sender's is its own.
    Stranger stranger(receiver.port());
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 12; i++) {
        ASSERT_TRUE(stranger.send_text(announce_request(1 + i)));
        const std::vector<int> status = stranger.statuses(5s, 1);
        ASSERT_EQ(status.size(), 1u);
        accepted += status[0] == 200;
        refused += status[0] == 453;
    }
    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(Log::count("opened too many in a row"), 4);
    expect_well_behaved_sender(receiver, host);
}

// One address opens stream after stream, each on a fresh connection that closes once the stream's
// audio has reached the host, or soon after it was sent: the stream starts and the burst ahead of
// real time are the address's, whatever its connections, so at most its budget of streams start,
// and the host gets from them all one burst besides real time, not a burst each.
// The sender on 127.0.0.1 has budgets of its own.
TEST_F(ServerAttack, StreamsOnFreshConnectionsShareTheAddressBudgets)
{
    static const alac_stream::Stream burst(alac_stream::Options{.packets = 300, .seed = 12});
    Host host;
    support::Receiver receiver(host, 8, nullptr, 6);
    auto pcm_bytes = [&] {
        size_t bytes = 0;
        for (const recording_host::Stream &stream : host.record().streams)
            bytes += stream.pcm.size();
        return bytes;
    };
    constexpr int attempts = 12;
    StrangerUdp udp;
    int started = 0, refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < attempts; i++) {
        Stranger stranger(receiver.port());
        ASSERT_TRUE(
            stranger.send_text(announce_request(1, announce_body(burst)) + setup_and_record(2, udp.port())));
        const std::vector<std::string> answers = stranger.answers(5s, 3);
        ASSERT_EQ(answers.size(), 3u);
        refused += status_of(answers[0]) == 453;
        if (status_of(answers[0]) != 200) continue;
        started++;
        ASSERT_EQ(status_of(answers[1]), 200);
        ASSERT_EQ(status_of(answers[2]), 200);
        const auto ports = rtsp_peer::parse_udp_transport(header_of(answers[1], "Transport"));
        ASSERT_TRUE(ports) << answers[1];
        // As fast as the receiver's socket takes them.
        for (size_t p = 0; p < burst.size(); p++) {
            udp.send_to(ports->data, burst[p].rtp);
            if (p % 32 == 31) std::this_thread::sleep_for(2ms);
        }
        // The connection closes once the host has the whole stream, or after a moment.
        const size_t before = pcm_bytes();
        host.wait(
            [&](const recording_host::Record &record) {
                size_t bytes = 0;
                for (const recording_host::Stream &stream : record.streams)
                    bytes += stream.pcm.size();
                return bytes >= before + burst.size() * burst.frame_bytes();
            },
            150ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const size_t pcm = pcm_bytes();
    const int refills = static_cast<int>(took / address_entry::stream_refill);
    EXPECT_LE(started, address_entry::stream_burst + refills);
    EXPECT_EQ(refused, attempts - started);
    EXPECT_EQ(Log::count("Refusing stream: 127.0.0.2 opened too many in a row"), refused);
    // One burst between them, and real time.
    const double seconds = std::chrono::duration<double>(took).count();
    const double rate = 44100.0 * 4; // bytes of 16-bit stereo a second
    std::printf("%d of %d streams started, %.2f s of audio reached the host in %.2f s\n", started, attempts,
                static_cast<double>(pcm) / rate, seconds);
    EXPECT_LE(static_cast<double>(pcm), (pace_pool::burst_s + seconds * 1.02 + 0.25) * rate)
        << "the streams of one address ran ahead of real time by a burst each";
    EXPECT_GE(pcm, burst.frame_bytes()) << "no audio came at all";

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

// A session that never plays: a bare ANNOUNCE, or ANNOUNCE, SETUP and RECORD without audio.
struct unplayed_case {
    const char *name;
    bool setup;
    std::chrono::milliseconds grace; // it counts as playing this long after its last step
};

void PrintTo(const unplayed_case &c, std::ostream *os)
{
    *os << c.name;
}

class UnplayedStream : public ServerAttack, public ::testing::WithParamInterface<unplayed_case>
{
};

// A stranger's session that sent no audio counts as playing only for its grace: until then a
// second sender is refused (the host decides so), after it the sender is let in without the host
// being asked, though the stranger keeps its connection busy with keep-alives; and with a short
// idle time, a stranger that stays silent loses its connection once its grace is over.
TEST_P(UnplayedStream, KeepsASecondSenderOutOnlyForItsGrace)
{
    const unplayed_case &c = GetParam();
    Host host, idle_host;
    support::Receiver receiver(host, 4, nullptr, 6);
    support::Receiver idle(idle_host, 4, nullptr, 6);
    idle.stop();
    raop_set_idle_timeout(idle.get(), 1000);
    ASSERT_EQ(idle.start(), 1);
    decision_record record;
    record.decision = RAOP_SECOND_SENDER_REFUSE;
    raop_set_second_sender_callback(receiver.get(), decide, &record);
    raop_set_second_sender_callback(idle.get(), decide, &record);

    StrangerUdp udp;
    Stranger busy(receiver.port());
    Stranger quiet(idle.port());
    const std::string steps = announce_request(1) + (c.setup ? setup_and_record(2, udp.port()) : "");
    const std::vector<int> accepted(c.setup ? 3 : 1, 200);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(busy.send_text(steps));
    ASSERT_TRUE(quiet.send_text(steps));
    ASSERT_EQ(busy.statuses(5s, accepted.size()), accepted);
    ASSERT_EQ(quiet.statuses(5s, accepted.size()), accepted);
    {
        Client early(receiver.port());
        EXPECT_EQ(
            status_of(early.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, announce_body())),
            453);
        ASSERT_EQ(record.asked.size(), 1u);
        EXPECT_EQ(record.asked[0], (std::pair<std::string, std::string>{"127.0.0.1", "127.0.0.2"}));
    }

    // Keep-alives on one connection, silence on the other, until the grace is over.
    int cseq = 10;
    bool quiet_closed = false;
    auto keep_alive_until = [&](std::chrono::steady_clock::time_point until) {
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_TRUE(busy.send_text(options_request(cseq++)));
            EXPECT_EQ(busy.statuses(2s, 1), std::vector<int>{200});
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::steady_clock::duration>(
                    400ms, until - std::chrono::steady_clock::now()));
            if (quiet_closed) {
                std::this_thread::sleep_for(wait);
                continue;
            }
            for (int status : quiet.statuses(wait)) {
                EXPECT_EQ(status, 0) << "the silent stranger was answered";
                quiet_closed |= status == 0;
            }
        }
    };
    keep_alive_until(start + c.grace - 500ms);
    EXPECT_FALSE(quiet_closed) << "the silent stranger's connection was closed within its grace";
    keep_alive_until(start + c.grace + 500ms);

    expect_well_behaved_sender(receiver, host);
    EXPECT_EQ(record.asked.size(), 1u) << "the host was asked about a session that does not play";
    EXPECT_TRUE(busy.send_text(options_request(cseq++)));
    EXPECT_EQ(busy.statuses(2s, 1), std::vector<int>{200});
    EXPECT_TRUE(quiet.closed(2s)) << "the silent stranger's connection outlived its grace";
    expect_well_behaved_sender(idle, idle_host);
}

INSTANTIATE_TEST_SUITE_P(Sessions, UnplayedStream,
                         ::testing::Values(unplayed_case{"BareAnnounce", false, 10s},
                                           unplayed_case{"RecordWithoutAudio", true, 5s}),
                         [](const ::testing::TestParamInfo<unplayed_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// The other side of the graces: a session whose audio came counts as playing after them, though
// its connection says nothing more: a second sender is still refused, and a short idle time does
// not close the connection.
TEST_F(ServerAttack, ASessionWhoseAudioCameStillPlaysAfterTheGraces)
{
    Host host;
    support::Receiver receiver(host, 4, nullptr, 6);
    receiver.stop();
    raop_set_idle_timeout(receiver.get(), 1000);
    ASSERT_EQ(receiver.start(), 1);
    decision_record record;
    record.decision = RAOP_SECOND_SENDER_REFUSE;
    raop_set_second_sender_callback(receiver.get(), decide, &record);

    StrangerUdp udp;
    Stranger playing(receiver.port());
    ASSERT_TRUE(playing.send_text(announce_request(1) + setup_and_record(2, udp.port())));
    const std::vector<std::string> answers = playing.answers(5s, 3);
    ASSERT_EQ(answers.size(), 3u);
    const auto recorded = std::chrono::steady_clock::now();
    ASSERT_EQ(status_of(answers[2]), 200);
    const auto ports = rtsp_peer::parse_udp_transport(header_of(answers[1], "Transport"));
    ASSERT_TRUE(ports) << answers[1];
    for (size_t p = 0; p < 8; p++)
        udp.send_to(ports->data, test_stream()[p].rtp);
    ASSERT_TRUE(host.wait_pcm(1, 8 * test_stream().frame_bytes()));
    EXPECT_EQ(host.stream(1).pcm, pcm_of(0, 8));

    // Past the grace of its SETUP and RECORD, with nothing said on its connection since.
    EXPECT_TRUE(playing
                    .statuses(std::chrono::ceil<std::chrono::milliseconds>(recorded + 5500ms -
                                                                           std::chrono::steady_clock::now()))
                    .empty())
        << "the playing session's connection was closed";
    Client second(receiver.port());
    EXPECT_EQ(
        status_of(second.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, announce_body())),
        453);
    ASSERT_EQ(record.asked.size(), 1u);
    EXPECT_EQ(record.asked[0], (std::pair<std::string, std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(host.closed(), 0u);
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
