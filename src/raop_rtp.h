// SPDX-License-Identifier: MIT
/* raop_rtp: the receiving end of one announced audio stream: its packet buffer, its UDP or TCP
 * sockets and its receive thread. The session owns the buffer, the sockets, the thread and the
 * pending event copies; the logger and the callback record stay the receiver's. The RTSP thread
 * calls the operations below; the receive thread runs the loops and every host audio callback. */
#ifndef RAOP_RTP_H
#define RAOP_RTP_H

#include <stddef.h>

#include <memory>

#include "contract.h"
#include "logger.h"
#include "raop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_rtp_s raop_rtp_t;

/* Creates an idle session. `remote` is the SDP connection value ("IN IP4 10.0.0.2"), `fmtp` the
 * SDP fmtp value; the callback record, the strings and the 16-byte key and IV are copied. A null
 * key and IV together mean an unencrypted stream. Returns null when the fmtp or the connection
 * value is rejected or memory runs out. */
raop_rtp_t *raop_rtp_init(logger_t *logger, raop_callbacks_t *callbacks, const char *remote, const char *fmtp,
                          const unsigned char *aeskey, const unsigned char *aesiv);

/* Makes the session an AirPlay 2 realtime stream: each audio datagram at the data port (UDP only)
 * is the 12-byte RTP header, the payload sealed with ChaCha20-Poly1305 under the 32-byte `key`
 * (AAD: header bytes 4 to 11), its 16-byte tag and an 8-byte nonce tail (the nonce: 4 zero bytes,
 * then those 8). A datagram shorter than those 36 bytes or whose tag fails is dropped (counted;
 * logged at most every 10 s).
 * The key is copied and wiped with the session. Call while idle, before the start; create the
 * session with raop_rtp_init's null AES key and IV.
 * Such a sender sends no retransmissions: a missing packet is silence as soon as a later one is
 * queued, and no resend request is sent. A packet whose sequence number was queued already since
 * the start (within the last 512 numbers; a FLUSH makes those from its number on new again, one
 * to none all of them) is a copy and is dropped before it is opened. Nonces may repeat: none is refused for
 * that. A retransmission that does come (type 0x56 at either port) is opened the same way. */
void raop_rtp_set_audio_key(raop_rtp_t *raop_rtp, const unsigned char *key);

/* Names the sender: the RTSP peer's address, 4 or 16 bytes (an IPv4-mapped IPv6 address is the
 * same sender as its IPv4 form). Audio and control datagrams and the TCP data connection are taken
 * from that address only (from any port), and resend and timing requests go to it; the sockets
 * take its family. Without this call the SDP connection address stands for the sender. Returns 0,
 * or -1 (nothing changes) for another length or while the session runs. */
int raop_rtp_set_sender(raop_rtp_t *raop_rtp, const unsigned char *address, int length);
/* The interface an IPv6 link-local sender is reached through (the scope of its RTSP connection),
 * for the requests sent before its first datagram names it. Ignored for other senders and while
 * the session runs. */
void raop_rtp_set_sender_scope(raop_rtp_t *raop_rtp, unsigned scope_id);

/* Whether the host gets the stream's frames no faster than real time (1, the default: a burst of
 * 3 s ahead, then the stream's rate plus 1%), or as fast as they come (0, for test senders that
 * stream faster than real time). Set before the start; ignored while the session runs. */
void raop_rtp_set_paced(raop_rtp_t *raop_rtp, int paced);

/* What raop_rtp_open did. */
enum class raop_rtp_open_result {
    opened,        // the sockets are open, their ports written
    running,       // the session runs on this transport: nothing changed, the ports in use written
    other_running, // the session runs on the other transport: nothing changed, no ports written
    failed,        // a socket can't be opened: none is open
};

/* Opens the sockets of a session that is not running, ahead of its start: UDP data, control and
 * timing when `use_udp`, else one listening TCP socket. A running session is left as it is. Sockets open
 * already for the same transport are kept, those for the other are closed first. The local ports are written
 * through the non-null pointers (with TCP the control and timing ports are 0). Until the start, datagrams and
 * the data connection wait in the sockets. A session whose receive thread ended by itself (its sender closed
 * the data connection) is stopped first. Logs nothing. */
raop_rtp_open_result raop_rtp_open(raop_rtp_t *raop_rtp, int use_udp, unsigned short *control_lport,
                                   unsigned short *timing_lport, unsigned short *data_lport);

/* Opens the sockets as raop_rtp_open does (keeping those it opened for this transport) and starts
 * the receive thread. The local ports are written through the non-null pointers only when the
 * session really started. Does nothing while the session is running; a session whose receive
 * thread ended by itself is stopped first and starts again. Returns 0 when the session runs
 * afterwards, -1 when it could not start (logged; its sockets are closed). */
int raop_rtp_start(raop_rtp_t *raop_rtp, int use_udp, unsigned short control_rport,
                   unsigned short timing_rport, unsigned short *control_lport, unsigned short *timing_lport,
                   unsigned short *data_lport);

/* Gives the session the stream through which its receive thread reaches the host (see
 * raop_stream.h); the session owns it from now on. Call it while the session is idle (before
 * raop_rtp_start). Without one the receive thread calls the callback record directly. */
void raop_rtp_set_stream(raop_rtp_t *raop_rtp, raop_stream_t *stream);

/* Pending events, applied on the receive thread before its next pass in the order volume, flush,
 * metadata, cover art; events still pending when the thread ends reach the host before
 * audio_close. None of these waits for the receive thread. Volume, metadata and cover art (and
 * a timed stream's timeline callback) reach the host at most in bursts of 8, then 4 a second, each
 * kind on its own (raop_event_budget): one that comes faster waits for its turn, and a newer one
 * of its kind replaces it (folded; the count is logged at level 6 when the stream ends and at
 * most every 10 s while it goes on). A FLUSH is never held back. */
void raop_rtp_set_volume(raop_rtp_t *raop_rtp, float volume);
void raop_rtp_set_metadata(raop_rtp_t *raop_rtp, const void *data, int datalen);
/* Cover art of Content-Type `type` (an "image/..." text of at most 63 characters; others are
 * dropped): to the callback of raop_rtp_set_coverart_callback, or without one to audio_coverart
 * when it is "image/jpeg". */
void raop_rtp_set_coverart(raop_rtp_t *raop_rtp, const char *type, const void *data, int datalen);
/* The host's callback for cover art of any type; call it while the session is idle. */
void raop_rtp_set_coverart_callback(raop_rtp_t *raop_rtp, raop_coverart_callback_t callback);
/* `next_seq` 0 to 65535 is the next sequence number to expect; any other value flushes to none. */
void raop_rtp_flush(raop_rtp_t *raop_rtp, int next_seq);
/* RECORD came: the next sync packet with the extension bit (the sender's first after RECORD or
 * FLUSH) may restart the stream's timeline. The bit restarts it once after the start, once after
 * each FLUSH and once after each of these calls; the sender's other syncs with the bit are read as
 * ordinary syncs. Any thread; it does not wait for the receive thread. */
void raop_rtp_record(raop_rtp_t *raop_rtp);

/* For an AirPlay 2 stream (raop_rtp_set_audio_key): the sequence number after the highest packet
 * queued since the start or the last FLUSH applied (for a FLUSH, the number it named), -1 before
 * any. Any thread. */
int raop_rtp_next_seq(raop_rtp_t *raop_rtp);

/* 1 once an audio packet from the sender (a datagram at the data port, a retransmission or a TCP
 * frame) was queued since the session's last start, else 0. Any thread. */
int raop_rtp_audio_started(raop_rtp_t *raop_rtp);

/* For a session started on TCP, waits at most `timeout_ms` until its receive thread has accepted
 * the sender's data connection; returns 1 once it has, 0 otherwise. Only the first call after a
 * start waits; UDP sessions and later calls return at once. */
int raop_rtp_wait_connected(raop_rtp_t *raop_rtp, int timeout_ms);

/* Stops the receive thread and waits for it (the host has had audio_close when this returns),
 * then closes the sockets. The session is idle afterwards and may be started again. Sockets that
 * raop_rtp_open opened for a session never started stay open for its start (or its destroy). */
void raop_rtp_stop(raop_rtp_t *raop_rtp);
/* Stops, then frees the session and all it owns. Null does nothing. */
void raop_rtp_destroy(raop_rtp_t *raop_rtp);

/* The receive thread entries (argument: the session) and the resend request sender that the UDP
 * loop hands to the packet buffer. raop_rtp_start is their only caller. */
void *raop_rtp_thread_udp(void *arg);
void *raop_rtp_thread_tcp(void *arg);
int raop_rtp_resend_callback(void *opaque, unsigned short seqnum, unsigned short count);

/* One received datagram or stream chunk as the receive loops handle it, apart from the sockets;
 * the loops call them on the receive thread, and so may a caller that owns an idle session (the
 * fuzz targets). Not exported from the shared library.
 * raop_rtp_handle_control: a datagram from the control socket; a retransmission (type 0x56) is
 * queued. raop_rtp_handle_data: a datagram from the data socket, queued, then every frame that
 * comes out goes to audio_write and, unless `no_resend` (or the stream is an AirPlay 2 one), the
 * missing head is asked for again. Datagrams under 12 bytes are ignored. */
void raop_rtp_handle_control(raop_rtp_t *raop_rtp, const unsigned char *packet, size_t len);
void raop_rtp_handle_data(raop_rtp_t *raop_rtp, void *handle, const unsigned char *packet, size_t len,
                          int no_resend);
/* Handles every complete interleaved frame at the front of packet[0..*packetlen) and moves what
 * is left to the front, lowering *packetlen. Returns 0 to go on, -1 when the stream is broken
 * (not '$' and channel 0, or a length above 32768) and the loop must end. */
int raop_rtp_handle_frames(raop_rtp_t *raop_rtp, void *handle, unsigned char *packet, size_t *packetlen);

#ifdef __cplusplus
}
#endif

class pace_pool;

/* The pool the stream's pacing burst is taken from (shared by the streams of one source address,
 * see address_book.h): with pacing on, the burst each start hands the host ahead of real time is
 * what the pool gives of pace_pool::burst_s, instead of a whole burst of its own; the steady refill
 * after it stays the stream's own. Null (the default) gives each start its own burst. Set before
 * the start; ignored while the session runs. */
void raop_rtp_set_pace_pool(raop_rtp_t *raop_rtp, std::shared_ptr<pace_pool> pool);

#endif
