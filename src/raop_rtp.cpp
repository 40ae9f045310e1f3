// SPDX-License-Identifier: MIT
// raop_rtp: one audio stream's session (lifecycle, sockets, pending events) and its two receive
// loops, UDP with resend requests and timing requests, and interleaved TCP. Datagrams and the data
// connection are taken from the sender's address only; every ready socket is served on each pass
// of a loop, a bounded batch each, a socket whose batch came back full is read again before the
// loop sleeps, and a loop sleeps until a socket is readable, an event is pending or has its turn,
// or its next deadline comes. Host events of each kind go out at most at the rate of a
// raop_event_budget; faster ones are folded into the last. An AirPlay 2 stream's datagrams are
// opened (ChaCha20-Poly1305) into a packet of the session's own and queued as clear packets.
#include "raop_rtp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "address_book.h"
#include "c_ptr.h"
#include "netutils.h"
#include "raop_buffer.h"
#include "raop_stream.h"
#include "secure_channel.h"
#include "worker_thread.h"

// The module's log lines: level, then the printf format (kept literal so the compiler checks
// every argument list).
#define LOG_SOCKETS_FAILED LOGGER_INFO, "Initializing sockets failed"
#define LOG_THREAD_FAILED LOGGER_ERR, "Starting the receive thread failed"
#define LOG_CONTROL_PACKET LOGGER_DEBUG, "Got control packet of type 0x%02x"
#define LOG_TIMING_PACKET LOGGER_INFO, "Would have timing packet in queue"
#define LOG_RESEND_REQUEST LOGGER_DEBUG, "Got resend request %d %d"
#define LOG_RESEND_FAILED LOGGER_WARNING, "Resend failed: %d"
#define LOG_TIMING_FAILED LOGGER_WARNING, "Timing request failed: %d"
#define LOG_RATE_BEYOND                                                                                      \
    LOGGER_WARNING, "The sender's clock runs more than %d ppm off this host's: its due times drift"
#define LOG_RATE_WITHIN LOGGER_INFO, "The sender's clock runs within %d ppm of this host's again"
#define LOG_STRANGER LOGGER_WARNING, "Ignoring datagrams from an address other than the sender's"
#define LOG_STRANGER_TCP LOGGER_WARNING, "Refusing a data connection from an address other than the sender's"
#define LOG_UDP_EXIT LOGGER_INFO, "Exiting UDP RAOP thread"
#define LOG_TCP_EXIT LOGGER_INFO, "Exiting TCP RAOP thread"
#define LOG_OUT_OF_MEMORY LOGGER_ERR, "Out of memory in the receive thread: the stream ends"
#define LOG_SELECT_ERROR LOGGER_INFO, "Error in select"
#define LOG_ACCEPTING LOGGER_INFO, "Accepting client"
#define LOG_ACCEPT_ERROR LOGGER_INFO, "Error in accept %d %s"
#define LOG_TCP_CLOSED LOGGER_INFO, "TCP socket closed"
#define LOG_RECV_ERROR LOGGER_INFO, "Error in recv"
#define LOG_PACKET_TOO_LONG LOGGER_INFO, "Error, packet too long %d"
#define LOG_FOLDED LOGGER_INFO, "Folded %u events of the stream that came faster than %d a second"
#define LOG_RECEIVE_BUFFERS LOGGER_DEBUG, "Receive buffers of %d bytes for %u frames of latency"
#define LOG_AUDIO_DROPPED LOGGER_WARNING, "Dropped audio packets that were short or failed their tag: %u"
#define LOG_AUDIO_KEY_FAILED LOGGER_ERR, "No cipher for the audio key: every audio packet is dropped"

namespace
{

constexpr size_t max_packet = RAOP_BUFFER_MAX_PACKET; // largest RTP packet the buffer takes
constexpr size_t min_packet = RAOP_BUFFER_MIN_PACKET; // the RTP header
constexpr size_t frame_header = 4;                    // '$', channel, 16-bit length
constexpr size_t resend_header = 4;                   // a retransmission's header before the packet
constexpr unsigned char type_sync = 0x54;
constexpr unsigned char type_resend_reply = 0x56;
constexpr unsigned char type_timing_reply = 0x53;
constexpr size_t sync_packet_length = clock_sync_wire::sync_length;
constexpr size_t timing_packet_length = clock_sync_wire::timing_length;
// Datagrams read from one socket in one pass: a flood at one port takes no more than its share.
constexpr int batch_size = 32;
// The timeline reads one sync packet in this time; one that comes sooner waits for it (take_sync).
constexpr int64_t sync_gap_ns = 10'000'000;
// The receive buffers of the data and control sockets (SO_RCVBUF) hold the packets of the
// sender's latency (raop_stream_default_latency_ns while no sync told it): as many datagrams of the
// stream's largest packet (its frames uncompressed, with the RTP and ALAC headers), each with
// what the kernel counts for a datagram beyond its bytes (receive_datagram_overhead: its sk_buff
// and shared info, 832 bytes for a small one on loopback, and the rounding of its allocation; a
// 1436-byte datagram counts 2304). Never less than the socket's default, never more than
// net.core.rmem_max allows (SO_RCVBUF is clamped to it; SO_RCVBUFFORCE, which would pass it, is
// not used). The kernel keeps twice the value set and counts every datagram's whole allocation
// against that: half the room wanted is set.
constexpr size_t receive_packet_extra = min_packet + 16; // the RTP header and the ALAC frame's
constexpr size_t receive_datagram_overhead = 1024;
// The log line of folded events comes when the stream ends, and while it goes on at most this often.
constexpr int64_t folded_log_interval_ns = 10'000'000'000;
// An AirPlay 2 datagram: the RTP header, the ciphertext, the tag and the nonce's last 8 bytes (its
// first 4 are zero); the header's timestamp and SSRC are the AAD.
constexpr size_t sealed_tag = secure_frame::tag_bytes;
constexpr size_t sealed_nonce_tail = 8;
constexpr size_t sealed_trailer = sealed_tag + sealed_nonce_tail;
constexpr size_t sealed_aad_offset = 4;
constexpr size_t sealed_aad = 8;
// Dropped AirPlay 2 datagrams are logged at most this often (and when the stream ends).
constexpr int64_t dropped_log_interval_ns = 10'000'000'000;
// A timed stream's data socket (and its timing socket, whose replies carry the kernel's receive
// time) is read in batches: after a read that found audio, the loop does not wait for those
// sockets for up to this long, or 1 / batch_wait_latency_fraction of the sender's latency if that
// is shorter, and reads them on its next wake for anything else or when the time is up. Every
// frame then reaches the host long before its due time, with one wake for several packets.
constexpr int64_t batch_wait_max_ns = 200'000'000;
constexpr double batch_wait_latency_fraction = 8;
constexpr int64_t no_deadline = INT64_MAX;
// A missing packet is given up when it is due: without sync packets, that many ns after the
// arrival of the stream's first frame, counted on from there (the latency senders keep).
constexpr int64_t default_latency_ns = raop_stream_default_latency_ns;
// Output pacing: a burst of this many seconds ahead of real time, then the stream's rate with
// this margin for a sender clock that runs fast.
constexpr double pace_burst_s = 3.0;
constexpr double pace_margin = 1.01;

int64_t monotonic_ns()
{
    return raop_stream_now_ns();
}

uint32_t read_be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Owns one descriptor and closes it unless it was released.
class socket_fd
{
  public:
    explicit socket_fd(int fd = -1) : fd_(fd) {}
    socket_fd(const socket_fd &) = delete;
    socket_fd &operator=(const socket_fd &) = delete;
    socket_fd(socket_fd &&other) noexcept : fd_(other.release()) {}
    socket_fd &operator=(socket_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~socket_fd() { reset(-1); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so that the forms compare equal.
struct peer_address {
    unsigned char bytes[16] = {};

    static std::optional<peer_address> of(const unsigned char *address, int length)
    {
        peer_address a;
        if (length == 4) {
            a.bytes[10] = a.bytes[11] = 0xff;
            std::memcpy(a.bytes + 12, address, 4);
        } else if (length == 16) {
            std::memcpy(a.bytes, address, 16);
        } else {
            return std::nullopt;
        }
        return a;
    }
    static std::optional<peer_address> of(const sockaddr_storage &saddr)
    {
        int length = 0;
        const unsigned char *address = netutils_get_address(const_cast<sockaddr_storage *>(&saddr), &length);
        return address ? of(address, length) : std::nullopt;
    }
    bool is_ipv4() const
    {
        static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(bytes, prefix, sizeof prefix) == 0;
    }
    bool operator==(const peer_address &other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};

// What the receive loop keeps of the sender's sync packets itself: whether one came since the
// timeline (re)started, when the last one that was read arrived, and whether the next with the
// extension bit may restart the timeline: once after the start, then once for each RECORD or FLUSH
// since the last that did (the session's `restarts` beyond `restarts_seen`).
// A sync that came sooner than sync_gap_ns after the last one read waits in `held_packet`.
struct sync_state {
    bool synced = false;
    int64_t arrival_ns = 0;
    bool restart_allowed = true;
    unsigned restarts_seen = 0;
    bool held = false;
    std::array<unsigned char, clock_sync_wire::sync_length> held_packet{};
    int64_t held_arrival_ns = 0;
};

// The result of serving one socket: the datagrams read, and those of them handed on (the sender's).
struct served {
    int read = 0;
    int handed = 0;
};

// The sequence numbers queued lately, for a sender that sends every packet more than once: those
// of the `span` numbers up to the highest queued (`top`), one bit each at seqnum % span.
class seen_numbers
{
  public:
    static constexpr unsigned span = 512; // more than a window of 352-frame packets

    bool seen(uint16_t seqnum) const
    {
        const int behind = int16_t(uint16_t(top_ - seqnum));
        return any_ && behind >= 0 && behind < int(span) && get(seqnum);
    }
    void mark(uint16_t seqnum)
    {
        const int ahead = int16_t(uint16_t(seqnum - top_));
        if (!any_ || ahead >= int(span) || ahead <= -int(span)) {
            clear(); // the first, or the buffer started a new window far from the last
        } else {
            for (int k = 1; k <= ahead; k++)
                put(uint16_t(top_ + k), false);
        }
        if (!any_ || ahead > 0) top_ = seqnum;
        any_ = true;
        put(seqnum, true);
    }
    // The numbers from `seqnum` on are new again (a FLUSH expects them next).
    void forget_from(uint16_t seqnum)
    {
        const int behind = int16_t(uint16_t(top_ - seqnum));
        if (!any_ || behind < 0) return;
        if (behind >= int(span)) {
            clear();
            return;
        }
        for (int k = 0; k <= behind; k++)
            put(uint16_t(seqnum + k), false);
        top_ = uint16_t(seqnum - 1);
    }
    void clear()
    {
        any_ = false;
        bits_.fill(0);
    }
    // The number after the highest queued; -1 before any.
    int next() const { return any_ ? uint16_t(top_ + 1) : -1; }

  private:
    bool get(uint16_t seqnum) const { return (bits_[(seqnum % span) / 64] >> (seqnum % 64)) & 1; }
    void put(uint16_t seqnum, bool on)
    {
        uint64_t &word = bits_[(seqnum % span) / 64];
        const uint64_t bit = uint64_t(1) << (seqnum % 64);
        word = on ? word | bit : word & ~bit;
    }

    bool any_ = false;
    uint16_t top_ = 0;
    std::array<uint64_t, span / 64> bits_{};
};

using cipher_ctx = c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// An AirPlay 2 stream's audio (raop_rtp_set_audio_key): every datagram is opened into `plain`, the
// clear packet that is queued. Set while idle, then the receive thread's own.
struct sealed_audio {
    bool on = false;
    cipher_ctx cipher;                      // keyed once (OpenSSL wipes the key when it frees it)
    std::unique_ptr<unsigned char[]> plain; // max_packet bytes: the header and the plaintext
    seen_numbers seen;
    // seen.next(), for the RTSP thread (raop_rtp_next_seq).
    std::atomic<int> next{-1};
    unsigned dropped = 0; // not logged yet
    bool dropped_logged = false;
    int64_t dropped_logged_ns = 0;
};

} // namespace

struct raop_rtp_s {
    logger_t *logger = nullptr;
    raop_callbacks_t callbacks{};
    raop_buffer_t *buffer = nullptr;
    // What the host sees of the stream (raop_rtp_set_stream); without one the receive thread
    // calls the callback record itself.
    raop_stream_ptr stream;

    // The address datagrams and the data connection are taken from and requests go to: the RTSP
    // peer's when the receiver named it, else the SDP connection address.
    sockaddr_storage remote_saddr{};
    socklen_t remote_saddr_len = 0;
    std::optional<peer_address> peer;

    // The receive thread; its mutex guards the run state and the pending events.
    worker_thread thread;
    bool receiving GUARDED_BY(thread.mutex()) = false; // from a start until the loop ends
    float volume GUARDED_BY(thread.mutex()) = 0.0f;
    int volume_changed GUARDED_BY(thread.mutex()) = 0;
    std::unique_ptr<unsigned char[]> metadata GUARDED_BY(thread.mutex());
    int metadata_len GUARDED_BY(thread.mutex()) = 0;
    std::unique_ptr<unsigned char[]> coverart GUARDED_BY(thread.mutex());
    int coverart_len GUARDED_BY(thread.mutex()) = 0;
    std::array<char, 64> coverart_type GUARDED_BY(thread.mutex()){}; // its Content-Type
    raop_coverart_callback_t coverart_callback = nullptr;            // set while idle
    // The next sequence number to expect (outside 0..65535: none).
    std::optional<int> flush GUARDED_BY(thread.mutex());
    // Pending events replaced by a newer one of their kind before the host had them.
    unsigned folded GUARDED_BY(thread.mutex()) = 0;
    // RECORDs and FLUSHes so far (raop_rtp_record, raop_rtp_flush; written under the mutex, read by
    // the receive thread at each sync with the extension bit).
    std::atomic<unsigned> restarts{0};
    // An audio packet of the sender was queued since the start.
    std::atomic<bool> audio_started{false};
    // TCP: the data connection is awaited (set at start, cleared by the first wait and when the
    // receive thread ends) and has been accepted. data_cond signals both.
    int data_awaited GUARDED_BY(thread.mutex()) = 0;
    int data_connected GUARDED_BY(thread.mutex()) = 0;
    std::condition_variable data_cond;

    // Written by start, then used only by the receive thread until stop has joined it (the wake
    // descriptor is written by any thread).
    unsigned short control_rport = 0;
    unsigned short timing_rport = 0;
    socket_fd csock, tsock, dsock, wake;
    bool sockets_udp = false; // which transport the open sockets serve
    unsigned short control_lport = 0;
    unsigned short timing_lport = 0;
    unsigned short data_lport = 0;

    // The receive thread's own.
    unsigned short control_seqnum = 0;
    unsigned strangers = 0;
    unsigned resend_failures = 0;
    bool timing_logged = false;
    bool rate_beyond = false; // the sender's clock was last seen beyond the rates followed
    sync_state sync;
    // The stream's timeline when the session has no stream of its own (raop_rtp_set_stream):
    // timing requests, replies and sync packets go to it instead.
    std::unique_ptr<clock_sync> own_clock;
    unsigned timing_requests = 0;
    int64_t next_timing_ns = 0;
    // A timed stream's audio is read in batches (set at the start).
    bool batched = false;
    // Pacing: frames the host may still get at once, refilled at the stream's rate; the first burst
    // comes from the pool when there is one.
    bool paced = true;               // set before the start
    std::shared_ptr<pace_pool> pace; // set before the start
    double tokens = 0;
    int64_t refilled_ns = 0;
    // Host events: a budget per kind, when the next pending one has its turn, the folded ones not
    // logged yet and when that was last logged.
    raop_event_budget volume_budget, metadata_budget, coverart_budget;
    int64_t events_due = INT64_MAX;
    unsigned folded_unlogged = 0;
    int64_t folded_logged_ns = 0;
    // The receive buffers: the socket's default (read when the sockets open) and the latency in
    // frames they were last sized for.
    int default_rcvbuf = 0;
    std::optional<uint32_t> buffered_latency;
    // Frame `anchor_rtp` arrived at `anchor_ns`: the timeline while no sync packet came.
    bool anchored = false;
    uint32_t anchor_rtp = 0;
    int64_t anchor_ns = 0;
    // An AirPlay 2 stream's cipher and packet.
    sealed_audio sealed;
};

namespace
{

// Reads "IN IP4 <address>" or "IN IP6 <address>" into remote_saddr. An address holding a ':' is
// IPv6 whatever the address type says.
int raop_rtp_parse_remote(raop_rtp_t *raop_rtp, const char *remote)
{
    std::string_view value(remote);
    size_t space = value.find(' ');
    if (space == std::string_view::npos || value.substr(0, space) != "IN") return -1;
    value.remove_prefix(space + 1);
    space = value.find(' ');
    if (space == std::string_view::npos) return -1;
    std::string_view type = value.substr(0, space);
    int family;
    if (type == "IP4") {
        family = AF_INET;
    } else if (type == "IP6") {
        family = AF_INET6;
    } else {
        return -1;
    }
    const char *address = value.data() + space + 1;
    if (*address == '\0') return -1;
    if (std::strchr(address, ':')) family = AF_INET6;
    int len =
        netutils_parse_address(family, address, &raop_rtp->remote_saddr, sizeof(raop_rtp->remote_saddr));
    if (len < 0) return -1;
    raop_rtp->remote_saddr_len = static_cast<socklen_t>(len);
    raop_rtp->peer = peer_address::of(raop_rtp->remote_saddr);
    return 0;
}

bool use_ipv6(const raop_rtp_t *raop_rtp)
{
    return raop_rtp->remote_saddr.ss_family == AF_INET6;
}

// The sender's address at `port`, in the family of the session's sockets.
socklen_t peer_saddr(const raop_rtp_t *raop_rtp, unsigned short port, sockaddr_storage &saddr)
{
    saddr = raop_rtp->remote_saddr;
    if (saddr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(saddr).sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    reinterpret_cast<sockaddr_in &>(saddr).sin_port = htons(port);
    return sizeof(sockaddr_in);
}

// Whether a datagram or connection from `saddr` belongs to the stream. The first one from
// elsewhere is logged; the rest are only counted.
bool from_sender(raop_rtp_t *raop_rtp, const sockaddr_storage &saddr)
{
    std::optional<peer_address> from = peer_address::of(saddr);
    if (from && raop_rtp->peer && *from == *raop_rtp->peer) {
        // A link-local sender is reached through the interface its datagrams come in on.
        if (saddr.ss_family == AF_INET6 && raop_rtp->remote_saddr.ss_family == AF_INET6) {
            auto &mine = reinterpret_cast<sockaddr_in6 &>(raop_rtp->remote_saddr);
            if (mine.sin6_scope_id == 0)
                mine.sin6_scope_id = reinterpret_cast<const sockaddr_in6 &>(saddr).sin6_scope_id;
        }
        return true;
    }
    if (raop_rtp->strangers++ == 0) logger_log(raop_rtp->logger, LOG_STRANGER);
    return false;
}

// What net.core.rmem_max allows SO_RCVBUF to set (INT_MAX when it cannot be read: the kernel
// clamps the value itself).
int receive_buffer_max()
{
    static const int max = [] {
        long value = 0;
        FILE *file = std::fopen("/proc/sys/net/core/rmem_max", "r");
        if (file) {
            if (std::fscanf(file, "%ld", &value) != 1) value = 0;
            std::fclose(file);
        }
        return value > 0 && value < INT32_MAX ? int(value) : INT32_MAX;
    }();
    return max;
}

// The frames of `latency`, or of raop_stream_default_latency_ns when it is 0 (not known).
uint64_t latency_or_default(const raop_rtp_t *raop_rtp, uint32_t latency)
{
    const uint64_t rate = std::max<uint32_t>(raop_buffer_get_config(raop_rtp->buffer)->sample_rate, 1);
    return latency > 0 ? latency : uint64_t(raop_stream_default_latency_ns / 1'000'000'000) * rate;
}

// Logs the data socket's receive buffer as the kernel keeps it.
void log_receive_buffers(raop_rtp_t *raop_rtp)
{
    int kept = 0;
    socklen_t kept_length = sizeof kept;
    if (raop_rtp->buffered_latency &&
        getsockopt(raop_rtp->dsock.get(), SOL_SOCKET, SO_RCVBUF, &kept, &kept_length) == 0)
        logger_log(raop_rtp->logger, LOG_RECEIVE_BUFFERS, kept,
                   unsigned(latency_or_default(raop_rtp, *raop_rtp->buffered_latency)));
}

// Sizes the data and control sockets' receive buffers for `latency` frames of the sender's
// latency (0: not known, raop_stream_default_latency_ns); see receive_datagram_overhead. Does
// nothing when they are sized for it already; logs what it did with `log`.
void size_receive_buffers(raop_rtp_t *raop_rtp, uint32_t latency, bool log)
{
    if (!raop_rtp->sockets_udp || !raop_rtp->dsock || !raop_rtp->csock) return;
    if (raop_rtp->buffered_latency == latency) return;
    const alac_config_t *config = raop_buffer_get_config(raop_rtp->buffer);
    const uint64_t frames = latency_or_default(raop_rtp, latency);
    const uint64_t frame_length = std::max<uint32_t>(config->frame_length, 1);
    const uint64_t packets = (frames + frame_length - 1) / frame_length + 1;
    const uint64_t datagram = frame_length * 4 + receive_packet_extra + receive_datagram_overhead;
    const uint64_t wanted =
        std::max<uint64_t>(packets * datagram, uint64_t(std::max(raop_rtp->default_rcvbuf, 0)));
    const int value = int(std::min<uint64_t>((wanted + 1) / 2, uint64_t(receive_buffer_max())));
    for (const socket_fd *sock : {&raop_rtp->dsock, &raop_rtp->csock})
        (void)setsockopt(sock->get(), SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    raop_rtp->buffered_latency = latency;
    if (log) log_receive_buffers(raop_rtp);
}

// Opens the sockets on system-chosen ports: control, timing and data with UDP, one listening data
// socket with TCP, and the wake descriptor. On failure nothing stays open and the session is
// unchanged.
int raop_rtp_init_sockets(raop_rtp_t *raop_rtp, int use_udp)
{
    const int ipv6 = use_ipv6(raop_rtp);
    unsigned short cport = 0, tport = 0, dport = 0;
    socket_fd csock, tsock, dsock;
    socket_fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return -1;
    if (use_udp) {
        csock.reset(netutils_init_socket(&cport, ipv6, 1));
        tsock.reset(netutils_init_socket(&tport, ipv6, 1));
        if (!csock || !tsock) return -1;
    }
    dsock.reset(netutils_init_socket(&dport, ipv6, use_udp));
    if (!dsock) return -1;
    if (!use_udp && listen(dsock.get(), 1) < 0) return -1;

    raop_rtp->csock = std::move(csock);
    raop_rtp->tsock = std::move(tsock);
    raop_rtp->dsock = std::move(dsock);
    raop_rtp->wake = std::move(wake);
    raop_rtp->control_lport = cport;
    raop_rtp->timing_lport = tport;
    raop_rtp->data_lport = dport;
    if (use_udp) {
        int value = 0;
        socklen_t length = sizeof value;
        raop_rtp->default_rcvbuf =
            getsockopt(raop_rtp->dsock.get(), SOL_SOCKET, SO_RCVBUF, &value, &length) == 0 ? value : 0;
    }
    return 0;
}

void close_sockets(raop_rtp_t *raop_rtp)
{
    raop_rtp->csock.reset();
    raop_rtp->tsock.reset();
    raop_rtp->dsock.reset();
    raop_rtp->wake.reset();
}

// The sockets for `use_udp`: those open already when they serve it, else new ones. Called with
// the thread's mutex held, while no receive thread runs.
int ensure_sockets(raop_rtp_t *raop_rtp, int use_udp)
{
    if (raop_rtp->dsock && raop_rtp->sockets_udp == (use_udp != 0)) return 0;
    close_sockets(raop_rtp);
    if (raop_rtp_init_sockets(raop_rtp, use_udp) < 0) return -1;
    raop_rtp->sockets_udp = use_udp != 0;
    // The sender's latency is not known before its first sync.
    raop_rtp->buffered_latency.reset();
    size_receive_buffers(raop_rtp, 0, false);
    return 0;
}

void write_ports(const raop_rtp_t *raop_rtp, unsigned short *control_lport, unsigned short *timing_lport,
                 unsigned short *data_lport)
{
    if (control_lport) *control_lport = raop_rtp->control_lport;
    if (timing_lport) *timing_lport = raop_rtp->timing_lport;
    if (data_lport) *data_lport = raop_rtp->data_lport;
}

// Wakes the receive thread for a pending event or a stop. Called with the thread's mutex held, so the
// descriptor stays open meanwhile.
void wake_thread(raop_rtp_t *raop_rtp)
{
    if (!raop_rtp->wake) return;
    const uint64_t one = 1;
    (void)!write(raop_rtp->wake.get(), &one, sizeof one);
}

void drain_wake(raop_rtp_t *raop_rtp)
{
    uint64_t count;
    (void)!read(raop_rtp->wake.get(), &count, sizeof count);
}

void drain_held_audio(raop_rtp_t *raop_rtp);

// Logs the events folded since the last line: when the stream ends (`final`), and while it goes on
// at most every folded_log_interval_ns.
void log_folded(raop_rtp_t *raop_rtp, unsigned folded, int64_t now, bool final)
{
    raop_rtp->folded_unlogged += folded;
    if (raop_rtp->folded_unlogged == 0) return;
    if (!final && now - raop_rtp->folded_logged_ns < folded_log_interval_ns) return;
    logger_log(raop_rtp->logger, LOG_FOLDED, raop_rtp->folded_unlogged, int(raop_event_budget::rate));
    raop_rtp->folded_unlogged = 0;
    raop_rtp->folded_logged_ns = now;
}

// Logs the AirPlay 2 datagrams dropped since the last line: the first at once, then at most every
// dropped_log_interval_ns, and the rest when the stream ends (`final`).
void log_dropped(raop_rtp_t *raop_rtp, int64_t now, bool final)
{
    sealed_audio &audio = raop_rtp->sealed;
    if (audio.dropped == 0) return;
    if (!final && audio.dropped_logged && now - audio.dropped_logged_ns < dropped_log_interval_ns) return;
    logger_log(raop_rtp->logger, LOG_AUDIO_DROPPED, audio.dropped);
    audio.dropped = 0;
    audio.dropped_logged = true;
    audio.dropped_logged_ns = now;
}

// Applies the pending events on the receive thread, each to its host callback, in the order
// volume, flush, metadata, cover art, then a folded timeline callback of the stream. Each kind but
// the flush goes only when its budget has a token; one that has none stays pending (a newer one
// replaces it) and raop_rtp->events_due tells when its turn comes. With `final` (the stream ends)
// every pending event goes, so the host has them before audio_close. Returns 1 when the session is
// stopping or the host ended the stream, else 0.
int raop_rtp_process_events(raop_rtp_t *raop_rtp, void *handle, bool final = false)
{
    const int64_t now = monotonic_ns();
    float volume = 0.0f;
    bool volume_due = false;
    int running;
    std::optional<int> flush;
    std::unique_ptr<unsigned char[]> metadata, coverart;
    int metadata_len = 0, coverart_len = 0;
    std::array<char, 64> coverart_type{};
    unsigned folded;
    {
        checked_lock lock(raop_rtp->thread.mutex());
        running = raop_rtp->thread.should_run() && !(raop_rtp->stream && raop_rtp->stream->ended());
        if (raop_rtp->volume_changed && (final || raop_rtp->volume_budget.take(now))) {
            volume_due = true;
            volume = raop_rtp->volume;
            raop_rtp->volume_changed = 0;
        }
        flush = raop_rtp->flush;
        raop_rtp->flush.reset();
        if (raop_rtp->metadata && (final || raop_rtp->metadata_budget.take(now))) {
            metadata = std::move(raop_rtp->metadata);
            metadata_len = raop_rtp->metadata_len;
            raop_rtp->metadata_len = 0;
        }
        if (raop_rtp->coverart && (final || raop_rtp->coverart_budget.take(now))) {
            coverart = std::move(raop_rtp->coverart);
            coverart_len = raop_rtp->coverart_len;
            raop_rtp->coverart_len = 0;
            coverart_type = raop_rtp->coverart_type;
        }
        int64_t due = no_deadline;
        if (raop_rtp->volume_changed) due = std::min(due, raop_rtp->volume_budget.next_ns(now));
        if (raop_rtp->metadata) due = std::min(due, raop_rtp->metadata_budget.next_ns(now));
        if (raop_rtp->coverart) due = std::min(due, raop_rtp->coverart_budget.next_ns(now));
        raop_rtp->events_due = due;
        folded = std::exchange(raop_rtp->folded, 0u);
    }

    const raop_callbacks_t &cb = raop_rtp->callbacks;
    if (volume_due && cb.audio_volume) cb.audio_volume(cb.opaque, handle, volume);
    if (flush) {
        // What still waits in the socket is sorted with the rest: the buffer drops the audio before
        // the FLUSH's sequence number and keeps what the sender sent from it on.
        drain_held_audio(raop_rtp);
        raop_buffer_flush(raop_rtp->buffer, *flush);
        if (*flush >= 0 && *flush <= 0xffff) {
            raop_rtp->sealed.seen.forget_from(uint16_t(*flush));
        } else {
            raop_rtp->sealed.seen.clear();
        }
        raop_rtp->sealed.next = raop_rtp->sealed.seen.next();
        raop_rtp->sync.synced = false;
        raop_rtp->sync.held = false; // of the flushed timeline
        if (raop_rtp->own_clock) raop_rtp->own_clock->restart();
        raop_rtp->anchored = false;
        if (raop_rtp->stream) {
            raop_rtp->stream->flush(monotonic_ns());
        } else if (cb.audio_flush) {
            cb.audio_flush(cb.opaque, handle);
        }
    }
    if (metadata && cb.audio_metadata) cb.audio_metadata(cb.opaque, handle, metadata.get(), metadata_len);
    if (coverart && raop_rtp->coverart_callback) {
        raop_rtp->coverart_callback(cb.opaque, handle, coverart_type.data(), coverart.get(), coverart_len);
    } else if (coverart && cb.audio_coverart && std::strcmp(coverart_type.data(), "image/jpeg") == 0) {
        cb.audio_coverart(cb.opaque, handle, coverart.get(), coverart_len);
    }
    if (raop_rtp->stream) {
        raop_rtp->stream->deliver_folded(now, final);
        folded += raop_rtp->stream->take_folded();
    }
    log_folded(raop_rtp, folded, now, final);
    return running ? 0 : 1;
}

// When the next pending event, or the stream's folded timeline callback, has its turn.
int64_t events_due(raop_rtp_t *raop_rtp, int64_t now)
{
    const int64_t stream_due = raop_rtp->stream ? raop_rtp->stream->next_event_ns(now) : no_deadline;
    return std::min(raop_rtp->events_due, stream_due);
}

void *open_stream(raop_rtp_t *raop_rtp)
{
    const alac_config_t *config = raop_buffer_get_config(raop_rtp->buffer);
    const raop_callbacks_t &cb = raop_rtp->callbacks;
    if (raop_rtp->stream) {
        return raop_rtp->stream->open(config->bit_depth, config->channels,
                                      static_cast<int>(config->sample_rate),
                                      static_cast<int>(config->frame_length), raop_rtp->control_rport,
                                      raop_rtp->timing_rport, monotonic_ns());
    }
    return cb.audio_open(cb.opaque, config->bit_depth, config->channels,
                         static_cast<int>(config->sample_rate));
}

// The receive thread's last steps: events still pending reach the host, then audio_close; a
// thread that ended by itself leaves the session stopped, for the next start or stop to join.
// `handle` is empty when the stream ended before the host heard of it (memory ran out while it
// was made): then nothing reaches the host.
void close_stream(raop_rtp_t *raop_rtp, std::optional<void *> handle)
{
    log_dropped(raop_rtp, monotonic_ns(), true);
    if (handle) raop_rtp_process_events(raop_rtp, *handle, true);
    {
        checked_lock lock(raop_rtp->thread.mutex());
        raop_rtp->receiving = false;
        raop_rtp->data_awaited = 0;
    }
    raop_rtp->data_cond.notify_all();
    if (!handle) return;
    if (raop_rtp->stream) {
        raop_rtp->stream->close();
    } else {
        raop_rtp->callbacks.audio_close(raop_rtp->callbacks.opaque, *handle);
    }
}

// Runs a receive loop on the receive thread: opens the stream, runs `loop(handle)` until the
// session stops or the stream ends, then closes it. Memory that runs out on the way (std::bad_alloc
// from the stream's timeline or ring) ends this stream, never the process: the host's connection
// is closed as for a stream the host ended.
template <typename Loop> void run_stream(raop_rtp_t *raop_rtp, bool tcp, Loop loop)
{
    std::optional<void *> handle;
    try {
        handle = open_stream(raop_rtp);
        loop(*handle);
    } catch (const std::bad_alloc &) {
        logger_log(raop_rtp->logger, LOG_OUT_OF_MEMORY);
        if (raop_rtp->stream) raop_rtp->stream->end();
    }
    if (tcp) {
        logger_log(raop_rtp->logger, LOG_TCP_EXIT);
    } else {
        logger_log(raop_rtp->logger, LOG_UDP_EXIT);
    }
    close_stream(raop_rtp, handle);
}

uint32_t sample_rate(const raop_rtp_t *raop_rtp)
{
    return std::max<uint32_t>(raop_buffer_get_config(raop_rtp->buffer)->sample_rate, 1);
}

// When frame `rtp` is meant to be heard, the time until which a missing packet is asked for
// again: once sync packets came, from the stream's timeline; before that, from the arrival of the
// stream's first frame plus the latency senders keep.
int64_t due_ns(const raop_rtp_t *raop_rtp, uint32_t rtp)
{
    const double ns_per_frame = 1e9 / sample_rate(raop_rtp);
    if (raop_rtp->sync.synced) {
        std::optional<int64_t> due =
            raop_rtp->stream ? raop_rtp->stream->due_ns(rtp) : raop_rtp->own_clock->due_ns(rtp);
        if (due) return *due;
    }
    if (!raop_rtp->anchored) return no_deadline;
    return raop_rtp->anchor_ns + default_latency_ns +
           int64_t(int32_t(rtp - raop_rtp->anchor_rtp) * ns_per_frame);
}

// The time from which `frames` more frames may go to the host without running ahead of real time
// by more than the burst (`now` when they may go at once).
int64_t paced_until(raop_rtp_t *raop_rtp, int64_t now, int frames)
{
    const double rate = sample_rate(raop_rtp) * pace_margin;
    const double burst = pace_burst_s * sample_rate(raop_rtp);
    if (raop_rtp->refilled_ns == 0) {
        // The first frames of the start: the burst, the stream's own or what the pool gives.
        const double seconds = raop_rtp->pace ? raop_rtp->pace->take(pace_burst_s, now) : pace_burst_s;
        raop_rtp->tokens = seconds * sample_rate(raop_rtp);
        raop_rtp->refilled_ns = now;
    }
    raop_rtp->tokens = std::min(burst, raop_rtp->tokens + double(now - raop_rtp->refilled_ns) * rate / 1e9);
    raop_rtp->refilled_ns = now;
    if (raop_rtp->tokens >= frames) return now;
    return now + int64_t((frames - raop_rtp->tokens) * 1e9 / rate) + 1;
}

// Hands the host every frame that may go out at `now`, in order: a packet that arrived at once, a
// missing one as silence once its due time has come (at once when no resend can come), an
// undecodable first packet once the next one sizes it or its due time has come, none faster than
// the pacing allows; then asks again for the missing packets whose time has come.
// Returns the next deadline.
int64_t deliver(raop_rtp_t *raop_rtp, void *handle, int64_t now, bool no_resend)
{
    const raop_callbacks_t &cb = raop_rtp->callbacks;
    const int frame_length = int(raop_buffer_get_config(raop_rtp->buffer)->frame_length);
    int64_t deadline = no_deadline;
    for (;;) {
        uint32_t timestamp = 0;
        const int state = raop_buffer_head(raop_rtp->buffer, &timestamp);
        if (state == RAOP_BUFFER_EMPTY) break;
        if (!raop_rtp->anchored) {
            raop_rtp->anchored = true;
            raop_rtp->anchor_rtp = timestamp;
            raop_rtp->anchor_ns = now;
        }
        // An undecodable first packet waits for the next one, whose timestamp gives its length.
        if ((state == RAOP_BUFFER_MISSING && !no_resend) || state == RAOP_BUFFER_UNSIZED) {
            const int64_t due = due_ns(raop_rtp, timestamp);
            if (due > now) {
                deadline = std::min(deadline, due);
                break;
            }
        }
        if (raop_rtp->paced) {
            const int64_t allowed = paced_until(raop_rtp, now, frame_length);
            if (allowed > now) {
                deadline = std::min(deadline, allowed);
                break;
            }
        }
        int length = 0;
        const void *frames = raop_buffer_take(raop_rtp->buffer, &length, &timestamp);
        if (!frames) break;
        raop_rtp->tokens -= length / 4;
        if (length <= 0) continue;
        if (raop_rtp->stream) {
            raop_rtp->stream->write(timestamp, frames, length, now);
        } else {
            cb.audio_write(cb.opaque, handle, frames, length);
        }
    }
    if (!no_resend)
        deadline = std::min(
            deadline, raop_buffer_request_resends(raop_rtp->buffer, now, raop_rtp_resend_callback, raop_rtp));
    return deadline;
}

// Waits until a descriptor is readable or `deadline` (CLOCK_MONOTONIC ns) comes. Returns the
// poll result; an interrupted wait counts as a timeout.
int wait_readable(pollfd *fds, nfds_t count, int64_t deadline)
{
    int timeout = -1;
    if (deadline != no_deadline) {
        const int64_t left = deadline - monotonic_ns();
        timeout = left <= 0 ? 0 : int(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
    }
    int ret = poll(fds, count, timeout);
    if (ret < 0 && errno == EINTR) return 0;
    return ret;
}

// Reads up to batch_size datagrams from `fd` without waiting and hands those from the sender to
// `handle(length, arrival)` (netutils_recv_datagram's arrival: the kernel's receive time where the
// socket keeps it). Returns the count read (a full batch: more may wait) and handed on.
template <typename Handle>
served serve_socket(raop_rtp_t *raop_rtp, int fd, unsigned char *packet, Handle handle)
{
    served result;
    while (result.read < batch_size) {
        sockaddr_storage saddr{};
        int64_t arrival = 0;
        ssize_t len = netutils_recv_datagram(fd, packet, max_packet, &saddr, &arrival);
        if (len < 0) break;
        result.read++;
        if (!from_sender(raop_rtp, saddr)) continue;
        handle(static_cast<size_t>(len), arrival);
        result.handed++;
    }
    return result;
}

// How long a timed stream's audio may wait in its socket before the loop reads it: a fraction of
// the sender's latency, at most batch_wait_max_ns; 0 (read at once) before a sync packet told it.
int64_t batch_wait_ns(raop_rtp_t *raop_rtp)
{
    const uint32_t latency = raop_rtp->stream->latency_frames();
    if (latency == 0) return 0;
    const double ns = double(latency) * 1e9 / sample_rate(raop_rtp) / batch_wait_latency_fraction;
    return std::min<int64_t>(batch_wait_max_ns, int64_t(ns));
}

// Sends the timing request the stream's timeline writes (and remembers for its reply). Its send
// time is read just before it leaves: time the loop spent since `now` would count as the
// request's way to the sender and tilt the estimate of the sender's clock.
void send_timing_request(raop_rtp_t *raop_rtp)
{
    const int64_t now = monotonic_ns();
    std::array<unsigned char, clock_sync_wire::timing_length> request{};
    size_t length = request.size();
    if (raop_rtp->stream) {
        length = raop_rtp->stream->timing_request(now, request.data(), request.size());
    } else {
        raop_rtp->own_clock->timing_request(now, request);
    }
    sockaddr_storage to{};
    socklen_t to_len = peer_saddr(raop_rtp, raop_rtp->timing_rport, to);
    if (sendto(raop_rtp->tsock.get(), request.data(), length, 0, reinterpret_cast<sockaddr *>(&to), to_len) <
            0 &&
        raop_rtp->timing_requests == 0)
        logger_log(raop_rtp->logger, LOG_TIMING_FAILED, errno);
    raop_rtp->timing_requests++;
    raop_rtp->next_timing_ns =
        raop_rtp->stream ? raop_rtp->stream->next_request_ns() : raop_rtp->own_clock->next_request_ns();
}

// Logs when the sender's clock goes beyond the rates its timeline follows, and when it is back.
void check_rate(raop_rtp_t *raop_rtp)
{
    const bool beyond = raop_rtp->stream ? raop_rtp->stream->rate_beyond_range()
                                         : raop_rtp->own_clock->stats(monotonic_ns()).rate_beyond_range;
    if (beyond == raop_rtp->rate_beyond) return;
    raop_rtp->rate_beyond = beyond;
    const int ppm = static_cast<int>(std::lround(clock_sync::max_rate * 1e6));
    if (beyond) {
        logger_log(raop_rtp->logger, LOG_RATE_BEYOND, ppm);
    } else {
        logger_log(raop_rtp->logger, LOG_RATE_WITHIN, ppm);
    }
}

// A timing datagram goes to the timeline, which uses the replies to its own requests; the stream
// logs once that something else came.
void handle_timing(raop_rtp_t *raop_rtp, const unsigned char *packet, size_t len, int64_t now)
{
    if (raop_rtp->stream) {
        raop_rtp->stream->on_timing(packet, len, now);
    } else {
        raop_rtp->own_clock->on_timing_packet(packet, len, now);
    }
    const bool reply = len == timing_packet_length && (packet[1] & 0x7f) == type_timing_reply;
    if (reply) check_rate(raop_rtp);
    if (!reply && !raop_rtp->timing_logged) logger_log(raop_rtp->logger, LOG_TIMING_PACKET);
    raop_rtp->timing_logged = raop_rtp->timing_logged || !reply;
}

// Runs what is due at `now` and returns the next deadline.
int64_t run_timers(raop_rtp_t *raop_rtp, int64_t now)
{
    if (raop_rtp->timing_rport == 0) return no_deadline;
    if (raop_rtp->next_timing_ns <= now) send_timing_request(raop_rtp);
    return raop_rtp->next_timing_ns;
}

// A sync packet (20 bytes) goes to the stream's timeline, read at `arrival`.
void apply_sync(raop_rtp_t *raop_rtp, const unsigned char *packet, int64_t arrival, int64_t now)
{
    raop_rtp->sync.synced = true;
    raop_rtp->sync.arrival_ns = now;
    if (raop_rtp->stream) {
        raop_rtp->stream->on_control(packet, sync_packet_length, arrival);
    } else {
        raop_rtp->own_clock->on_sync_packet(packet, sync_packet_length, arrival);
    }
    check_rate(raop_rtp);
    size_receive_buffers(
        raop_rtp,
        raop_rtp->stream ? raop_rtp->stream->latency_frames() : raop_rtp->own_clock->latency_frames(), true);
}

// A sync packet of the sender read at `now`. The extension bit marks the first sync after RECORD or
// FLUSH: the timeline restarts, once after the start and once for each RECORD or FLUSH since the
// last restart. Any other sync with the bit is an ordinary one, read without it. Senders sync
// about once a second; the timeline reads one sync in sync_gap_ns, and one that comes sooner waits
// for that time, a newer one in its place, so that a flood of them costs no more than the reading.
void take_sync(raop_rtp_t *raop_rtp, const unsigned char *packet, int64_t now)
{
    sync_state &sync = raop_rtp->sync;
    const bool extension = packet[0] & 0x10;
    const unsigned restarts = raop_rtp->restarts.load(std::memory_order_acquire);
    const bool restart = extension && (sync.restart_allowed || restarts != sync.restarts_seen);
    std::array<unsigned char, sync_packet_length> ordinary;
    if (extension && !restart) {
        std::memcpy(ordinary.data(), packet, ordinary.size());
        ordinary[0] &= static_cast<unsigned char>(~0x10u);
        packet = ordinary.data();
    }
    if (restart) {
        sync.restart_allowed = false;
        sync.restarts_seen = restarts;
    }
    if (restart || !sync.synced || now - sync.arrival_ns >= sync_gap_ns) {
        sync.held = false; // older than this one
        apply_sync(raop_rtp, packet, now, now);
        return;
    }
    std::memcpy(sync.held_packet.data(), packet, sync.held_packet.size());
    sync.held_arrival_ns = now;
    sync.held = true;
}

// A sync that waits (take_sync) is read once its time has come at `now`. Returns when it will be,
// or no_deadline when none waits.
int64_t run_held_sync(raop_rtp_t *raop_rtp, int64_t now)
{
    sync_state &sync = raop_rtp->sync;
    if (!sync.held) return no_deadline;
    if (now - sync.arrival_ns < sync_gap_ns) return sync.arrival_ns + sync_gap_ns;
    sync.held = false;
    apply_sync(raop_rtp, sync.held_packet.data(), sync.held_arrival_ns, now);
    return no_deadline;
}

// An AirPlay 2 datagram (an RTP packet as sealed_audio describes it): a copy of a packet queued
// already is dropped unopened; one that opens is queued as the clear packet. Returns true when the
// buffer stored it.
bool queue_sealed(raop_rtp_t *raop_rtp, const unsigned char *packet, size_t len)
{
    sealed_audio &audio = raop_rtp->sealed;
    if (!audio.plain)
        audio.plain.reset(new (std::nothrow) unsigned char[max_packet]); // once (see set_audio_key)
    if (len < min_packet + sealed_trailer || len > max_packet || !audio.cipher || !audio.plain) {
        audio.dropped++;
        log_dropped(raop_rtp, monotonic_ns(), false);
        return false;
    }
    const uint16_t seqnum = uint16_t((packet[2] << 8) | packet[3]);
    if (audio.seen.seen(seqnum)) return false;
    const size_t text_length = len - min_packet - sealed_trailer;
    const unsigned char *tag = packet + len - sealed_trailer;
    std::array<unsigned char, secure_frame::nonce_bytes> nonce{};
    std::memcpy(nonce.data() + nonce.size() - sealed_nonce_tail, packet + len - sealed_nonce_tail,
                sealed_nonce_tail);
    EVP_CIPHER_CTX *ctx = audio.cipher.get();
    unsigned char *text = audio.plain.get() + min_packet;
    int length = 0, final_length = 0;
    const bool opened =
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &length, packet + sealed_aad_offset, int(sealed_aad)) == 1 &&
        EVP_DecryptUpdate(ctx, text, &length, packet + min_packet, int(text_length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(sealed_tag), const_cast<unsigned char *>(tag)) ==
            1 &&
        EVP_DecryptFinal_ex(ctx, text + length, &final_length) == 1;
    if (!opened) {
        OPENSSL_cleanse(text, text_length);
        audio.dropped++;
        log_dropped(raop_rtp, monotonic_ns(), false);
        return false;
    }
    std::memcpy(audio.plain.get(), packet, min_packet);
    if (raop_buffer_queue(raop_rtp->buffer, audio.plain.get(),
                          static_cast<unsigned short>(min_packet + text_length), 1) != 1)
        return false;
    audio.seen.mark(seqnum);
    audio.next = audio.seen.next();
    return true;
}

// Queues one RTP packet of the sender (a datagram or a retransmission's packet): as it is, or
// opened first for an AirPlay 2 stream. Returns true when the buffer stored it.
bool queue_packet(raop_rtp_t *raop_rtp, const unsigned char *packet, size_t len)
{
    if (raop_rtp->sealed.on) return queue_sealed(raop_rtp, packet, len);
    return raop_buffer_queue(raop_rtp->buffer, packet,
                             static_cast<unsigned short>(std::min(len, max_packet + 1)), 1) == 1;
}

// Whether a missing packet is silence at once: no resend can come when SETUP named no control
// port, and an AirPlay 2 sender sends none.
bool gives_up_gaps(const raop_rtp_t *raop_rtp)
{
    return raop_rtp->control_rport == 0 || raop_rtp->sealed.on;
}

// A datagram from the data port, queued; the loop hands out the frames after its pass.
void handle_data(raop_rtp_t *raop_rtp, const unsigned char *packet, size_t len)
{
    if (len < min_packet) return;
    // Some senders send their retransmissions to the data port.
    if ((packet[1] & 0x7f) == type_resend_reply) {
        packet += resend_header;
        len -= resend_header;
    }
    if (queue_packet(raop_rtp, packet, len)) raop_rtp->audio_started = true;
}

// A timed stream's audio may wait in the data socket (batch_wait_ns): a flush takes it into the
// buffer first, so that what came before the FLUSH goes with it instead of being played after it,
// and what came after it is kept.
void drain_held_audio(raop_rtp_t *raop_rtp)
{
    if (!raop_rtp->batched || !raop_rtp->dsock) return;
    unsigned char packet[max_packet];
    // What a batch wait holds is a few batches at most; a flood is not read to its end.
    for (int round = 0; round < 4; round++) {
        if (serve_socket(raop_rtp, raop_rtp->dsock.get(), packet, [&](size_t len, int64_t) {
                handle_data(raop_rtp, packet, len);
            }).read < batch_size)
            break;
    }
}

} // namespace

void raop_rtp_handle_control(raop_rtp_t *raop_rtp, const unsigned char *packet, size_t len)
{
    if (len < min_packet) return;
    unsigned type = packet[1] & 0x7fu;
    logger_log(raop_rtp->logger, LOG_CONTROL_PACKET, type);
    if (type == type_sync && len >= sync_packet_length) take_sync(raop_rtp, packet, monotonic_ns());
    // A retransmission too short to hold an RTP header is refused by the buffer and dropped.
    if (type == type_resend_reply && queue_packet(raop_rtp, packet + resend_header, len - resend_header))
        raop_rtp->audio_started = true;
}

void raop_rtp_handle_data(raop_rtp_t *raop_rtp, void *handle, const unsigned char *packet, size_t len,
                          int no_resend)
{
    if (len < min_packet) return;
    // Some senders send their retransmissions to the data port.
    if ((packet[1] & 0x7f) == type_resend_reply) {
        packet += resend_header;
        len -= resend_header;
    }
    if (raop_rtp->sealed.on) {
        // As the receive loop takes it: its frames tell the stream when they arrived, and no
        // retransmission comes.
        if (queue_sealed(raop_rtp, packet, len)) raop_rtp->audio_started = true;
        deliver(raop_rtp, handle, monotonic_ns(), true);
        return;
    }
    if (raop_rtp->stream) raop_rtp->stream->on_audio_packet(read_be32(packet + 4), monotonic_ns());
    if (raop_buffer_queue(raop_rtp->buffer, packet,
                          static_cast<unsigned short>(std::min(len, max_packet + 1)), 1) == 1)
        raop_rtp->audio_started = true;
    deliver(raop_rtp, handle, monotonic_ns(), no_resend != 0);
}

int raop_rtp_handle_frames(raop_rtp_t *raop_rtp, void *handle, unsigned char *packet, size_t *packetlen)
{
    size_t offset = 0;
    int result = 0;
    while (*packetlen - offset >= frame_header) {
        const unsigned char *frame = packet + offset;
        if (frame[0] != '$' || frame[1] != 0) {
            result = -1;
            break;
        }
        size_t n = (static_cast<size_t>(frame[2]) << 8) | frame[3];
        if (n > max_packet) {
            logger_log(raop_rtp->logger, LOG_PACKET_TOO_LONG, static_cast<int>(n));
            result = -1;
            break;
        }
        if (*packetlen - offset < frame_header + n) break;
        // The rest waits while the buffer stays full (the output is paced).
        if (raop_buffer_room(raop_rtp->buffer) == 0) deliver(raop_rtp, handle, monotonic_ns(), true);
        if (raop_buffer_room(raop_rtp->buffer) == 0) break;
        // A frame too short to hold an RTP header is refused by the buffer and dropped.
        if (raop_buffer_queue(raop_rtp->buffer, packet + offset + frame_header,
                              static_cast<unsigned short>(n), 0) == 1)
            raop_rtp->audio_started = true;
        offset += frame_header + n;
    }
    deliver(raop_rtp, handle, monotonic_ns(), true);
    if (offset > 0) {
        std::memmove(packet, packet + offset, *packetlen - offset);
        *packetlen -= offset;
    }
    return result;
}

raop_rtp_t *raop_rtp_init(logger_t *logger, raop_callbacks_t *callbacks, const char *remote, const char *fmtp,
                          const unsigned char *aeskey, const unsigned char *aesiv)
{
    RAOP_ASSERT("raop_rtp", logger);
    RAOP_ASSERT("raop_rtp", callbacks);
    RAOP_ASSERT("raop_rtp", remote);
    RAOP_ASSERT("raop_rtp", fmtp);

    std::unique_ptr<raop_rtp_t> raop_rtp(new (std::nothrow) raop_rtp_t);
    if (!raop_rtp) return nullptr;
    raop_rtp->logger = logger;
    raop_rtp->callbacks = *callbacks;
    raop_rtp->buffer = raop_buffer_init(fmtp, aeskey, aesiv);
    if (!raop_rtp->buffer) return nullptr;
    try {
        raop_rtp->own_clock = std::make_unique<clock_sync>(sample_rate(raop_rtp.get()));
    } catch (const std::bad_alloc &) {
    }
    if (!raop_rtp->own_clock || raop_rtp_parse_remote(raop_rtp.get(), remote) < 0) {
        raop_buffer_destroy(raop_rtp->buffer);
        return nullptr;
    }
    return raop_rtp.release();
}

int raop_rtp_set_sender(raop_rtp_t *raop_rtp, const unsigned char *address, int length)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    RAOP_ASSERT("raop_rtp", address);
    std::optional<peer_address> peer = peer_address::of(address, length);
    if (!peer) return -1;
    checked_lock lock(raop_rtp->thread.mutex());
    if (raop_rtp->thread.is_running()) return -1;
    raop_rtp->peer = peer;
    sockaddr_storage &saddr = raop_rtp->remote_saddr;
    saddr = sockaddr_storage{};
    if (peer->is_ipv4()) {
        auto &sin = reinterpret_cast<sockaddr_in &>(saddr);
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, peer->bytes + 12, 4);
        raop_rtp->remote_saddr_len = sizeof(sockaddr_in);
    } else {
        auto &sin6 = reinterpret_cast<sockaddr_in6 &>(saddr);
        sin6.sin6_family = AF_INET6;
        std::memcpy(&sin6.sin6_addr, peer->bytes, 16);
        raop_rtp->remote_saddr_len = sizeof(sockaddr_in6);
    }
    return 0;
}

void raop_rtp_set_sender_scope(raop_rtp_t *raop_rtp, unsigned scope_id)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    if (raop_rtp->thread.is_running() || raop_rtp->remote_saddr.ss_family != AF_INET6) return;
    auto &sin6 = reinterpret_cast<sockaddr_in6 &>(raop_rtp->remote_saddr);
    if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr)) sin6.sin6_scope_id = scope_id;
}

void raop_rtp_set_paced(raop_rtp_t *raop_rtp, int paced)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    if (raop_rtp->thread.is_running()) return;
    raop_rtp->paced = paced != 0;
}

void raop_rtp_set_pace_pool(raop_rtp_t *raop_rtp, std::shared_ptr<pace_pool> pool)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    if (raop_rtp->thread.is_running()) return;
    raop_rtp->pace = std::move(pool);
}

void raop_rtp_set_audio_key(raop_rtp_t *raop_rtp, const unsigned char *key)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    RAOP_ASSERT("raop_rtp", key);
    checked_lock lock(raop_rtp->thread.mutex());
    RAOP_ASSERT("raop_rtp", !raop_rtp->thread.is_running());
    sealed_audio &audio = raop_rtp->sealed;
    audio.on = true;
    // Keyed here once; each packet sets only its nonce. Without memory for the context the stream
    // stays an AirPlay 2 one whose every packet is dropped. The clear packet is made by the receive
    // thread at the first datagram, from that thread's heap, where its untouched pages stay
    // unused: made here, in the server thread's heap, 99 streams held some 40 KiB more each.
    audio.cipher.reset(EVP_CIPHER_CTX_new());
    if (!audio.cipher ||
        EVP_DecryptInit_ex(audio.cipher.get(), EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1) {
        audio.cipher.reset();
        logger_log(raop_rtp->logger, LOG_AUDIO_KEY_FAILED);
    }
}

int raop_rtp_audio_started(raop_rtp_t *raop_rtp)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    return raop_rtp->audio_started.load() ? 1 : 0;
}

int raop_rtp_next_seq(raop_rtp_t *raop_rtp)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    return raop_rtp->sealed.next.load();
}

raop_rtp_open_result raop_rtp_open(raop_rtp_t *raop_rtp, int use_udp, unsigned short *control_lport,
                                   unsigned short *timing_lport, unsigned short *data_lport)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    // The ports a running session serves, when it serves the transport asked for.
    const auto running = [&]() REQUIRES(raop_rtp->thread.mutex()) {
        if (raop_rtp->sockets_udp != (use_udp != 0)) return raop_rtp_open_result::other_running;
        write_ports(raop_rtp, control_lport, timing_lport, data_lport);
        return raop_rtp_open_result::running;
    };
    {
        checked_lock lock(raop_rtp->thread.mutex());
        if (raop_rtp->receiving) return running();
    }
    // A receive thread that ended by itself is joined first (it closes that run's sockets).
    raop_rtp_stop(raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    if (!raop_rtp->thread.can_start()) return running();
    if (ensure_sockets(raop_rtp, use_udp) < 0) return raop_rtp_open_result::failed;
    write_ports(raop_rtp, control_lport, timing_lport, data_lport);
    return raop_rtp_open_result::opened;
}

int raop_rtp_start(raop_rtp_t *raop_rtp, int use_udp, unsigned short control_rport,
                   unsigned short timing_rport, unsigned short *control_lport, unsigned short *timing_lport,
                   unsigned short *data_lport)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    {
        checked_lock lock(raop_rtp->thread.mutex());
        if (raop_rtp->receiving) return 0;
    }
    // A receive thread that ended by itself is joined first, so the session can start again.
    raop_rtp_stop(raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    if (!raop_rtp->thread.can_start()) return 0;

    raop_rtp->control_rport = control_rport;
    raop_rtp->timing_rport = timing_rport;
    if (ensure_sockets(raop_rtp, use_udp) < 0) {
        logger_log(raop_rtp->logger, LOG_SOCKETS_FAILED);
        return -1;
    }
    if (use_udp) size_receive_buffers(raop_rtp, 0, false); // the new stream's latency is not known yet
    raop_rtp->strangers = 0;
    raop_rtp->resend_failures = 0;
    raop_rtp->timing_logged = false;
    raop_rtp->rate_beyond = false;
    raop_rtp->sync = sync_state{};
    raop_rtp->sync.restarts_seen = raop_rtp->restarts.load();
    raop_rtp->audio_started = false;
    raop_rtp->volume_budget.reset();
    raop_rtp->metadata_budget.reset();
    raop_rtp->coverart_budget.reset();
    raop_rtp->events_due = no_deadline;
    raop_rtp->folded_unlogged = 0;
    raop_rtp->folded_logged_ns = monotonic_ns();
    raop_rtp->timing_requests = 0;
    raop_rtp->next_timing_ns = 0;
    if (raop_rtp->own_clock) raop_rtp->own_clock->restart();
    raop_rtp->anchored = false;
    raop_rtp->tokens = 0;
    raop_rtp->refilled_ns = 0;
    raop_rtp->sealed.seen.clear();
    raop_rtp->sealed.next = -1;
    raop_rtp->sealed.dropped = 0;
    raop_rtp->sealed.dropped_logged = false;
    raop_rtp->batched = use_udp && raop_rtp->stream && raop_rtp->stream->timed();

    // The new thread's first pass waits for the lock, so it sees the session fully started.
    void *(*body)(void *) = use_udp ? raop_rtp_thread_udp : raop_rtp_thread_tcp;
    if (!raop_rtp->thread.start([raop_rtp, body] { body(raop_rtp); })) {
        logger_log(raop_rtp->logger, LOG_THREAD_FAILED);
        close_sockets(raop_rtp);
        return -1;
    }
    write_ports(raop_rtp, control_lport, timing_lport, data_lport);
    raop_rtp->receiving = true;
    raop_rtp->data_awaited = !use_udp;
    raop_rtp->data_connected = 0;
    return 0;
}

int raop_rtp_wait_connected(raop_rtp_t *raop_rtp, int timeout_ms)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    raop_rtp->data_cond.wait_for(lock.native(), std::chrono::milliseconds(timeout_ms),
                                 [raop_rtp]() NO_THREAD_SAFETY_ANALYSIS { // the wait holds the lock
                                     return !raop_rtp->data_awaited || raop_rtp->data_connected ||
                                            !raop_rtp->receiving;
                                 });
    // Only the first wait of a session may take time.
    raop_rtp->data_awaited = 0;
    return raop_rtp->data_connected;
}

void raop_rtp_set_stream(raop_rtp_t *raop_rtp, raop_stream_t *stream)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    raop_stream_ptr old;
    {
        checked_lock lock(raop_rtp->thread.mutex());
        RAOP_ASSERT("raop_rtp", !raop_rtp->thread.is_running());
        old = std::move(raop_rtp->stream);
        raop_rtp->stream.reset(stream);
    }
    // The waker locks the session's mutex under the stream's: it is set and taken back without
    // the session's. The host ends the stream from any thread, its callbacks' included: the loop
    // is woken to see it. The session takes the waker back before it is freed (raop_rtp_destroy).
    if (old) old->set_waker(nullptr);
    if (stream)
        stream->set_waker([raop_rtp] {
            checked_lock wake_lock(raop_rtp->thread.mutex());
            wake_thread(raop_rtp);
        });
}

void raop_rtp_set_volume(raop_rtp_t *raop_rtp, float volume)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    // Not a number is no volume: the host is promised -144.0 to 0.0.
    if (std::isnan(volume)) return;
    if (volume > 0.0f) volume = 0.0f;
    if (volume < -144.0f) volume = -144.0f;
    checked_lock lock(raop_rtp->thread.mutex());
    if (raop_rtp->volume_changed) raop_rtp->folded++;
    raop_rtp->volume = volume;
    raop_rtp->volume_changed = 1;
    wake_thread(raop_rtp);
}

void raop_rtp_set_metadata(raop_rtp_t *raop_rtp, const void *data, int datalen)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    if (datalen <= 0) return;
    std::unique_ptr<unsigned char[]> metadata(new (std::nothrow) unsigned char[datalen]);
    if (!metadata) {
        logger_log(raop_rtp->logger, LOGGER_ERR, "Out of memory for %d bytes of metadata, dropped", datalen);
        return;
    }
    std::memcpy(metadata.get(), data, static_cast<size_t>(datalen));
    checked_lock lock(raop_rtp->thread.mutex());
    if (raop_rtp->metadata) raop_rtp->folded++;
    raop_rtp->metadata = std::move(metadata);
    raop_rtp->metadata_len = datalen;
    wake_thread(raop_rtp);
}

void raop_rtp_set_coverart_callback(raop_rtp_t *raop_rtp, raop_coverart_callback_t callback)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    RAOP_ASSERT("raop_rtp", !raop_rtp->thread.is_running());
    raop_rtp->coverart_callback = callback;
}

void raop_rtp_set_coverart(raop_rtp_t *raop_rtp, const char *type, const void *data, int datalen)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    RAOP_ASSERT("raop_rtp", type);
    std::array<char, 64> type_copy{};
    const size_t type_length = std::strlen(type);
    if (datalen <= 0 || std::strncmp(type, "image/", 6) != 0 || type_length >= type_copy.size()) return;
    std::memcpy(type_copy.data(), type, type_length);
    std::unique_ptr<unsigned char[]> coverart(new (std::nothrow) unsigned char[datalen]);
    if (!coverart) {
        logger_log(raop_rtp->logger, LOGGER_ERR, "Out of memory for %d bytes of cover art, dropped", datalen);
        return;
    }
    std::memcpy(coverart.get(), data, static_cast<size_t>(datalen));
    checked_lock lock(raop_rtp->thread.mutex());
    if (raop_rtp->coverart) raop_rtp->folded++;
    raop_rtp->coverart = std::move(coverart);
    raop_rtp->coverart_len = datalen;
    raop_rtp->coverart_type = type_copy;
    wake_thread(raop_rtp);
}

void raop_rtp_flush(raop_rtp_t *raop_rtp, int next_seq)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    raop_rtp->flush = next_seq;
    raop_rtp->restarts.fetch_add(1, std::memory_order_release);
    wake_thread(raop_rtp);
}

void raop_rtp_record(raop_rtp_t *raop_rtp)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    checked_lock lock(raop_rtp->thread.mutex());
    raop_rtp->restarts.fetch_add(1, std::memory_order_release);
    wake_thread(raop_rtp);
}

void raop_rtp_stop(raop_rtp_t *raop_rtp)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    // The wake descriptor stays open until the thread is joined.
    if (!raop_rtp->thread.stop([raop_rtp] { wake_thread(raop_rtp); })) return;
    checked_lock lock(raop_rtp->thread.mutex());
    close_sockets(raop_rtp);
    raop_buffer_flush(raop_rtp->buffer, -1);
}

void raop_rtp_destroy(raop_rtp_t *raop_rtp)
{
    if (!raop_rtp) return;
    raop_rtp_stop(raop_rtp);
    // A host thread may be in raop_stream_end still: once the waker is back, none reaches the
    // session, and the stream lives on until the last such call has returned.
    if (raop_rtp->stream) raop_rtp->stream->set_waker(nullptr);
    raop_buffer_destroy(raop_rtp->buffer);
    delete raop_rtp;
}

int raop_rtp_resend_callback(void *opaque, unsigned short seqnum, unsigned short count)
{
    auto *raop_rtp = static_cast<raop_rtp_t *>(opaque);
    logger_log(raop_rtp->logger, LOG_RESEND_REQUEST, seqnum, count);
    unsigned short ourseq = raop_rtp->control_seqnum++;
    const unsigned char request[8] = {
        0x80,
        0xd5,
        static_cast<unsigned char>(ourseq >> 8),
        static_cast<unsigned char>(ourseq),
        static_cast<unsigned char>(seqnum >> 8),
        static_cast<unsigned char>(seqnum),
        static_cast<unsigned char>(count >> 8),
        static_cast<unsigned char>(count),
    };
    // To the sender's address at the control port its SETUP named, whoever else sends datagrams.
    sockaddr_storage to{};
    socklen_t to_len = peer_saddr(raop_rtp, raop_rtp->control_rport, to);
    ssize_t sent = sendto(raop_rtp->csock.get(), request, sizeof(request), 0,
                          reinterpret_cast<const sockaddr *>(&to), to_len);
    if (sent < 0 && raop_rtp->resend_failures++ % 1000 == 0)
        logger_log(raop_rtp->logger, LOG_RESEND_FAILED, errno);
    return 0;
}

namespace
{

void run_udp(raop_rtp_t *raop_rtp, void *handle)
{
    unsigned char packet[max_packet];
    // A timed stream reads its audio in batches (batch_wait_ns); its timing replies wait with it
    // when the kernel stamps their arrival.
    const bool batched = raop_rtp->batched;
    const bool stamped = batched && netutils_keep_receive_times(raop_rtp->tsock.get()) == 0;
    log_receive_buffers(raop_rtp);
    int64_t deadline = 0;    // the first pass runs the timers at once (the first timing requests)
    int64_t batch_until = 0; // batched: until then the loop does not wait for the data socket
    bool read_again = false; // a socket's batch came back full: the next pass does not sleep
    for (;;) {
        if (raop_rtp_process_events(raop_rtp, handle)) break;
        const int64_t before = monotonic_ns();
        const bool batching = batch_until > before;
        pollfd fds[4] = {{raop_rtp->wake.get(), POLLIN, 0},
                         {raop_rtp->csock.get(), POLLIN, 0},
                         {batching && stamped ? -1 : raop_rtp->tsock.get(), POLLIN, 0},
                         {batching ? -1 : raop_rtp->dsock.get(), POLLIN, 0}};
        const int64_t wake_at =
            read_again
                ? before
                : std::min({deadline, batching ? batch_until : no_deadline, events_due(raop_rtp, before)});
        int ret = wait_readable(fds, 4, wake_at);
        if (ret < 0) break;
        // Events stored before the sockets became ready come first: a volume the sender set before
        // it sent audio reaches the host before that audio.
        if (fds[0].revents) drain_wake(raop_rtp);
        if (raop_rtp_process_events(raop_rtp, handle)) break;
        // Every ready socket, a batch each; a socket not waited for is read on every wake.
        served control, timing, audio;
        if (fds[1].revents)
            control = serve_socket(raop_rtp, fds[1].fd, packet, [&](size_t len, int64_t) {
                raop_rtp_handle_control(raop_rtp, packet, len);
            });
        if (fds[2].revents || fds[2].fd < 0)
            timing = serve_socket(raop_rtp, raop_rtp->tsock.get(), packet, [&](size_t len, int64_t arrival) {
                handle_timing(raop_rtp, packet, len, arrival);
            });
        if (fds[3].revents || fds[3].fd < 0)
            audio = serve_socket(raop_rtp, raop_rtp->dsock.get(), packet,
                                 [&](size_t len, int64_t) { handle_data(raop_rtp, packet, len); });
        // What was read decides, the strangers' datagrams too: a batch of them with a few of the
        // sender's among them leaves the rest waiting, and a wait then would let the socket fill.
        read_again = control.read >= batch_size || timing.read >= batch_size || audio.read >= batch_size;
        const int64_t now = monotonic_ns();
        if (batched) {
            if (audio.read >= batch_size) {
                batch_until = 0; // more may wait: the next pass reads on at once
            } else if (audio.read > 0) {
                batch_until = now + batch_wait_ns(raop_rtp);
            } else if (batch_until <= now) {
                batch_until = 0; // nothing came in the whole wait: the stream is idle
            }
        }
        // The timers first: a timing request leaves before the audio is decoded.
        const int64_t timers = std::min(run_timers(raop_rtp, now), run_held_sync(raop_rtp, now));
        deadline = std::min(timers, deliver(raop_rtp, handle, now, gives_up_gaps(raop_rtp)));
    }
}

void run_tcp(raop_rtp_t *raop_rtp, void *handle)
{
    // Room for the largest packet the buffer takes together with its frame header, so that every
    // frame that passes the length check can complete.
    unsigned char packet[frame_header + max_packet];
    size_t packetlen = 0;
    socket_fd stream;
    int64_t deadline = no_deadline;
    for (;;) {
        if (raop_rtp_process_events(raop_rtp, handle)) break;
        // While the paced output keeps the buffer full, the connection is not read: the sender
        // waits on its side.
        const bool reading =
            !stream || (raop_buffer_room(raop_rtp->buffer) > 0 && packetlen < sizeof(packet));
        pollfd fds[2] = {{raop_rtp->wake.get(), POLLIN, 0},
                         {!stream   ? raop_rtp->dsock.get()
                          : reading ? stream.get()
                                    : -1,
                          POLLIN, 0}};
        int ret = wait_readable(fds, 2, std::min(deadline, events_due(raop_rtp, monotonic_ns())));
        if (ret < 0) {
            logger_log(raop_rtp->logger, LOG_SELECT_ERROR);
            break;
        }
        if (fds[0].revents) drain_wake(raop_rtp);
        if (raop_rtp_process_events(raop_rtp, handle)) break;
        deadline = deliver(raop_rtp, handle, monotonic_ns(), true);
        if (packetlen > 0 && raop_rtp_handle_frames(raop_rtp, handle, packet, &packetlen) < 0) break;
        if (!fds[1].revents) continue;
        if (!stream) {
            // Only the sender's connection is accepted; the listening socket is not watched after it.
            logger_log(raop_rtp->logger, LOG_ACCEPTING);
            sockaddr_storage saddr{};
            socklen_t saddr_len = sizeof(saddr);
            socket_fd accepted(
                accept(raop_rtp->dsock.get(), reinterpret_cast<sockaddr *>(&saddr), &saddr_len));
            if (!accepted) {
                int err = errno;
                if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
                char text[128];
                logger_log(raop_rtp->logger, LOG_ACCEPT_ERROR, err, strerror_r(err, text, sizeof(text)));
                break;
            }
            if (!peer_address::of(saddr) || !raop_rtp->peer ||
                !(*peer_address::of(saddr) == *raop_rtp->peer)) {
                logger_log(raop_rtp->logger, LOG_STRANGER_TCP);
                continue; // closed; the wait for the sender goes on
            }
            stream = std::move(accepted);
            // A sender that vanishes without closing is noticed within about a minute.
            netutils_set_keepalive(stream.get());
            {
                checked_lock lock(raop_rtp->thread.mutex());
                raop_rtp->data_connected = 1;
            }
            raop_rtp->data_cond.notify_all();
            continue;
        }
        ssize_t len = recv(stream.get(), packet + packetlen, sizeof(packet) - packetlen, 0);
        if (len == 0) {
            logger_log(raop_rtp->logger, LOG_TCP_CLOSED);
            break;
        }
        if (len < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            logger_log(raop_rtp->logger, LOG_RECV_ERROR);
            break;
        }
        packetlen += static_cast<size_t>(len);
        if (raop_rtp_handle_frames(raop_rtp, handle, packet, &packetlen) < 0) break;
        deadline = deliver(raop_rtp, handle, monotonic_ns(), true);
    }
}

} // namespace

void *raop_rtp_thread_udp(void *arg)
{
    auto *raop_rtp = static_cast<raop_rtp_t *>(arg);
    RAOP_ASSERT("raop_rtp", raop_rtp);
    run_stream(raop_rtp, false, [raop_rtp](void *handle) { run_udp(raop_rtp, handle); });
    return nullptr;
}

void *raop_rtp_thread_tcp(void *arg)
{
    auto *raop_rtp = static_cast<raop_rtp_t *>(arg);
    RAOP_ASSERT("raop_rtp", raop_rtp);
    run_stream(raop_rtp, true, [raop_rtp](void *handle) { run_tcp(raop_rtp, handle); });
    return nullptr;
}
