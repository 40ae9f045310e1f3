// SPDX-License-Identifier: MIT
// AirPlay 2 sessions against the receiver over loopback, as node-airtunes2 runs them: a transient
// pairing, the encrypted channel, SETUP in property lists, sealed audio; and what a stranger or a
// broken sender does to them.
#include <gtest/gtest.h>

#include "support/alac_stream.h"
#include "support/ap2_peer.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtp_sender.h"
#include "support/timing_wire.h"

#include "logger.h"
#include "tlv8.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

using ap2_peer::Bytes;
using ap2_peer::Key;
using namespace std::chrono_literals;

constexpr const char *plist_type = "application/x-apple-binary-plist";

std::string text(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

Key stream_key()
{
    Key key{};
    for (size_t i = 0; i < key.size(); i++)
        key[i] = static_cast<uint8_t>(0xa0 + i);
    return key;
}

alac_stream::Options escape_stream()
{
    alac_stream::Options options;
    options.encrypted = false;
    options.coding = alac_stream::Coding::escape_with_samples;
    options.packets = 48;
    options.first_seqnum = 30;
    options.first_timestamp = 30 * 352 + 88200;
    return options;
}

// What arrives on `fd` within `timeout`: "" (nothing), "closed", or the bytes.
std::string read_within(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "closed";
    return std::string(buffer, static_cast<size_t>(n));
}

class Ap2 : public ::testing::Test
{
  protected:
    void SetUp() override { log_lines::Log::clear(); }

    // Pairs `client`, then SETUP #1 naming the sender's timing port: the reply's integers.
    std::map<std::string, uint64_t> set_up_session(ap2_peer::Client &client, rtp_sender::Sender &sender)
    {
        EXPECT_TRUE(client.pair());
        const auto reply = client.request("SETUP", client.url(), {{"Content-Type", plist_type}},
                                          text(ap2_peer::session_body(sender.timing_port())));
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200) << reply->raw;
        EXPECT_EQ(reply->header("Content-Type"), std::optional<std::string>(plist_type));
        return ap2_peer::reply_integers(reply->body);
    }
    // SETUP #2 for a realtime stream keyed `shk`, then `sender` aimed at the receiver's ports of
    // both answers: the reply's integers.
    std::map<std::string, uint64_t> set_up_stream(ap2_peer::Client &client, rtp_sender::Sender &sender,
                                                  const Key &shk, std::map<std::string, uint64_t> &session)
    {
        const auto reply = client.request("SETUP", client.url(), {{"Content-Type", plist_type}},
                                          text(ap2_peer::stream_body(sender.control_port(), shk)));
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200) << reply->raw;
        auto ports = ap2_peer::reply_integers(reply->body);
        sender.set_udp_ports(static_cast<uint16_t>(ports["streams.dataPort"]),
                             static_cast<uint16_t>(ports["streams.controlPort"]),
                             static_cast<uint16_t>(session["timingPort"]));
        return ports;
    }
    int status_of(const std::optional<rtsp_peer::Response> &reply) { return reply ? reply->status : 0; }

    recording_host::Host host;
};

// The whole session: the event connection is accepted and never written to, the stream's packets
// (each sent twice, as this sender does after a progress update) come out once and bit-exact, the
// volume reaches the host, and the plaintext TEARDOWN ends the session.
TEST_F(Ap2, StreamsBitExactFromPairingToPlaintextTeardown)
{
    support::Receiver receiver(host);
    const alac_stream::Stream stream(escape_stream());
    rtp_sender::Sender sender(stream);
    ap2_peer::Client client(receiver.port());

    auto session = set_up_session(client, sender);
    ASSERT_GT(session["eventPort"], 0u);
    ASSERT_GT(session["timingPort"], 0u);
    const int events = support::connect_from("127.0.0.1", static_cast<uint16_t>(session["eventPort"]));
    ASSERT_GE(events, 0);

    EXPECT_EQ(status_of(client.request("SETPEERS", client.url(), {{"Content-Type", "/peer-list-changed"}},
                                       text(ap2_peer::peers_body({"127.0.0.1", "127.0.0.1"})))),
              200);
    const Key shk = stream_key();
    auto ports = set_up_stream(client, sender, shk, session);
    ASSERT_GT(ports["streams.dataPort"], 0u);
    ASSERT_GT(ports["streams.controlPort"], 0u);
    EXPECT_EQ(ports["streams.type"], 96u);
    EXPECT_EQ(status_of(client.request("RECORD", client.url(), {{"RTP-Info", "seq=30;rtptime=98760"}})), 200);
    EXPECT_EQ(status_of(client.request("SET_PARAMETER", client.url(), {{"Content-Type", "text/parameters"}},
                                       "volume: -15\r\n")),
              200);
    EXPECT_EQ(status_of(client.request("FLUSH", client.url(), {{"RTP-Info", "seq=30;rtptime=98760"}})), 200);

    for (size_t i = 0; i < stream.size(); i++) {
        const Bytes packet = ap2_peer::seal_packet(stream[i].rtp, shk, stream[i].seqnum);
        sender.send_data(packet);
        sender.send_data(packet);
    }
    ASSERT_TRUE(host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(host.stream(1).pcm, stream.pcm_bytes(0, stream.size()));
    ASSERT_TRUE(support::eventually([&] { return !host.stream(1).volumes.empty(); }));
    EXPECT_FLOAT_EQ(host.stream(1).volumes.back(), -15.0f);
    EXPECT_TRUE(log_lines::Log::logged_prefix(LOGGER_INFO, "AirPlay 2 stream from 127.0.0.1"));

    client.send_raw("TEARDOWN  RTSP/1.0\r\nCSeq: 11\r\nSession: 1\r\n\r\n");
    EXPECT_TRUE(client.ended_by_peer());
    EXPECT_TRUE(host.wait_closed(1));
    EXPECT_TRUE(log_lines::Log::logged_prefix(LOGGER_INFO, "The sender at 127.0.0.1 ended its session"));
    // Nothing was ever written to the event connection; it ends with the session.
    EXPECT_EQ(read_within(events, 2s), "closed");
    close(events);
}

// A packet sealed with another key, one whose tag is broken, and one too short to hold a tag are
// dropped; the stream around them plays.
TEST_F(Ap2, PacketsThatDoNotOpenAreDropped)
{
    support::Receiver receiver(host);
    const alac_stream::Stream stream(escape_stream());
    rtp_sender::Sender sender(stream);
    ap2_peer::Client client(receiver.port());
    auto session = set_up_session(client, sender);
    const Key shk = stream_key();
    set_up_stream(client, sender, shk, session);
    ASSERT_EQ(status_of(client.request("RECORD", client.url())), 200);

    Key other = shk;
    other[0] ^= 1;
    for (size_t i = 0; i < stream.size(); i++) {
        const Bytes good = ap2_peer::seal_packet(stream[i].rtp, shk, stream[i].seqnum);
        if (i == 5) sender.send_data(ap2_peer::seal_packet(stream[i].rtp, other, stream[i].seqnum));
        if (i == 6) {
            Bytes broken = good;
            broken[20] ^= 0x40;
            sender.send_data(broken);
        }
        if (i == 7) sender.send_data(Bytes(good.begin(), good.begin() + 12 + 16 + 7));
        sender.send_data(good);
    }
    ASSERT_TRUE(host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(host.stream(1).pcm, stream.pcm_bytes(0, stream.size()));
}

// A SETUP of a stream again once the stream runs (or after a TEARDOWN of it) starts a new stream
// with the new key; the running one ends first.
TEST_F(Ap2, StreamSetUpAgainIsANewStream)
{
    support::Receiver receiver(host);
    const alac_stream::Stream stream(escape_stream());
    rtp_sender::Sender sender(stream);
    ap2_peer::Client client(receiver.port());
    auto session = set_up_session(client, sender);
    Key shk = stream_key();
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        shk[0] = static_cast<uint8_t>(round);
        set_up_stream(client, sender, shk, session);
        ASSERT_EQ(status_of(client.request("RECORD", client.url())), 200);
        for (size_t i = 0; i < stream.size(); i++)
            sender.send_data(ap2_peer::seal_packet(stream[i].rtp, shk, stream[i].seqnum));
        ASSERT_TRUE(host.wait_pcm(size_t(round), stream.size() * stream.frame_bytes()));
        EXPECT_EQ(host.stream(size_t(round)).pcm, stream.pcm_bytes(0, stream.size()));
        if (round == 2) {
            // The third comes after a TEARDOWN of the stream alone.
            plist_t root = plist_new_dict();
            plist_t streams = plist_new_array();
            plist_t entry = plist_new_dict();
            plist_dict_set_item(entry, "type", plist_new_uint(96));
            plist_array_append_item(streams, entry);
            plist_dict_set_item(root, "streams", streams);
            char *data = nullptr;
            uint32_t length = 0;
            plist_to_bin(root, &data, &length);
            plist_free(root);
            const std::string body(data, length);
            free(data);
            EXPECT_EQ(
                status_of(client.request("TEARDOWN", client.url(), {{"Content-Type", plist_type}}, body)),
                200);
            EXPECT_TRUE(host.wait_closed(2));
        }
    }
    EXPECT_EQ(host.opened(), 3u);
    EXPECT_TRUE(host.wait_closed(2));
}

// What a connection may do before its pairing completes, and what ends an encrypted one.
TEST_F(Ap2, BrokenFramesEndTheConnection)
{
    support::Receiver receiver(host);
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    struct Case {
        const char *name;
        // The bytes a paired client sends after `answered`, the frames of a request answered 200.
        std::function<std::string(ap2_peer::Client &, const std::string &answered)> bytes;
    };
    const Case cases[] = {
        {"a frame whose tag fails",
         [&](ap2_peer::Client &c, const std::string &) {
             std::string f = c.frames_of(options);
             f[5] ^= 1;
             return f;
         }},
        {"a frame replayed", [](ap2_peer::Client &, const std::string &answered) { return answered; }},
        {"frames out of order",
         [&](ap2_peer::Client &c, const std::string &) {
             const std::string first = c.frames_of(options), second = c.frames_of(options);
             return second + first;
         }},
        {"a length over 1024",
         [](ap2_peer::Client &, const std::string &) { return std::string("\x01\x08xx", 4); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ap2_peer::Client client(receiver.port());
        ASSERT_TRUE(client.pair());
        const std::string answered = client.frames_of(options);
        client.send_raw(answered);
        ASSERT_EQ(status_of(client.read_response(5s)), 200);
        client.send_raw(c.bytes(client, answered));
        EXPECT_TRUE(client.ended_by_peer());
    }
}

TEST_F(Ap2, RequestsOutOfTheirPlaceAreRefused)
{
    support::Receiver receiver(host);
    const alac_stream::Stream stream(escape_stream());
    rtp_sender::Sender sender(stream);
    const std::string session = text(ap2_peer::session_body(sender.timing_port()));
    {
        SCOPED_TRACE("a property-list SETUP on a connection never paired");
        ap2_peer::Client client(receiver.port());
        EXPECT_EQ(status_of(client.request("SETUP", client.url(), {{"Content-Type", plist_type}}, session)),
                  455);
    }
    {
        SCOPED_TRACE("a SETUP between M1 and M3");
        ap2_peer::Client client(receiver.port());
        const std::vector<tlv8_item> m1 = {{0x06, {1}}, {0x00, {0}}, {0x13, {0x10}}};
        ASSERT_EQ(status_of(client.pair_setup_request(*tlv8_encode(m1))), 200);
        EXPECT_EQ(status_of(client.request("SETUP", client.url(), {{"Content-Type", plist_type}}, session)),
                  455);
        EXPECT_EQ(status_of(client.request("OPTIONS", "*")), 200);
    }
    {
        SCOPED_TRACE("a stream before the session, a second pairing, a huge body, an unplayable stream");
        ap2_peer::Client client(receiver.port());
        ASSERT_TRUE(client.pair());
        EXPECT_EQ(status_of(client.request("SETUP", client.url(), {{"Content-Type", plist_type}},
                                           text(ap2_peer::stream_body(sender.control_port(), stream_key())))),
                  455);
        const std::vector<tlv8_item> m1 = {{0x06, {1}}, {0x00, {0}}, {0x13, {0x10}}};
        const auto again = client.pair_setup_request(*tlv8_encode(m1));
        ASSERT_TRUE(again);
        EXPECT_NE(again->body.find('\x07'), std::string::npos) << "no Error item in the answer";
        EXPECT_EQ(status_of(client.request("SETUP", client.url(), {{"Content-Type", plist_type}},
                                           std::string(70000, 'x'))),
                  400);
        EXPECT_EQ(status_of(client.request("SETUP", client.url(), {{"Content-Type", plist_type}}, session)),
                  200);
        EXPECT_EQ(status_of(client.request(
                      "SETUP", client.url(), {{"Content-Type", plist_type}},
                      text(ap2_peer::stream_body(sender.control_port(), stream_key(), 352, 44100, 103)))),
                  415);
        EXPECT_EQ(status_of(client.request("OPTIONS", "*")), 200);
    }
    for (const char *path : {"/pair-verify", "/fp-setup", "/auth-setup", "/pair-pin-start"}) {
        SCOPED_TRACE(path);
        ap2_peer::Client client(receiver.port());
        EXPECT_EQ(status_of(client.request("POST", path)), 404);
        EXPECT_TRUE(log_lines::Log::logged_prefix(LOGGER_WARNING, std::string("Refusing POST ") + path));
    }
}

// A wrong PIN closes the connection without an M4 (which this sender cannot take without a
// proof); with a password, the password is the PIN, and the well-known transient one fails; a PIN
// the host sets is the PIN.
TEST_F(Ap2, PairingTakesThePasswordAsItsPin)
{
    {
        support::Receiver receiver(host);
        ap2_peer::Client client(receiver.port());
        EXPECT_FALSE(client.pair("1234"));
        EXPECT_TRUE(client.ended_by_peer());
    }
    support::Receiver receiver(host, 4, "Kitchen-7351");
    {
        ap2_peer::Client client(receiver.port());
        EXPECT_FALSE(client.pair("3939"));
    }
    {
        ap2_peer::Client client(receiver.port());
        EXPECT_TRUE(client.pair("Kitchen-7351"));
        EXPECT_EQ(status_of(client.request("OPTIONS", "*")), 200) << "no password asked once paired";
    }
    // A PIN of the host's own is the one, password or not.
    receiver.stop();
    ASSERT_EQ(raop_set_pairing_pin(receiver.get(), "4821"), 0);
    ASSERT_EQ(receiver.start(), 1);
    for (const char *wrong : {"Kitchen-7351", "3939", "1111"}) {
        ap2_peer::Client client(receiver.port());
        EXPECT_FALSE(client.pair(wrong)) << wrong;
    }
    // After three wrong proofs the address's next one waits for its turn, as a password guess
    // does; the right one then pairs.
    const auto before = std::chrono::steady_clock::now();
    ap2_peer::Client client(receiver.port());
    EXPECT_TRUE(client.pair("4821"));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_EQ(log_lines::Log::count("the client's proof does not match"), 4) << "one before the restart";
}

// A host of the timed callbacks: each stream's protocol at its open, and the audio pushed with
// its RTP time and due time.
class TimedHost
{
  public:
    struct Push {
        uint32_t rtp;
        int64_t due_ns;
        Bytes pcm;
    };
    TimedHost()
    {
        timed_.size = sizeof timed_;
        timed_.delivery = RAOP_DELIVERY_PUSH;
        timed_.stream_open = [](void *opaque, const raop_stream_info_t *info) -> void * {
            auto *host = static_cast<TimedHost *>(opaque);
            std::lock_guard lock(host->mutex_);
            host->protocols_.push_back(info->size >= sizeof *info ? info->protocol : 0);
            return host;
        };
        timed_.audio_timed = [](void *opaque, void *, const void *data, int length, uint32_t rtp,
                                int64_t due) {
            auto *host = static_cast<TimedHost *>(opaque);
            const auto *bytes = static_cast<const uint8_t *>(data);
            std::lock_guard lock(host->mutex_);
            host->pushes_.push_back({rtp, due, Bytes(bytes, bytes + length)});
            host->changed_.notify_all();
        };
    }
    raop_callbacks_t callbacks()
    {
        raop_callbacks_t cbs{};
        cbs.opaque = this;
        cbs.audio_open = [](void *, int, int, int) -> void * { return nullptr; };
        cbs.audio_write = [](void *, void *, const void *, int) {};
        cbs.audio_close = [](void *, void *) {};
        return cbs;
    }
    raop_timed_callbacks_t *timed() { return &timed_; }
    bool wait_bytes(size_t bytes)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            size_t total = 0;
            for (const Push &p : pushes_)
                total += p.pcm.size();
            return total >= bytes;
        });
    }
    std::vector<Push> pushes()
    {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    std::vector<int> protocols()
    {
        std::lock_guard lock(mutex_);
        return protocols_;
    }

  private:
    raop_timed_callbacks_t timed_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> protocols_;
    std::vector<Push> pushes_;
};

// A host of the timed callbacks hears an AirPlay 2 stream as such, and gets its audio once the
// sender's first sync came (after its first packets, as this sender sends it), each frame due at
// its place on one timeline.
TEST_F(Ap2, TimedHostGetsTheStreamOnItsTimeline)
{
    TimedHost timed;
    raop_callbacks_t cbs = timed.callbacks();
    raop_t *raop = raop_init(4, &cbs, support::test_key().pem().c_str());
    ASSERT_TRUE(raop);
    raop_set_log_level(raop, -1);
    ASSERT_EQ(raop_set_timed_callbacks(raop, timed.timed()), 0);
    unsigned short port = 0;
    ASSERT_EQ(raop_start(raop, &port, support::test_hwaddr, 6, nullptr), 1);
    {
        const alac_stream::Stream stream(escape_stream());
        rtp_sender::Sender sender(stream);
        ap2_peer::Client client(port);
        auto session = set_up_session(client, sender);
        const Key shk = stream_key();
        set_up_stream(client, sender, shk, session);
        ASSERT_EQ(status_of(client.request("RECORD", client.url(), {{"RTP-Info", "seq=30;rtptime=98760"}})),
                  200);
        for (size_t i = 0; i < stream.size() / 2; i++)
            sender.send_data(ap2_peer::seal_packet(stream[i].rtp, shk, stream[i].seqnum));
        // The frame sent now plays 2 s later: the sync names the frame playing now.
        const uint32_t first = stream[0].timestamp;
        const auto sync = timing_wire::sync(first - 88200, uint64_t{1000} << 32, first, false);
        sender.send_control(Bytes(sync.begin(), sync.end()));
        for (size_t i = stream.size() / 2; i < stream.size(); i++)
            sender.send_data(ap2_peer::seal_packet(stream[i].rtp, shk, stream[i].seqnum));
        ASSERT_TRUE(timed.wait_bytes(stream.size() * stream.frame_bytes()));
        const std::vector<TimedHost::Push> pushes = timed.pushes();
        Bytes pcm;
        for (size_t i = 0; i < pushes.size(); i++) {
            pcm.insert(pcm.end(), pushes[i].pcm.begin(), pushes[i].pcm.end());
            // Smoothing may move the timeline by a fraction of a millisecond, never by a packet.
            const uint32_t frames = pushes[i].rtp - pushes.front().rtp;
            EXPECT_NEAR(double(pushes[i].due_ns - pushes.front().due_ns), frames * 1e9 / 44100, 2e6) << i;
        }
        EXPECT_EQ(pcm, stream.pcm_bytes(0, stream.size()));
        EXPECT_EQ(pushes.front().rtp, first);
    }
    raop_destroy(raop);
    EXPECT_EQ(timed.protocols(), std::vector<int>{RAOP_PROTOCOL_AIRPLAY2});
}

// The session is the sender's: its event port takes no one else's connection, and audio from
// another address is not played.
TEST_F(Ap2, AStrangerCannotJoinTheSession)
{
    support::Receiver receiver(host);
    const alac_stream::Stream stream(escape_stream());
    rtp_sender::Sender sender(stream);
    ap2_peer::Client client(receiver.port());
    auto session = set_up_session(client, sender);
    const int stranger = support::connect_from("127.0.0.2", static_cast<uint16_t>(session["eventPort"]));
    ASSERT_GE(stranger, 0);
    EXPECT_EQ(read_within(stranger, 3s), "closed");
    close(stranger);

    const Key shk = stream_key();
    auto ports = set_up_stream(client, sender, shk, session);
    ASSERT_EQ(status_of(client.request("RECORD", client.url())), 200);
    const int udp = support::socket_from(SOCK_DGRAM, "127.0.0.2");
    ASSERT_GE(udp, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(ports["streams.dataPort"]));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Other audio under the same numbers and key: had any been taken, the host would hear it.
    alac_stream::Options other = escape_stream();
    other.seed = 7;
    const alac_stream::Stream intruder(other);
    for (size_t i = 0; i < intruder.size(); i++) {
        const Bytes packet = ap2_peer::seal_packet(intruder[i].rtp, shk, intruder[i].seqnum);
        sendto(udp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    close(udp);
    // The sender's own packets after the stranger's play, from the first.
    for (size_t i = 0; i < stream.size(); i++)
        sender.send_data(ap2_peer::seal_packet(stream[i].rtp, shk, stream[i].seqnum));
    ASSERT_TRUE(host.wait_pcm(1, stream.size() * stream.frame_bytes()));
    EXPECT_EQ(host.stream(1).pcm, stream.pcm_bytes(0, stream.size()));
}

} // namespace
