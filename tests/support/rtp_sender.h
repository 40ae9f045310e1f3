// SPDX-License-Identifier: MIT
// rtp_sender: a small RAOP sender for tests and benchmarks of the RTP session. It sends the packets
// of an alac_stream::Stream to the ports a session reports, over UDP (data, control, timing) or
// one interleaved TCP connection, and serves its own control socket on a thread of its own: every
// datagram received there is recorded, and resend requests are answered with retransmissions.
// Every socket and the thread end with the object. No test framework is used here.
#ifndef RAOP_TESTS_RTP_SENDER_H
#define RAOP_TESTS_RTP_SENDER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/alac_stream.h"

namespace rtp_sender
{

using Bytes = std::vector<uint8_t>;

class Sender
{
  public:
    // `ipv6` selects ::1 instead of 127.0.0.1 for every socket. Throws std::runtime_error when a
    // socket cannot be made.
    explicit Sender(const alac_stream::Stream &stream, bool ipv6 = false);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // The sender's own control and timing ports (the ports a SETUP would name).
    uint16_t control_port() const { return control_port_; }
    uint16_t timing_port() const { return timing_port_; }

    // UDP: the receiver's ports as the session reported them. Set them before sending from other
    // threads.
    void set_udp_ports(uint16_t data_port, uint16_t control_port, uint16_t timing_port);
    // Packet `index` of the stream, as it is or under another sequence number.
    void send_packet(size_t index);
    void send_packet_as(size_t index, uint16_t seqnum);
    // Packets first..last-1 in order, leaving out those listed in `drop`.
    void send_packets(size_t first, size_t last, const std::vector<size_t> &drop = {});
    void send_data(const Bytes &datagram);
    // From the sender's control socket to the receiver's control port.
    void send_control(const Bytes &datagram);
    // A sync packet (0x80 0xD4), as senders send about once a second.
    void send_sync(uint32_t rtp_timestamp);
    // A timing request (0x80 0xD2) from the timing socket to the receiver's timing port.
    void send_timing();

    // Answering resend requests (8 bytes, 0x80 0xD5): off by default. When on, each packet asked
    // for that the stream holds goes back to the request's source as byte 0x80, `answer_type`
    // (0x56 or 0xD6 with the marker), the request's sequence number, then the whole packet.
    void answer_resends(bool on, uint8_t answer_type = 0xd6);
    // Datagrams received on the control socket so far, in order.
    std::vector<Bytes> control_received() const;
    size_t control_count() const;
    size_t retransmissions() const;
    // Waits until at least `count` control datagrams have come; false on timeout.
    bool wait_control(size_t count, std::chrono::milliseconds timeout) const;

    // TCP: connects to the receiver's listening data port (throws on failure).
    void connect_tcp(uint16_t data_port);
    // An interleaved frame: '$', channel, 16-bit length, packet.
    static Bytes frame(const Bytes &packet, uint8_t channel = 0);
    // Packet `index` as a frame with the marker bit set, as senders send on TCP.
    Bytes tcp_frame(size_t index) const;
    void send_tcp(const Bytes &bytes);
    void close_tcp();

  private:
    void serve_control();

    const alac_stream::Stream &stream_;
    bool ipv6_;
    int data_fd_ = -1;
    int control_fd_ = -1;
    int timing_fd_ = -1;
    int tcp_fd_ = -1;
    uint16_t control_port_ = 0;
    uint16_t timing_port_ = 0;
    uint16_t receiver_data_ = 0;
    uint16_t receiver_control_ = 0;
    uint16_t receiver_timing_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Bytes> control_received_;
    size_t retransmissions_ = 0;
    bool answer_ = false;
    uint8_t answer_type_ = 0xd6;

    std::atomic<bool> stop_{false};
    std::thread control_thread_;
};

} // namespace rtp_sender

#endif
