// SPDX-License-Identifier: MIT
// The RTP side of raop-send. Over UDP it owns a data socket and a control and a timing socket of
// its own, sends sync packets to the receiver's control port, keeps every packet it sent and
// answers resend requests (type 0x55) with retransmissions (type 0x56); it can drop, reorder and
// duplicate packets on purpose. Over TCP it sends interleaved frames on one connection. One
// thread; the sender owns its sockets until it is destroyed.
#pragma once

#include "packetizer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace raopsend
{

struct Faults {
    double loss_percent = 0;
    double duplicate_percent = 0;
    int reorder = 0; // shuffle the send order within groups of this many packets (0 or 1: none)
};

struct StreamStats {
    uint64_t packets = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t resent = 0;
    uint64_t resend_misses = 0;
};

struct SendTarget {
    sockaddr_storage receiver{}; // the receiver's address; its port is replaced per socket
    uint16_t server_port = 0;
    uint16_t control_port = 0; // the receiver's control port (UDP), 0 when it named none
};

class RtpSender
{
  public:
    // `family` is the receiver's address family. UDP binds the control and timing sockets at once
    // so that SETUP can name their ports.
    RtpSender(int family, bool tcp, uint32_t seed);
    ~RtpSender();
    RtpSender(const RtpSender &) = delete;
    RtpSender &operator=(const RtpSender &) = delete;

    uint16_t control_port() const { return control_port_; }
    uint16_t timing_port() const { return timing_port_; }

    // Connects the data path (TCP) or remembers the destinations (UDP). Throws on failure.
    void connect(const SendTarget &target);

    // Sends the PCM (a whole number of packets) in packets from `first_seqnum` and
    // `first_timestamp`. `speed` 1 paces in real time, 0 sends as fast as it can. The last
    // `clean_tail` packets are exempt from faults. `answer_resends` false ignores resend requests.
    // `progress` is called now and then with the packets sent so far.
    void stream(Packetizer &packetizer, const std::vector<int16_t> &pcm, uint16_t first_seqnum,
                uint32_t first_timestamp, uint32_t ssrc, double speed, const Faults &faults,
                size_t clean_tail, bool answer_resends,
                const std::function<void(const StreamStats &, size_t total)> &progress);

    // Waits `milliseconds` after the last packet, answering resend requests over UDP; over TCP it
    // gives the receiver the time to read the stream's end before a FLUSH discards what it holds.
    void linger(int milliseconds);

    const StreamStats &stats() const { return stats_; }

  private:
    struct Sent {
        bool valid = false;
        uint16_t seqnum = 0;
        std::vector<uint8_t> packet;
    };

    void send_data(const std::vector<uint8_t> &packet);
    void send_sync(uint32_t timestamp, bool first);
    void serve_control(int timeout_ms);
    void answer(const uint8_t *request, size_t length, const sockaddr_storage &from, socklen_t from_length);

    bool tcp_;
    int data_fd_ = -1;
    int control_fd_ = -1;
    int timing_fd_ = -1;
    uint16_t control_port_ = 0;
    uint16_t timing_port_ = 0;
    bool answer_resends_ = true;
    sockaddr_storage data_to_{};
    sockaddr_storage control_to_{};
    socklen_t to_length_ = 0;
    bool has_control_to_ = false;
    std::vector<Sent> history_;
    std::mt19937 random_;
    StreamStats stats_;
};

// The send order of `count` packets under `reorder` (groups shuffled by `random`; the first
// packet always stays first, since it sets the receiver's starting point).
std::vector<size_t> send_order(size_t count, int reorder, std::mt19937 &random);

} // namespace raopsend
