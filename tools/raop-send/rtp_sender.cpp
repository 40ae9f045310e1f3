// SPDX-License-Identifier: MIT
#include "rtp_sender.h"

#include "audio_source.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace raopsend
{

namespace
{

// Requests are compared with the top bit masked off, while the answer constant already has that
// bit set (0x56 | 0x80).
constexpr uint8_t resend_request_type = 0x55;
constexpr uint8_t resend_answer_type = 0xd6;
constexpr double ns_per_frame = 1e9 / sample_rate_hz;

// Reads errno, so call it before anything else that may change errno.
std::string system_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Returns a socket that the caller must close, and stores the port the kernel chose in `port`, in
// host byte order.
int bound_udp_socket(int family, uint16_t &port)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(system_error("cannot create a UDP socket"));
    // Zeroed, so the port stays 0 and bind picks a free one; getsockname then reads it back into
    // the same storage.
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto &sin6 = reinterpret_cast<sockaddr_in6 &>(address);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = in6addr_any;
        length = sizeof(sin6);
    } else {
        auto &sin = reinterpret_cast<sockaddr_in &>(address);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sin);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // The message is built before close, which may overwrite errno.
        const std::string message = system_error("cannot bind a UDP socket");
        close(fd);
        throw std::runtime_error(message);
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                    : reinterpret_cast<sockaddr_in &>(address).sin_port);
    return fd;
}

// Returns a copy with the port replaced. A family other than AF_INET6 is treated as IPv4.
sockaddr_storage with_port(const sockaddr_storage &address, uint16_t port)
{
    sockaddr_storage out = address;
    if (out.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(out).sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in &>(out).sin_port = htons(port);
    }
    return out;
}

// True in `percent` of 100 cases. At zero or below nothing is drawn, so a fault that is switched
// off doesn't shift the random sequence of the others.
bool chance(std::mt19937 &random, double percent)
{
    if (percent <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 100.0)(random) < percent;
}

} // namespace

// With count 10 and reorder 4 the groups are 0-3, 4-7 and 8-9, and the first one shuffles only
// 1-3. A packet never leaves its group, which bounds how far it can move.
std::vector<size_t> send_order(size_t count, int reorder, std::mt19937 &random)
{
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; i++)
        order[i] = i;
    if (reorder < 2) return order;
    const size_t group = static_cast<size_t>(reorder);
    for (size_t begin = 0; begin < count; begin += group) {
        const size_t end = std::min(count, begin + group);
        std::shuffle(order.begin() + static_cast<long>(begin == 0 ? 1 : begin),
                     order.begin() + static_cast<long>(end), random);
    }
    return order;
}

// The slots form a ring: count_ keeps growing, and once the ring is full a new packet overwrites
// the oldest.
void PacketHistory::add(uint16_t seqnum, std::vector<uint8_t> packet)
{
    Slot &slot = slots_[count_ % slots_.size()];
    slot.seqnum = seqnum;
    slot.packet = std::move(packet);
    count_++;
}

// Steps back from the newest packet by the 16-bit difference, which survives the wrap: with 2 as
// the newest, 65534 is 4 back. It relies on packets being added with consecutive numbers. The
// pointer holds only until its slot is overwritten.
const std::vector<uint8_t> *PacketHistory::find(uint16_t seqnum) const
{
    if (count_ == 0) return nullptr;
    const Slot &last = slots_[(count_ - 1) % slots_.size()];
    const size_t back = static_cast<uint16_t>(last.seqnum - seqnum);
    // A number not sent yet also ends here: with 5 as the newest, 6 gives 65535, far beyond what
    // is kept. Passing this test also keeps the subtraction below from going under zero.
    if (back >= std::min(count_, slots_.size())) return nullptr;
    const Slot &slot = slots_[(count_ - 1 - back) % slots_.size()];
    return slot.seqnum == seqnum ? &slot.packet : nullptr;
}

// The seeds differ by a constant, so that faults, datagram delays and timing delays don't share
// one random sequence, yet repeat with the same seed. Over TCP no socket exists until connect().
RtpSender::RtpSender(int family, bool tcp, uint32_t seed, const SenderClock &clock, int64_t jitter_ns)
    : tcp_(tcp), clock_(clock), random_(seed), line_(jitter_ns, seed ^ 0x6a09e667u)
{
    if (tcp_) return;
    control_fd_ = bound_udp_socket(family, control_port_);
    timing_fd_ = bound_udp_socket(family, timing_port_);
    uint16_t unused;
    data_fd_ = bound_udp_socket(family, unused);
    timing_ = std::make_unique<TimingServer>(timing_fd_, clock_, jitter_ns, seed ^ 0xbb67ae85u);
}

RtpSender::~RtpSender()
{
    // The timing server works on timing_fd_, so it goes before that socket is closed.
    timing_.reset();
    for (int fd : {data_fd_, control_fd_, timing_fd_}) {
        // Descriptors that were never opened are still -1, as the control and timing ones are over
        // TCP.
        if (fd >= 0) close(fd);
    }
}

void RtpSender::connect(const SendTarget &target)
{
    if (target.server_port == 0) throw std::runtime_error("receiver named no data port (server_port)");
    Destination to{with_port(target.receiver, target.server_port), {}, target.control_port != 0};
    if (to.has_control) to.control = with_port(target.receiver, target.control_port);
    if (tcp_) {
        // data_fd_ holds a single connection, and a second one would overwrite it.
        if (!destinations_.empty()) throw std::runtime_error("a TCP stream goes to one receiver");
        data_fd_ = socket(target.receiver.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (data_fd_ < 0) throw std::runtime_error(system_error("cannot create a socket"));
        // On failure the socket stays in data_fd_ and the destructor closes it. The receiver isn't
        // added to destinations_.
        if (::connect(data_fd_, reinterpret_cast<const sockaddr *>(&to.data), address_length(to.data)) != 0)
            throw std::runtime_error(system_error("cannot connect the audio stream"));
    }
    destinations_.push_back(to);
}

void RtpSender::send_data(const std::vector<uint8_t> &packet, const Destination &to, bool first)
{
    // Over UDP the first packet bypasses the delay line; later ones go through it and may leave
    // after this call returns.
    if (!tcp_) {
        if (first) {
            send_datagram(data_fd_, to.data, packet.data(), packet.size());
        } else {
            line_.send(data_fd_, to.data, packet.data(), packet.size(), monotonic_ns());
        }
        return;
    }
    // Interleaved framing: a dollar sign, channel 0 and the packet length in big-endian order. A
    // packet of 1000 bytes gets the length bytes 0x03 0xe8.
    std::vector<uint8_t> frame = {'$', 0, static_cast<uint8_t>(packet.size() >> 8),
                                  static_cast<uint8_t>(packet.size())};
    frame.insert(frame.end(), packet.begin(), packet.end());
    size_t sent = 0;
    while (sent < frame.size()) {
        // send may take only part of the frame, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a closed connection into an error here instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = send(data_fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(system_error("the audio stream connection failed"));
        sent += static_cast<size_t>(n);
    }
}

// The first sync packet and the first audio packet go out without delay, so that they arrive first.
// Sync packets also tell the receiver where our control socket is, which is where it sends its
// resend requests.
void RtpSender::send_sync(uint32_t rtp_now, int64_t sender_ns, uint32_t rtp_next, bool first)
{
    if (tcp_) return;
    const auto packet = sync_packet(rtp_now, SenderClock::ntp(sender_ns), rtp_next, first);
    for (const Destination &to : destinations_) {
        if (!to.has_control) continue;
        if (first) {
            send_datagram(control_fd_, to.control, packet.data(), packet.size());
        } else {
            line_.send(control_fd_, to.control, packet.data(), packet.size(), monotonic_ns());
        }
        // Counted per receiver, so one sync to two control ports adds 2.
        stats_.syncs++;
    }
}

// Bytes 4-5 hold the first wanted number and bytes 6-7 the count, both big-endian. First 65534
// with count 3 asks for 65534, 65535 and 0. Shorter datagrams and other types are ignored.
void RtpSender::answer(const uint8_t *request, size_t length, const sockaddr_storage &from)
{
    if (length < 8 || (request[1] & 0x7f) != resend_request_type) return;
    const uint16_t first = static_cast<uint16_t>((request[4] << 8) | request[5]);
    const uint16_t count = static_cast<uint16_t>((request[6] << 8) | request[7]);
    for (uint16_t i = 0; i < count; i++) {
        const uint16_t seqnum = static_cast<uint16_t>(first + i);
        const std::vector<uint8_t> *sent = history_.find(seqnum);
        if (!sent) {
            stats_.resend_misses++;
            continue;
        }
        // The stored packet follows this 4-byte header whole, with its own RTP header and its
        // payload as first sent, so nothing is encoded or encrypted again.
        std::vector<uint8_t> packet = {0x80, resend_answer_type, static_cast<uint8_t>(seqnum >> 8),
                                       static_cast<uint8_t>(seqnum)};
        packet.insert(packet.end(), sent->begin(), sent->end());
        line_.send(control_fd_, from, packet.data(), packet.size(), monotonic_ns());
        stats_.resent++;
    }
}

void RtpSender::serve_until(int64_t until_ns)
{
    if (tcp_) {
        const int64_t left = until_ns - monotonic_ns();
        if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
        return;
    }
    for (;;) {
        line_.release(monotonic_ns());
        const auto next = line_.next_release();
        pollfd fd{control_fd_, POLLIN, 0};
        // Wakes at the earlier of the deadline and the next delayed datagram, so that waiting for
        // requests doesn't hold datagrams back.
        const int ready = poll_until(&fd, 1, next && *next < until_ns ? *next : until_ns);
        if (ready < 0 && errno != EINTR) throw std::runtime_error(system_error("poll failed"));
        if (ready > 0 && (fd.revents & POLLIN)) {
            uint8_t buffer[2048];
            sockaddr_storage from{};
            socklen_t from_length = sizeof(from);
            const ssize_t n = recvfrom(control_fd_, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_length);
            // Requests are read even when answers are off; left in the socket, they would make
            // poll return at once again and again.
            if (n > 0 && answer_resends_) answer(buffer, static_cast<size_t>(n), from);
            continue;
        }
        if (monotonic_ns() >= until_ns) {
            // Lets out what came due while poll was waiting, before control goes back to the
            // caller.
            line_.release(monotonic_ns());
            return;
        }
    }
}

void RtpSender::stream(Packetizer &packetizer, const std::vector<int16_t> &pcm, const StreamPlan &plan,
                       const std::function<void(const StreamStats &, size_t total)> &progress)
{
    answer_resends_ = plan.answer_resends;
    const size_t samples_per_packet = static_cast<size_t>(frames_per_packet) * channel_count;
    // Rounds down: samples that don't fill a last packet are not sent.
    const size_t total = pcm.size() / samples_per_packet;
    // With 1000 packets and a clean tail of 100, the first 900 may be hit by faults. A tail as
    // long as the stream or longer leaves none.
    const size_t faulty = total > plan.clean_tail ? total - plan.clean_tail : 0;
    std::vector<size_t> order = send_order(faulty, plan.faults.reorder, random_);
    for (size_t i = faulty; i < total; i++)
        order.push_back(i);

    const auto latency_ns = static_cast<int64_t>(std::llround(plan.latency * ns_per_frame));
    plan_ = plan;
    // The copy outlives this call, while the caller's output stream may not.
    plan_.timeline = nullptr;
    start_ns_ = clock_.now();
    slots_ = 0;
    int64_t last_progress = monotonic_ns();
    // Packets are made in stream order, so that a reordered one is ready when its turn comes.
    size_t made = 0;
    for (size_t position = 0; position < total; position++) {
        const size_t index = order[position];
        // For the order 0, 3, 1, 2 the second turn makes packets 1 to 3 and sends 3; the next two
        // turns find theirs in the history.
        while (made <= index) {
            // Sequence number and timestamp wrap by the narrowing casts: after 65535 comes 0.
            const auto seqnum = static_cast<uint16_t>(plan.first_seqnum + made);
            const auto timestamp = static_cast<uint32_t>(plan.first_timestamp + made * frames_per_packet);
            history_.add(seqnum, packetizer.packet(pcm.data() + made * samples_per_packet, seqnum, timestamp,
                                                   plan.ssrc, made == 0));
            made++;
        }
        // Each send slot has its time on the sender's clock; the slot's timestamp is due a latency
        // later, which is what the sync packets and the timeline say.
        int64_t slot = clock_.now();
        if (plan.speed > 0) {
            slot = slot_ns(position);
            serve_until(clock_.local_ns(slot));
        } else {
            // A deadline in the past: due datagrams and waiting requests are handled without
            // pacing the stream.
            serve_until(0);
        }
        // Follows the position, not the packet's index, so sync packets and the timeline advance
        // evenly even when packets are reordered.
        const auto slot_timestamp =
            static_cast<uint32_t>(plan.first_timestamp + position * frames_per_packet);
        if (position % sync_interval == 0)
            send_sync(slot_timestamp - plan.latency, slot, slot_timestamp, position == 0);
        if (plan.timeline)
            *plan.timeline << slot_timestamp << ' ' << clock_.local_ns(slot + latency_ns) << '\n';

        // The reference points into the history, where nothing is added before the next turn.
        const std::vector<uint8_t> &packet = *history_.find(static_cast<uint16_t>(plan.first_seqnum + index));
        const bool protected_packet = index == 0 || index >= faulty;
        for (const Destination &to : destinations_) {
            // Drawn per receiver, so they lose different packets. A dropped packet is still in the
            // history and can be had by a resend request.
            if (!protected_packet && chance(random_, plan.faults.loss_percent)) {
                stats_.dropped++;
                continue;
            }
            send_data(packet, to, index == 0);
            if (!protected_packet && chance(random_, plan.faults.duplicate_percent)) {
                send_data(packet, to, false);
                stats_.duplicated++;
            }
        }
        // Counts send slots, whatever the number of receivers, and includes packets that were
        // dropped.
        stats_.packets++;
        slots_ = position + 1;
        const int64_t now = monotonic_ns();
        last_packet_ns_ = now;
        if (progress && now - last_progress >= 250000000) {
            progress(stats_, total);
            last_progress = now;
        }
    }
    if (progress) progress(stats_, total);
}

// Computed from the start rather than added up slot by slot, so rounding errors don't accumulate.
// At speed 2, slot 125 comes 125 * 352 / 2 = 22000 frame times after the start. The speed must be
// above 0.
int64_t RtpSender::slot_ns(size_t position) const
{
    return start_ns_ +
           std::llround(static_cast<double>(position) * frames_per_packet * ns_per_frame / plan_.speed);
}

void RtpSender::play_out()
{
    if (plan_.speed <= 0 || slots_ == 0) return;
    const int64_t end = slot_ns(slots_) + std::llround(plan_.latency * ns_per_frame);
    // Rounds up to the next sync slot not used by stream(): 300 used slots give 375, and 250 give
    // 250, since the last one used was 249.
    for (size_t position = (slots_ + sync_interval - 1) / sync_interval * sync_interval;;
         position += sync_interval) {
        const int64_t slot = slot_ns(position);
        if (slot >= end) break;
        serve_until(clock_.local_ns(slot));
        const auto timestamp = static_cast<uint32_t>(plan_.first_timestamp + position * frames_per_packet);
        send_sync(timestamp - plan_.latency, slot, timestamp, false);
    }
    serve_until(clock_.local_ns(end));
}

void RtpSender::linger(int milliseconds)
{
    // Widened before the multiplication, since 3000 ms in nanoseconds would overflow an int.
    serve_until(last_packet_ns_ + int64_t{milliseconds} * 1000000);
    // Answers to requests served meanwhile may add new delayed datagrams, so the line is asked
    // again until it is empty.
    while (const auto next = line_.next_release())
        serve_until(*next);
}

} // namespace raopsend
