// SPDX-License-Identifier: MIT
// The RTP side of raop-send. Over UDP it owns a data socket and a control and a timing socket of
// its own, sends the same stream to one or more receivers on one timeline and one clock, sends
// sync packets to their control ports about once a second, answers timing requests (a
// TimingServer thread), keeps its last packets and answers resend requests (type 0x55) with
// retransmissions (type 0x56); it can drop, reorder, duplicate and delay packets on purpose. Over
// TCP it sends interleaved frames on one connection. One thread besides the timing server; the
// sender owns its sockets until it is destroyed.
#pragma once

#include "delay_line.h"
#include "packetizer.h"
#include "sender_clock.h"
#include "timing_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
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
    uint64_t syncs = 0;
};

struct SendTarget {
    sockaddr_storage receiver{}; // the receiver's address; its port is replaced per socket
    uint16_t server_port = 0;
    uint16_t control_port = 0; // the receiver's control port (UDP), 0 when it named none
};

// What RtpSender::stream sends and how.
struct StreamPlan {
    uint16_t first_seqnum = 0;
    uint32_t first_timestamp = 0;
    uint32_t ssrc = 0;
    double speed = 1;      // 1 paces in real time on the sender's clock, 0 sends as fast as it can
    uint32_t latency = 0;  // frames between a packet's send time and when its first frame is heard
    size_t clean_tail = 0; // the last packets are exempt from faults
    bool answer_resends = true;
    Faults faults;
    std::ostream *timeline = nullptr; // "RTP_TIMESTAMP DUE_NS" per packet, DUE_NS on CLOCK_MONOTONIC
};

// The packets kept for resends.
constexpr size_t history_length = 1000;
// Packets between sync packets: about a second.
constexpr size_t sync_interval = 125;

// The last history_length packets of a stream, found by sequence number (which wraps).
class PacketHistory
{
  public:
    PacketHistory() : slots_(history_length) {}
    // Keeps packet number `count()` of the stream.
    void add(uint16_t seqnum, std::vector<uint8_t> packet);
    // The packet with `seqnum` among the last kept, or null.
    const std::vector<uint8_t> *find(uint16_t seqnum) const;
    size_t count() const { return count_; }

  private:
    struct Slot {
        uint16_t seqnum = 0;
        std::vector<uint8_t> packet;
    };
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

class RtpSender
{
  public:
    // `family` is the receivers' address family. UDP binds the control and timing sockets at once
    // so that SETUP can name their ports, and starts answering timing requests. `jitter_ns` is the
    // largest simulated delay of each UDP datagram and timing reply.
    RtpSender(int family, bool tcp, uint32_t seed, const SenderClock &clock, int64_t jitter_ns = 0);
    ~RtpSender();
    RtpSender(const RtpSender &) = delete;
    RtpSender &operator=(const RtpSender &) = delete;

    uint16_t control_port() const { return control_port_; }
    uint16_t timing_port() const { return timing_port_; }

    // Adds a receiver: connects the data path (TCP, one receiver only) or remembers the
    // destinations (UDP). Throws on failure.
    void connect(const SendTarget &target);

    // Sends the PCM (a whole number of packets) to every receiver. `progress` is called now and
    // then with the packets sent so far.
    void stream(Packetizer &packetizer, const std::vector<int16_t> &pcm, const StreamPlan &plan,
                const std::function<void(const StreamStats &, size_t total)> &progress);

    // After a paced stream (speed above 0), waits until the last frame sent is due on the
    // stream's timeline: until the slot after the last packet's, plus the latency, on the
    // sender's clock. Meanwhile sync packets go on at the slots they would have had, and resend
    // requests are answered (the timing server answers on its own thread throughout). A stream
    // sent as fast as possible has a timeline that runs ahead of any playback: nothing is waited.
    void play_out();

    // Waits until `milliseconds` after the last packet, if that is still ahead, and until every
    // delayed datagram is out, answering resend requests over UDP; over TCP it gives the receiver
    // the time to read the stream's end before a FLUSH discards what it holds.
    void linger(int milliseconds);

    const StreamStats &stats() const { return stats_; }
    uint64_t timing_replies() const { return timing_ ? timing_->answered() : 0; }

  private:
    struct Destination {
        sockaddr_storage data;
        sockaddr_storage control;
        bool has_control;
    };

    void send_data(const std::vector<uint8_t> &packet, const Destination &to, bool first);
    void send_sync(uint32_t rtp_now, int64_t sender_ns, uint32_t rtp_next, bool first);
    // Answers resend requests and lets delayed datagrams out until `until_ns` (CLOCK_MONOTONIC).
    void serve_until(int64_t until_ns);
    void answer(const uint8_t *request, size_t length, const sockaddr_storage &from);
    // The sender time of send slot `position` of a paced stream.
    int64_t slot_ns(size_t position) const;

    bool tcp_;
    SenderClock clock_;
    int data_fd_ = -1;
    int control_fd_ = -1;
    int timing_fd_ = -1;
    uint16_t control_port_ = 0;
    uint16_t timing_port_ = 0;
    bool answer_resends_ = true;
    std::vector<Destination> destinations_;
    PacketHistory history_;
    std::mt19937 random_;
    DelayLine line_;
    std::unique_ptr<TimingServer> timing_;
    StreamStats stats_;
    // What stream() leaves for play_out and linger.
    StreamPlan plan_;
    int64_t start_ns_ = 0;       // the sender time of slot 0
    size_t slots_ = 0;           // send slots used
    int64_t last_packet_ns_ = 0; // CLOCK_MONOTONIC when the last packet went out
};

// The send order of `count` packets under `reorder` (groups shuffled by `random`; the first
// packet always stays first, since it sets the receiver's starting point).
std::vector<size_t> send_order(size_t count, int reorder, std::mt19937 &random);

} // namespace raopsend
