// SPDX-License-Identifier: MIT
// raop_rtp: one audio stream's session (lifecycle, sockets, pending events) and its two receive
// loops, UDP with resend requests and interleaved TCP.
#include "raop_rtp.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netutils.h"
#include "raop_buffer.h"

// The module's log lines: level, then the printf format (kept literal so the compiler checks
// every argument list).
#define LOG_SOCKETS_FAILED LOGGER_INFO, "Initializing sockets failed"
#define LOG_THREAD_FAILED LOGGER_ERR, "Starting the receive thread failed: %d"
#define LOG_CONTROL_PACKET LOGGER_DEBUG, "Got control packet of type 0x%02x"
#define LOG_TIMING_PACKET LOGGER_INFO, "Would have timing packet in queue"
#define LOG_RESEND_REQUEST LOGGER_DEBUG, "Got resend request %d %d"
#define LOG_RESEND_FAILED LOGGER_WARNING, "Resend failed: %d"
#define LOG_UDP_EXIT LOGGER_INFO, "Exiting UDP RAOP thread"
#define LOG_SELECT_ERROR LOGGER_INFO, "Error in select"
#define LOG_ACCEPTING LOGGER_INFO, "Accepting client"
#define LOG_ACCEPT_ERROR LOGGER_INFO, "Error in accept %d %s"
#define LOG_TCP_CLOSED LOGGER_INFO, "TCP socket closed"
#define LOG_RECV_ERROR LOGGER_INFO, "Error in recv"
#define LOG_PACKET_TOO_LONG LOGGER_INFO, "Error, packet too long %d"
#define LOG_TCP_EXIT LOGGER_INFO, "Exiting TCP RAOP thread"

namespace
{

constexpr int NO_FLUSH = -42;
constexpr int WAIT_MS = 5;           // longest wait for a packet between two event passes
constexpr size_t MAX_PACKET = 32768; // largest RTP packet the buffer takes
constexpr size_t MIN_PACKET = 12;    // the RTP header
constexpr size_t FRAME_HEADER = 4;   // '$', channel, 16-bit length
constexpr unsigned char CONTROL_RESEND_REPLY = 0x56;

// Closes the descriptor it holds unless it was released.
class socket_fd
{
  public:
    explicit socket_fd(int fd = -1) : fd_(fd) {}
    socket_fd(const socket_fd &) = delete;
    socket_fd &operator=(const socket_fd &) = delete;
    ~socket_fd() { reset(-1); }
    int get() const { return fd_; }
    void reset(int fd)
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

} // namespace

struct raop_rtp_s {
    logger_t *logger = nullptr;
    raop_callbacks_t callbacks{};
    raop_buffer_t *buffer = nullptr;

    sockaddr_storage remote_saddr{};
    socklen_t remote_saddr_len = 0;

    // Guarded by run_mutex.
    int running = 0;
    int joined = 1;
    float volume = 0.0f;
    int volume_changed = 0;
    std::unique_ptr<unsigned char[]> metadata;
    int metadata_len = 0;
    std::unique_ptr<unsigned char[]> coverart;
    int coverart_len = 0;
    int flush = NO_FLUSH;
    // TCP: the data connection is awaited (set at start, cleared by the first wait and when the
    // receive thread ends) and has been accepted. data_cond signals both.
    int data_awaited = 0;
    int data_connected = 0;

    pthread_t thread{};
    std::mutex run_mutex;
    std::condition_variable data_cond;

    // Written by start, then used only by the receive thread until stop has joined it.
    unsigned short control_rport = 0;
    unsigned short timing_rport = 0;
    int csock = -1;
    int tsock = -1;
    int dsock = -1;
    unsigned short control_lport = 0;
    unsigned short timing_lport = 0;
    unsigned short data_lport = 0;

    // The receive thread's own.
    sockaddr_storage control_saddr{};
    socklen_t control_saddr_len = 0;
    unsigned short control_seqnum = 0;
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
    return 0;
}

// Opens the sockets on system-chosen ports: control, timing and data with UDP, one listening data
// socket with TCP. On failure nothing stays open and the session is unchanged.
int raop_rtp_init_sockets(raop_rtp_t *raop_rtp, int use_ipv6, int use_udp)
{
    unsigned short cport = 0, tport = 0, dport = 0;
    socket_fd csock, tsock, dsock;
    if (use_udp) {
        csock.reset(netutils_init_socket(&cport, use_ipv6, 1));
        tsock.reset(netutils_init_socket(&tport, use_ipv6, 1));
        if (csock.get() < 0 || tsock.get() < 0) return -1;
    }
    dsock.reset(netutils_init_socket(&dport, use_ipv6, use_udp));
    if (dsock.get() < 0) return -1;
    if (!use_udp && listen(dsock.get(), 1) < 0) return -1;

    raop_rtp->csock = csock.release();
    raop_rtp->tsock = tsock.release();
    raop_rtp->dsock = dsock.release();
    raop_rtp->control_lport = cport;
    raop_rtp->timing_lport = tport;
    raop_rtp->data_lport = dport;
    return 0;
}

void close_socket(int &fd)
{
    if (fd != -1) close(fd);
    fd = -1;
}

// Applies the pending events on the receive thread, each to its host callback, in the order
// volume, flush, metadata, cover art. Returns 1 when the session is stopping, else 0.
int raop_rtp_process_events(raop_rtp_t *raop_rtp, void *handle)
{
    float volume;
    int volume_changed, flush;
    std::unique_ptr<unsigned char[]> metadata, coverart;
    int metadata_len, coverart_len;
    {
        std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
        if (!raop_rtp->running) return 1;
        volume = raop_rtp->volume;
        volume_changed = raop_rtp->volume_changed;
        raop_rtp->volume_changed = 0;
        flush = raop_rtp->flush;
        raop_rtp->flush = NO_FLUSH;
        metadata = std::move(raop_rtp->metadata);
        metadata_len = raop_rtp->metadata_len;
        raop_rtp->metadata_len = 0;
        coverart = std::move(raop_rtp->coverart);
        coverart_len = raop_rtp->coverart_len;
        raop_rtp->coverart_len = 0;
    }

    const raop_callbacks_t &cb = raop_rtp->callbacks;
    if (volume_changed && cb.audio_volume) cb.audio_volume(cb.opaque, handle, volume);
    if (flush != NO_FLUSH) {
        raop_buffer_flush(raop_rtp->buffer, flush);
        if (cb.audio_flush) cb.audio_flush(cb.opaque, handle);
    }
    if (metadata && cb.audio_metadata) cb.audio_metadata(cb.opaque, handle, metadata.get(), metadata_len);
    if (coverart && cb.audio_coverart) cb.audio_coverart(cb.opaque, handle, coverart.get(), coverart_len);
    return 0;
}

void *open_stream(raop_rtp_t *raop_rtp)
{
    const alac_config_t *config = raop_buffer_get_config(raop_rtp->buffer);
    const raop_callbacks_t &cb = raop_rtp->callbacks;
    return cb.audio_open(cb.opaque, config->bit_depth, config->channels,
                         static_cast<int>(config->sample_rate));
}

// Hands every frame the buffer gives out, in order, to the host.
void write_frames(raop_rtp_t *raop_rtp, void *handle, int no_resend)
{
    const raop_callbacks_t &cb = raop_rtp->callbacks;
    int length = 0;
    const void *frame;
    while ((frame = raop_buffer_dequeue(raop_rtp->buffer, &length, no_resend)) != nullptr)
        cb.audio_write(cb.opaque, handle, frame, length);
}

// Waits up to WAIT_MS for readability. Returns the poll result; an interrupted wait counts as a
// timeout.
int wait_readable(pollfd *fds, nfds_t count)
{
    int ret = poll(fds, count, WAIT_MS);
    if (ret < 0 && errno == EINTR) return 0;
    return ret;
}

void serve_control(raop_rtp_t *raop_rtp, unsigned char *packet)
{
    sockaddr_storage saddr{};
    socklen_t saddr_len = sizeof(saddr);
    ssize_t len =
        recvfrom(raop_rtp->csock, packet, MAX_PACKET, 0, reinterpret_cast<sockaddr *>(&saddr), &saddr_len);
    if (len < 0) return;
    // Resend requests go to wherever the latest control datagram came from.
    raop_rtp->control_saddr = saddr;
    raop_rtp->control_saddr_len = saddr_len;
    raop_rtp_handle_control(raop_rtp, packet, static_cast<size_t>(len));
}

// Timing requests get no reply; each one is read so that the socket does not stay readable.
void serve_timing(raop_rtp_t *raop_rtp, unsigned char *packet)
{
    logger_log(raop_rtp->logger, LOG_TIMING_PACKET);
    (void)recv(raop_rtp->tsock, packet, MAX_PACKET, 0);
}

void serve_data(raop_rtp_t *raop_rtp, void *handle, unsigned char *packet)
{
    ssize_t len = recv(raop_rtp->dsock, packet, MAX_PACKET, 0);
    if (len < 0) return;
    raop_rtp_handle_data(raop_rtp, handle, packet, static_cast<size_t>(len), raop_rtp->control_rport == 0);
}

} // namespace

void raop_rtp_handle_control(raop_rtp_t *raop_rtp, const unsigned char *packet, size_t len)
{
    if (len < MIN_PACKET) return;
    unsigned type = packet[1] & 0x7fu;
    logger_log(raop_rtp->logger, LOG_CONTROL_PACKET, type);
    // A retransmission too short to hold an RTP header is refused by the buffer and dropped.
    if (type == CONTROL_RESEND_REPLY)
        raop_buffer_queue(raop_rtp->buffer, packet + 4, static_cast<unsigned short>(len - 4), 1);
}

void raop_rtp_handle_data(raop_rtp_t *raop_rtp, void *handle, const unsigned char *packet, size_t len,
                          int no_resend)
{
    if (len < MIN_PACKET) return;
    raop_buffer_queue(raop_rtp->buffer, packet, static_cast<unsigned short>(len), 1);
    write_frames(raop_rtp, handle, no_resend);
    if (!no_resend) raop_buffer_handle_resends(raop_rtp->buffer, raop_rtp_resend_callback, raop_rtp);
}

int raop_rtp_handle_frames(raop_rtp_t *raop_rtp, void *handle, unsigned char *packet, size_t *packetlen)
{
    size_t offset = 0;
    int result = 0;
    while (*packetlen - offset >= FRAME_HEADER) {
        const unsigned char *frame = packet + offset;
        if (frame[0] != '$' || frame[1] != 0) {
            result = -1;
            break;
        }
        size_t n = (static_cast<size_t>(frame[2]) << 8) | frame[3];
        if (n > MAX_PACKET) {
            logger_log(raop_rtp->logger, LOG_PACKET_TOO_LONG, static_cast<int>(n));
            result = -1;
            break;
        }
        if (*packetlen - offset < FRAME_HEADER + n) break;
        // A frame too short to hold an RTP header is refused by the buffer and dropped.
        raop_buffer_queue(raop_rtp->buffer, packet + offset + FRAME_HEADER, static_cast<unsigned short>(n),
                          0);
        offset += FRAME_HEADER + n;
        write_frames(raop_rtp, handle, 1);
    }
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
    if (raop_rtp_parse_remote(raop_rtp.get(), remote) < 0) {
        raop_buffer_destroy(raop_rtp->buffer);
        return nullptr;
    }
    return raop_rtp.release();
}

void raop_rtp_start(raop_rtp_t *raop_rtp, int use_udp, unsigned short control_rport,
                    unsigned short timing_rport, unsigned short *control_lport, unsigned short *timing_lport,
                    unsigned short *data_lport)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
    if (raop_rtp->running || !raop_rtp->joined) return;

    raop_rtp->control_rport = control_rport;
    raop_rtp->timing_rport = timing_rport;
    int use_ipv6 = raop_rtp->remote_saddr.ss_family == AF_INET6;
    if (raop_rtp_init_sockets(raop_rtp, use_ipv6, use_udp) < 0) {
        logger_log(raop_rtp->logger, LOG_SOCKETS_FAILED);
        return;
    }

    // The new thread's first pass waits for the lock, so it sees the session fully started.
    int err = pthread_create(&raop_rtp->thread, nullptr, use_udp ? raop_rtp_thread_udp : raop_rtp_thread_tcp,
                             raop_rtp);
    if (err != 0) {
        logger_log(raop_rtp->logger, LOG_THREAD_FAILED, err);
        close_socket(raop_rtp->csock);
        close_socket(raop_rtp->tsock);
        close_socket(raop_rtp->dsock);
        return;
    }
    if (control_lport) *control_lport = raop_rtp->control_lport;
    if (timing_lport) *timing_lport = raop_rtp->timing_lport;
    if (data_lport) *data_lport = raop_rtp->data_lport;
    raop_rtp->running = 1;
    raop_rtp->joined = 0;
    raop_rtp->data_awaited = !use_udp;
    raop_rtp->data_connected = 0;
}

int raop_rtp_wait_connected(raop_rtp_t *raop_rtp, int timeout_ms)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    std::unique_lock<std::mutex> lock(raop_rtp->run_mutex);
    raop_rtp->data_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [raop_rtp] {
        return !raop_rtp->data_awaited || raop_rtp->data_connected || !raop_rtp->running;
    });
    // Only the first wait of a session may take time.
    raop_rtp->data_awaited = 0;
    return raop_rtp->data_connected;
}

void raop_rtp_set_volume(raop_rtp_t *raop_rtp, float volume)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    // Not a number is no volume: the host is promised -144.0 to 0.0.
    if (std::isnan(volume)) return;
    if (volume > 0.0f) volume = 0.0f;
    if (volume < -144.0f) volume = -144.0f;
    std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
    raop_rtp->volume = volume;
    raop_rtp->volume_changed = 1;
}

void raop_rtp_set_metadata(raop_rtp_t *raop_rtp, const void *data, int datalen)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    if (datalen <= 0) return;
    std::unique_ptr<unsigned char[]> metadata(new (std::nothrow) unsigned char[datalen]);
    RAOP_ASSERT("raop_rtp", metadata);
    std::memcpy(metadata.get(), data, static_cast<size_t>(datalen));
    std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
    raop_rtp->metadata = std::move(metadata);
    raop_rtp->metadata_len = datalen;
}

void raop_rtp_set_coverart(raop_rtp_t *raop_rtp, const void *data, int datalen)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    if (datalen <= 0) return;
    std::unique_ptr<unsigned char[]> coverart(new (std::nothrow) unsigned char[datalen]);
    RAOP_ASSERT("raop_rtp", coverart);
    std::memcpy(coverart.get(), data, static_cast<size_t>(datalen));
    std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
    raop_rtp->coverart = std::move(coverart);
    raop_rtp->coverart_len = datalen;
}

void raop_rtp_flush(raop_rtp_t *raop_rtp, int next_seq)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
    raop_rtp->flush = next_seq;
}

void raop_rtp_stop(raop_rtp_t *raop_rtp)
{
    RAOP_ASSERT("raop_rtp", raop_rtp);
    {
        std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
        if (!raop_rtp->running || raop_rtp->joined) return;
        raop_rtp->running = 0;
    }
    pthread_join(raop_rtp->thread, nullptr);
    close_socket(raop_rtp->csock);
    close_socket(raop_rtp->tsock);
    close_socket(raop_rtp->dsock);
    raop_buffer_flush(raop_rtp->buffer, -1);
    std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
    raop_rtp->joined = 1;
}

void raop_rtp_destroy(raop_rtp_t *raop_rtp)
{
    if (!raop_rtp) return;
    raop_rtp_stop(raop_rtp);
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
    ssize_t sent =
        sendto(raop_rtp->csock, request, sizeof(request), 0,
               reinterpret_cast<const sockaddr *>(&raop_rtp->control_saddr), raop_rtp->control_saddr_len);
    if (sent < 0) logger_log(raop_rtp->logger, LOG_RESEND_FAILED, errno);
    return 0;
}

void *raop_rtp_thread_udp(void *arg)
{
    auto *raop_rtp = static_cast<raop_rtp_t *>(arg);
    RAOP_ASSERT("raop_rtp", raop_rtp);
    unsigned char packet[MAX_PACKET];
    void *handle = open_stream(raop_rtp);
    for (;;) {
        if (raop_rtp_process_events(raop_rtp, handle)) break;
        pollfd fds[3] = {
            {raop_rtp->csock, POLLIN, 0}, {raop_rtp->tsock, POLLIN, 0}, {raop_rtp->dsock, POLLIN, 0}};
        int ret = wait_readable(fds, 3);
        if (ret == 0) continue;
        if (ret < 0) break;
        // One socket a pass, in the order control, timing, data.
        if (fds[0].revents) {
            serve_control(raop_rtp, packet);
        } else if (fds[1].revents) {
            serve_timing(raop_rtp, packet);
        } else if (fds[2].revents) {
            serve_data(raop_rtp, handle, packet);
        }
    }
    logger_log(raop_rtp->logger, LOG_UDP_EXIT);
    raop_rtp->callbacks.audio_close(raop_rtp->callbacks.opaque, handle);
    return nullptr;
}

void *raop_rtp_thread_tcp(void *arg)
{
    auto *raop_rtp = static_cast<raop_rtp_t *>(arg);
    RAOP_ASSERT("raop_rtp", raop_rtp);
    // Room for the largest packet the buffer takes together with its frame header, so that every
    // frame that passes the length check can complete.
    unsigned char packet[FRAME_HEADER + MAX_PACKET];
    size_t packetlen = 0;
    int stream_fd = -1;
    void *handle = open_stream(raop_rtp);
    for (;;) {
        if (raop_rtp_process_events(raop_rtp, handle)) break;
        pollfd pfd = {stream_fd == -1 ? raop_rtp->dsock : stream_fd, POLLIN, 0};
        int ret = wait_readable(&pfd, 1);
        if (ret == 0) continue;
        if (ret < 0) {
            logger_log(raop_rtp->logger, LOG_SELECT_ERROR);
            break;
        }
        if (stream_fd == -1) {
            // Only one connection is ever accepted: the listening socket is not watched after it.
            logger_log(raop_rtp->logger, LOG_ACCEPTING);
            sockaddr_storage saddr{};
            socklen_t saddr_len = sizeof(saddr);
            stream_fd = accept(raop_rtp->dsock, reinterpret_cast<sockaddr *>(&saddr), &saddr_len);
            if (stream_fd < 0) {
                int err = errno;
                char text[128];
                logger_log(raop_rtp->logger, LOG_ACCEPT_ERROR, err, strerror_r(err, text, sizeof(text)));
                break;
            }
            {
                std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
                raop_rtp->data_connected = 1;
            }
            raop_rtp->data_cond.notify_all();
            continue;
        }
        ssize_t len = recv(stream_fd, packet + packetlen, sizeof(packet) - packetlen, 0);
        if (len == 0) {
            logger_log(raop_rtp->logger, LOG_TCP_CLOSED);
            break;
        }
        if (len < 0) {
            logger_log(raop_rtp->logger, LOG_RECV_ERROR);
            break;
        }
        packetlen += static_cast<size_t>(len);
        if (raop_rtp_handle_frames(raop_rtp, handle, packet, &packetlen) < 0) break;
    }
    if (stream_fd != -1) close(stream_fd);
    {
        std::lock_guard<std::mutex> lock(raop_rtp->run_mutex);
        raop_rtp->data_awaited = 0;
    }
    raop_rtp->data_cond.notify_all();
    logger_log(raop_rtp->logger, LOG_TCP_EXIT);
    raop_rtp->callbacks.audio_close(raop_rtp->callbacks.opaque, handle);
    return nullptr;
}
