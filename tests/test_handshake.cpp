// SPDX-License-Identifier: MIT
// The receiver's side of a sender's handshake on loopback: what ANNOUNCE and SETUP open, when,
// and what closes with the stream; a SETUP whose sockets can't be had.
#include "raop.h"

#include "support/alac_stream.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/own_sockets.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtsp_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace
{

using log_lines::Log;
using recording_host::Host;
using recording_host::Kind;
using rtsp_peer::Bytes;
using rtsp_peer::Client;
using support::Receiver;
using support::test_key;

const std::string url = "rtsp://127.0.0.1/3413821438";
const std::string udp_transport = "RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002";
const std::string tcp_transport = "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record";

std::string announce_for(const alac_stream::Stream &stream)
{
    return rtsp_peer::announce_body(stream.fmtp(), "127.0.0.1",
                                    test_key().wrap(Bytes(stream.aeskey(), stream.aeskey() + 16)),
                                    rtsp_peer::base64_unpadded(stream.aesiv(), 16));
}

std::optional<rtsp_peer::Response> announce(Client &client, const alac_stream::Stream &stream)
{
    return client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, announce_for(stream));
}

// The ports of this process's sockets of `type`.
std::set<uint16_t> own_ports(int type)
{
    std::set<uint16_t> ports;
    for (int fd : own_sockets::descriptors()) {
        int socket_type = 0;
        socklen_t type_length = sizeof socket_type;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &socket_type, &type_length) != 0 || socket_type != type ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            continue;
        ports.insert(address.ss_family == AF_INET
                         ? ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port)
                         : ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port));
    }
    return ports;
}

size_t open_descriptors()
{
    return own_sockets::descriptors().size();
}

struct Transport {
    const char *name;
    bool udp;
};

void PrintTo(const Transport &transport, std::ostream *out)
{
    *out << transport.name;
}

class Handshake : public ::testing::TestWithParam<Transport>
{
  protected:
    Host host;
    Receiver receiver{host};
};

INSTANTIATE_TEST_SUITE_P(Transports, Handshake,
                         ::testing::Values(Transport{"UDP", true}, Transport{"TCP", false}),
                         [](const ::testing::TestParamInfo<Transport> &test) { return test.param.name; });

// ANNOUNCE's answer is followed by the three UDP sockets (and the wake descriptor) of its stream;
// a SETUP over UDP names those very ports and opens nothing more, one over TCP replaces them with
// its listening socket; TEARDOWN closes whichever is open.
TEST_P(Handshake, SocketsOpenedAfterAnnounceServeTheSetupAndCloseWithTheStream)
{
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    ASSERT_EQ(client.request("OPTIONS", "*")->status, 200);
    const size_t before = open_descriptors();
    const std::set<uint16_t> udp_before = own_ports(SOCK_DGRAM);

    ASSERT_EQ(announce(client, stream)->status, 200);
    ASSERT_TRUE(support::eventually([&] { return open_descriptors() == before + 4; }));
    std::set<uint16_t> announced = own_ports(SOCK_DGRAM);
    for (uint16_t port : udp_before)
        announced.erase(port);
    ASSERT_EQ(announced.size(), 3u);

    auto response =
        client.request("SETUP", url, {{"Transport", GetParam().udp ? udp_transport : tcp_transport}});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->raw;
    const std::string transport = response->header("Transport").value_or("");
    ASSERT_TRUE(host.wait_events(1)); // the receive thread runs: audio_open
    if (GetParam().udp) {
        const auto ports = rtsp_peer::parse_udp_transport(transport);
        ASSERT_TRUE(ports) << transport;
        EXPECT_EQ((std::set<uint16_t>{ports->data, ports->control, ports->timing}), announced);
        EXPECT_EQ(open_descriptors(), before + 4);
    } else {
        const auto port = rtsp_peer::parse_tcp_transport(transport);
        ASSERT_TRUE(port) << transport;
        EXPECT_TRUE(own_sockets::port_held_here(*port, SOCK_STREAM));
        for (uint16_t announced_port : announced)
            EXPECT_FALSE(own_sockets::port_held_here(announced_port, SOCK_DGRAM)) << announced_port;
        EXPECT_EQ(open_descriptors(), before + 2);
    }

    ASSERT_EQ(client.request("TEARDOWN", url)->status, 200);
    EXPECT_TRUE(host.wait_closed(1));
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(host.events().front().kind, Kind::open);
}

// A connection that ends after ANNOUNCE, once or twice (the second ends the first's stream),
// leaves none of the sockets opened for its SETUP.
TEST(HandshakeSockets, ConnectionThatEndsBeforeItsSetupLeavesNone)
{
    Host host;
    Receiver receiver(host);
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    for (int announces : {1, 2}) {
        SCOPED_TRACE(announces);
        const size_t before = open_descriptors();
        {
            Client client(receiver.port());
            for (int i = 0; i < announces; i++)
                ASSERT_EQ(announce(client, stream)->status, 200);
            // The client's socket and its accepted one, three UDP sockets, the wake descriptor.
            ASSERT_TRUE(support::eventually([&] { return open_descriptors() == before + 6; }));
        }
        EXPECT_TRUE(support::eventually([&] { return open_descriptors() == before; }));
    }
    EXPECT_TRUE(host.events().empty());
}

// SETUP's answer goes out before its receive thread starts: a thread that can't start then closes
// the connection, so that the sender does not stream to ports nothing serves; the receiver goes on.
TEST(HandshakeThread, ReceiveThreadThatCannotStartAfterTheAnswerClosesTheConnection)
{
    Host host;
    Receiver receiver(host);
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    Client client(receiver.port());
    ASSERT_EQ(announce(client, stream)->status, 200);
    // A default stack larger than any address space makes every thread creation fail.
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 50);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    auto response = client.request("SETUP", url, {{"Transport", udp_transport}});
    const bool closed = client.closed_by_peer();
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Log::contains("3 Starting the receive thread failed"));
    EXPECT_TRUE(Log::contains("3 Closing the connection from 127.0.0.1: its stream can't start"));
    EXPECT_TRUE(host.events().empty());

    Client next(receiver.port());
    ASSERT_EQ(announce(next, stream)->status, 200);
    ASSERT_EQ(next.request("SETUP", url, {{"Transport", udp_transport}})->status, 200);
    EXPECT_TRUE(host.wait_events(1));
}

// Runs in a child process, which leaves by _Exit (the server thread still runs): with no
// descriptor free, an ANNOUNCE still works, its SETUP is refused at once with 500 and a log
// line; once descriptors are free again, the next SETUP starts the stream.
void setup_without_descriptors()
{
    Host host;
    Receiver receiver(host);
    Client client(receiver.port());
    alac_stream::Stream stream(alac_stream::Options{.packets = 1});
    if (client.request("OPTIONS", "*")->status != 200) std::_Exit(2);
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit tight = limit;
    int highest = 0;
    for (int fd : own_sockets::descriptors())
        highest = std::max(highest, fd);
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    setrlimit(RLIMIT_NOFILE, &tight);
    std::vector<int> fillers; // every free number below the limit
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        fillers.push_back(fd);

    auto announced = announce(client, stream);
    if (!announced || announced->status != 200) std::_Exit(3);
    auto refused = client.request("SETUP", url, {{"Transport", udp_transport}});
    if (!refused || refused->status != 500) std::_Exit(4);
    if (!Log::contains("3 Refusing SETUP: the stream's sockets can't be opened")) std::_Exit(5);
    if (!host.events().empty()) std::_Exit(6);

    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    auto setup = client.request("SETUP", url, {{"Transport", udp_transport}});
    if (!setup || setup->status != 200) std::_Exit(7);
    const auto ports = rtsp_peer::parse_udp_transport(setup->header("Transport").value_or(""));
    if (!ports || ports->data == 0 || ports->control == 0 || ports->timing == 0) std::_Exit(8);
    if (!host.wait_events(1) || host.events().front().kind != Kind::open) std::_Exit(9);
    std::fprintf(stderr, "setup refused, then served\n");
    std::_Exit(0);
}

TEST(HandshakeDeathTest, SetupWithoutDescriptorsIsRefusedAtOnceAndTheNextOneWorks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(setup_without_descriptors(), ::testing::ExitedWithCode(0), "setup refused, then served");
}

} // namespace
