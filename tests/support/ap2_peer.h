// SPDX-License-Identifier: MIT
// ap2_peer: the sender's side of an AirPlay 2 session for tests of the receiver, as node-airtunes2
// runs it: a transient pair-setup (its SRP computed by tests/srp_client.h), then requests and
// answers in ChaCha20-Poly1305 frames, SETUP bodies in binary property lists, and audio packets
// sealed with the stream's key. The frames are this project's secure_channel, used from the
// sender's end; the property lists are built and read with libplist. No test framework is used
// here; failures throw std::runtime_error.
#ifndef RAOP_TESTS_AP2_PEER_H
#define RAOP_TESTS_AP2_PEER_H

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/rtsp_peer.h"

namespace ap2_peer
{

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The RTP packet `rtp` (12-byte header and plain payload) as an AirPlay 2 sender sends it: the
// header, the payload sealed with `key` (AAD: header bytes 4 to 11), the tag, then the 8-byte
// little-endian `nonce`.
Bytes seal_packet(const Bytes &rtp, const Key &key, uint64_t nonce);

// SETUP bodies as the sender writes them: the session part (NTP timing at `timing_port`) and a
// realtime ALAC stream with key `shk`.
Bytes session_body(uint16_t timing_port, const std::string &protocol = "NTP");
Bytes stream_body(uint16_t control_port, const Key &shk, uint32_t frames_per_packet = 352,
                  uint32_t sample_rate = 44100, uint32_t type = 96);
Bytes peers_body(const std::vector<std::string> &addresses);

// The integers of a reply: each top-level key, and those of streams[0] as "streams.<key>".
std::map<std::string, uint64_t> reply_integers(const std::string &body);

class Client
{
  public:
    explicit Client(uint16_t port);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // M1 to M4 with `pin`; true once M4 carried the right proof (the channel is encrypted from
    // then on). False when an answer did not come, was refused or proved nothing.
    bool pair(const std::string &pin = "3939");
    // One POST /pair-setup with `body`, in the clear or in frames, whatever the channel is now.
    std::optional<rtsp_peer::Response> pair_setup_request(const Bytes &body);

    // A request through the channel (in frames once paired), with the next CSeq; the answer, or
    // nullopt when none came in time.
    std::optional<rtsp_peer::Response> request(const std::string &method, const std::string &url,
                                               Headers headers = {}, const std::string &body = "",
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The request's bytes as they would go out, and the bytes themselves.
    std::string frames_of(const std::string &plaintext);
    void send_raw(const std::string &bytes);
    // True when the receiver ends the connection within `timeout`.
    bool ended_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The next answer, or nullopt when none came in time.
    std::optional<rtsp_peer::Response> read_response(std::chrono::milliseconds timeout);

    // The audio key the sender would name in SETUP (node-airtunes2 names the channel's request key).
    const Key &request_key() const { return keys_.requests; }
    bool paired() const { return paired_; }
    std::string url() const { return url_; }
    int fd() const;

  private:
    struct Keys {
        Key requests{}, replies{};
    };
    rtsp_peer::Client plain_;
    bool paired_ = false;
    Keys keys_;
    struct Channel;
    std::unique_ptr<Channel> channel_;
    int cseq_ = 0;
    std::string url_ = "rtsp://127.0.0.1/1185403117";
    std::string received_; // decrypted bytes not yet read as an answer
};

} // namespace ap2_peer

#endif
