// SPDX-License-Identifier: MIT
// rtsp_peer: the sender's side of the RTSP dialogue for tests and benchmarks of the receiver and
// of the connection server: ANNOUNCE bodies, the Transport answers of SETUP, and a blocking RTSP
// client over loopback whose reads are bounded in time. Keys and Base64 come from test_key.
// No test framework is used here.
//
// This peer is written apart from tools/raop-send on purpose, and stays so: the tests of the
// library then do not rest on the sender tool's code, so a fault in the tool cannot hide the same
// fault in the library (test_raop also streams with the tool, as a second, independent sender).
#ifndef RAOP_TESTS_RTSP_PEER_H
#define RAOP_TESTS_RTSP_PEER_H

#include "support/test_key.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtsp_peer
{

using support::base64_decode;
using support::base64_unpadded;
using support::Bytes;
using Key = support::Key;

// `count` bytes of a fixed pseudo-random sequence of `seed`.
Bytes random_bytes(size_t count, uint32_t seed);

// An ANNOUNCE body for an ALAC stream from `address` (IPv4 or IPv6 text); without key and IV it
// describes an unencrypted stream.
std::string announce_body(const std::string &fmtp, const std::string &address,
                          const std::string &rsaaeskey = "", const std::string &aesiv = "");

// The receiver's ports in the UDP form of a SETUP answer's Transport header.
struct UdpPorts {
    uint16_t timing = 0, control = 0, data = 0; // data: server_port
};
// The ports of "RTP/AVP/UDP;unicast;mode=record;timing_port=T;events;control_port=C;server_port=S",
// nullopt for any other text.
std::optional<UdpPorts> parse_udp_transport(const std::string &value);
// The server_port of "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=S", nullopt for
// any other text.
std::optional<uint16_t> parse_tcp_transport(const std::string &value);

struct Response {
    std::string raw; // status line and headers, up to and including the empty line
    std::string body;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(const std::string &name) const;
};

// Takes the first whole message (headers and Content-Length body) off the front of `pending`;
// nullopt while it is not whole.
std::optional<std::string> take_message(std::string &pending);
// A whole message, parsed.
Response parse_message(const std::string &message);

// One RTSP connection to a server on loopback. Reads wait at most the given time.
class Client
{
  public:
    // Connects to 127.0.0.1, or ::1 with `ipv6`. Throws std::runtime_error when it cannot.
    explicit Client(uint16_t port, bool ipv6 = false);
    // Connects to the loopback address of `family`, with the receive buffer set to
    // `receive_buffer` bytes before the handshake unless it is 0.
    Client(int family, uint16_t port, int receive_buffer = 0);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Throws std::runtime_error when the bytes cannot all be sent.
    void send_raw(const std::string &bytes);

    // Sends a request with the next CSeq (unless `headers` names one) and reads the answer.
    std::optional<Response> request(const std::string &method, const std::string &url,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    const std::string &body = "",
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The next whole message as it came (headers and Content-Length body), or nullopt when none
    // came in time or the connection ended first.
    std::optional<std::string> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next message, parsed.
    std::optional<Response> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // True when the peer closes the connection in order within `timeout` without sending anything
    // that has not been read yet.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The same, or the peer resets the connection.
    bool ended_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    void close_now();
    // Closes with a reset instead of an orderly close.
    void reset_now();
    int fd() const { return fd_; }

  private:
    // Appends what arrives before `deadline`. False on timeout, close or error.
    bool receive_until(std::chrono::steady_clock::time_point deadline);
    bool end_without_reply(std::chrono::milliseconds timeout, bool reset_counts);

    int fd_ = -1;
    int cseq_ = 0;
    bool closed_ = false; // the peer's orderly close was read
    bool reset_ = false;  // the peer reset the connection
    std::string pending_;
};

// ANNOUNCE `body`, SETUP over UDP naming the sender's `control_port` (unless it is 0) and
// `timing_port`, then RECORD: the receiver's ports, all 0 when any step is not answered 200.
UdpPorts start_udp_stream(Client &client, const std::string &url, uint16_t control_port, uint16_t timing_port,
                          const std::string &body);

} // namespace rtsp_peer

#endif
