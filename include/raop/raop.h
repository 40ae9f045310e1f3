/* SPDX-License-Identifier: MIT */
/* raop.h: the RAOP receiver library's public interface.
 *
 * A host creates a receiver with raop_init (an RSA private key in PEM text and a record of audio
 * callbacks), starts it on a TCP port with raop_start, and from then on senders on the network can
 * stream audio to it: the library runs the RTSP dialogue on a server thread of its own and, for
 * each stream, a receive thread that decrypts and decodes the packets and hands 16-bit stereo PCM
 * to the host's callbacks. Announcing the receiver on the network is the job of dnssd.h.
 *
 * Conventions:
 *  1. All types are opaque to the host except the callback records (raop_callbacks_t,
 *     raop_timed_callbacks_t) and the records of timed delivery that carry a `size` field.
 *  2. Negative results report failure; functions returning objects return NULL on failure.
 *  3. Memory passed into a callback stays the library's and is valid only during that call: copy
 *     what you keep. Memory the host passes in (key text, addresses, password) is copied or read
 *     during the call and stays the host's.
 *  4. Contract violations (documented below) end the program with an assertion failure in every
 *     build. Nothing that arrives from the network can cause one.
 *  5. The functions below are called from the host's threads. raop_start, raop_stop and
 *     raop_destroy of one receiver must not run at the same time as each other; raop_is_running,
 *     raop_set_log_level, raop_set_log_callback, raop_set_log_handler,
 *     raop_set_second_sender_callback, raop_set_paced and raop_set_challenge_answers may be called
 *     at any time from any thread, the library's callbacks included.
 */
#ifndef RAOP_H
#define RAOP_H

#include "raop_api.h"
#include "raop_version.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_s raop_t;

/* The host's audio callbacks. raop_init copies the record; every stream gets the same callbacks.
 *
 * Threads: all of them run on a stream's receive thread, never on a host thread and never on the
 * RTSP server thread; no library lock is held while they run. The callbacks of one stream are
 * called one at a time, so a host with one stream at a time needs no locking between them. With
 * several senders connected at once (max_clients > 1), callbacks of different streams may run at
 * the same time on different threads.
 *
 * Inside a callback the host may copy data, do its own work and return; it should return soon,
 * since the stream's packets wait meanwhile (a callback that blocks for long makes packets be
 * lost). It must not call raop_stop or raop_destroy (they wait for the thread that is running the
 * callback).
 *
 * `opaque` is passed back as the first argument of every callback; the library never looks into
 * it. audio_open, audio_write and audio_close are required; the other four may be NULL. */
typedef struct raop_callbacks_s {
    void *opaque;
    /* A stream begins (after the sender's SETUP): the first callback of the stream. `bits` is 16,
     * `channels` 2, `samplerate` the sender's rate (usually 44100). The result is the host's stream
     * handle, passed back as `handle` to the stream's later callbacks; NULL is allowed. */
    void *(*audio_open)(void *opaque, int bits, int channels, int samplerate);
    /* One decoded frame, in stream order: `datalen` bytes of interleaved signed 16-bit samples in
     * host byte order, left channel first. A packet that never arrived is delivered as silence of
     * the same length. */
    void (*audio_write)(void *opaque, void *handle, const void *data, int datalen);
    /* The stream ended (TEARDOWN, a new ANNOUNCE on the connection, the sender leaving,
     * raop_stream_end or raop_stop): the last callback of the stream. The handle is not used
     * again. */
    void (*audio_close)(void *opaque, void *handle);
    /* The sender flushed the stream (for example on pause or seek): drop buffered audio. */
    void (*audio_flush)(void *opaque, void *handle);
    /* A volume change, in dB from -144.0 (mute) to 0.0 (full). */
    void (*audio_volume)(void *opaque, void *handle, float volume);
    /* Track metadata as the sender sent it: DMAP-tagged items (minm title, asar artist, asal
     * album, ...). */
    void (*audio_metadata)(void *opaque, void *handle, const void *data, int datalen);
    /* Cover art as the sender sent it, JPEG bytes. */
    void (*audio_coverart)(void *opaque, void *handle, const void *data, int datalen);
} raop_callbacks_t;

/* Receives every log line of a receiver: `level` is the syslog severity (3 error, 4 warning,
 * 6 connection and stream events, 7 protocol detail), `message` the text without a newline, valid
 * only during the call. It may be called from any of the library's threads, but never by two at
 * once, and no lock of the library is held while it runs: a line logged meanwhile on another
 * thread is queued and delivered next by the thread that runs the callback (that thread waits at
 * most 100 ms for it, and not at all while a call has already outlasted such a wait; when 256
 * lines or 64 KiB wait, further ones are lost and counted, "N log lines lost: the log callback was
 * not keeping up"). A line logged from inside the callback follows once it returns. The text is
 * printable: control characters, C1 controls and bytes that are not well-formed
 * UTF-8 arrive as \xNN (a backslash as two). A line that one place of the library logs more than
 * 10 times in a second is held back after the tenth, and "Suppressed N more lines like
 * "<format>"" follows once the second is over. */
typedef void (*raop_log_callback_t)(int level, const char *message);

/* Creates a stopped receiver for up to `max_clients` (1 to 99) simultaneous sender connections.
 * `callbacks` is copied; `pemkey` is the PEM text of an unencrypted RSA private key, PKCS #1 ("BEGIN
 * RSA PRIVATE KEY") or PKCS #8 ("BEGIN PRIVATE KEY"), read and not kept. Returns NULL when a required
 * callback is missing, the key can't be read or memory runs out. A NULL `callbacks` or `pemkey`, or
 * `max_clients` outside 1 to 99, is a contract violation. */
RAOP_API raop_t *raop_init(int max_clients, raop_callbacks_t *callbacks, const char *pemkey);

/* Like raop_init with the PEM text read from the file `keyfile`; NULL also when the file can't
 * be read. A NULL `keyfile` is a contract violation. */
RAOP_API raop_t *raop_init_from_keyfile(int max_clients, raop_callbacks_t *callbacks, const char *keyfile);

/* Why raop_init_with_result or raop_init_from_keyfile_with_result returned NULL (or RAOP_INIT_OK). */
enum {
    RAOP_INIT_OK = 0,
    RAOP_INIT_MISSING_CALLBACK = -1, /* audio_open, audio_write or audio_close is NULL */
    RAOP_INIT_BAD_KEY = -2,          /* the PEM text holds no RSA private key this library reads */
    RAOP_INIT_KEY_FILE = -3,         /* the key file can't be read */
    RAOP_INIT_NO_MEMORY = -4,        /* memory, or a descriptor for the server's wake-up pipe, ran out */
    RAOP_INIT_NO_NETWORK = -5        /* the socket layer could not be made ready */
};

/* Like raop_init and raop_init_from_keyfile, and `*result` (unless `result` is NULL) receives
 * RAOP_INIT_OK or why the result is NULL. */
RAOP_API raop_t *raop_init_with_result(int max_clients, raop_callbacks_t *callbacks, const char *pemkey,
                                       int *result);
RAOP_API raop_t *raop_init_from_keyfile_with_result(int max_clients, raop_callbacks_t *callbacks,
                                                    const char *keyfile, int *result);

/* Stops the receiver if it runs (see raop_stop), then frees it and all it owns. NULL is ignored.
 * Call it only after every other call on this receiver has returned. */
RAOP_API void raop_destroy(raop_t *raop);

/* Messages at `level` or below are delivered; the initial level is 7 (everything), a negative
 * level silences the library. */
RAOP_API void raop_set_log_level(raop_t *raop, int level);

/* Sends log lines to `callback`, or to standard error when it is NULL (the default); lines still
 * queued go to the new one. Once this returns, the previous callback is neither running nor called
 * again; called from inside a log callback, it returns at once and the lines after the current one
 * go to the new callback. Standard error never holds a
 * thread of the library: unless it is a regular file, a thread of the receiver writes it from a
 * bounded queue, and lines that find the queue full are lost and counted ("N log lines lost: ..."). */
RAOP_API void raop_set_log_callback(raop_t *raop, raop_log_callback_t callback);

/* A log callback that gets the host's pointer back as its first argument. */
typedef void (*raop_log_handler_t)(void *host, int level, const char *message);

/* Like raop_set_log_callback, with `host` passed to `handler` with every line; either setter
 * replaces what the other set, and NULL sends the lines to standard error again. The same rules
 * hold: once this returns, the previous callback or handler is neither running nor called again
 * (but for the call it is made from, when made from a log callback). */
RAOP_API void raop_set_log_handler(raop_t *raop, raop_log_handler_t handler, void *host);

/* Starts serving RTSP on *port (host byte order; 0 lets the system choose) over IPv4 and, where
 * available, IPv6 on the same number; *port receives the port bound, for the DNS-SD announcement.
 * `hwaddr` is the receiver's hardware address (`hwaddrlen` from 0 to 6 bytes, usually the 6 bytes
 * of a network interface's MAC address), signed into the answer to senders' challenges.
 * `password` (NULL or empty: none; at most 64 characters) makes every request authenticate with
 * HTTP Digest, realm "AppleTV". Both are copied.
 * Returns 1 when started, 0 when the receiver is already running (nothing is changed), -1 when
 * `hwaddrlen` or the password is too long (a too long password leaves the receiver without one)
 * or the IPv4 socket can't be opened (for example the port is in use), -2 when a socket can't
 * listen, -3 when the server thread can't be created. A NULL `raop`, `port` or `hwaddr` is a
 * contract violation. */
RAOP_API int raop_start(raop_t *raop, unsigned short *port, const char *hwaddr, int hwaddrlen,
                        const char *password);

/* What a host's second-sender callback decides. */
enum {
    RAOP_SECOND_SENDER_REFUSE = 0,   /* the new sender is answered 453 Not Enough Bandwidth */
    RAOP_SECOND_SENDER_ACCEPT = 1,   /* both streams play (what a receiver without the callback does) */
    RAOP_SECOND_SENDER_TAKE_OVER = 2 /* the playing streams end and their connections close */
};

/* Asked when a sender announces a new stream while another connection's stream plays, before
 * the new stream starts. `sender` is the new sender's address as text ("192.168.1.20",
 * "fe80::1"), `playing` that of a playing stream; both are valid only during the call. The result
 * is one of RAOP_SECOND_SENDER_*; any other value counts as ACCEPT. On TAKE_OVER, every other
 * stream ends (its audio_close is called on its receive thread before the new stream's
 * audio_open) and its connection is closed. Runs on the RTSP server thread: return soon, and do
 * not call raop_stop or raop_destroy from it. */
typedef int (*raop_second_sender_callback_t)(void *host, const char *sender, const char *playing);

/* Sets the second-sender callback and the `host` pointer passed back to it; NULL (the default)
 * lets every new stream start beside the others. May be called at any time from any thread; a
 * decision under way uses the callback it started with. */
RAOP_API void raop_set_second_sender_callback(raop_t *raop, raop_second_sender_callback_t callback,
                                              void *host);

/* 1 from a successful raop_start until the end of the matching raop_stop, else 0; 0 also once the
 * server thread had to end by itself (it logs why at level 3 first). */
RAOP_API int raop_is_running(raop_t *raop);

/* Whether streams hand their audio to the host no faster than real time: 1 (the default) lets a
 * stream run about three seconds ahead, as senders do at the start, then holds it to the stream's
 * sample rate (plus 1% for a fast sender clock), so that no sender can make the receiver produce
 * audio much faster than it plays; 0 hands out frames as fast as they arrive, for test senders
 * that stream faster than real time. Applies to streams announced after the call; any thread, any
 * time. */
RAOP_API void raop_set_paced(raop_t *raop, int paced);

/* Cover art of any image type: `type` is the Content-Type the sender gave it ("image/jpeg",
 * "image/png", ...), valid only during the call; `data` the image as sent. Called where
 * audio_coverart would be (the stream's receive thread, between its audio_open and audio_close),
 * with `opaque` and `handle` as there. */
typedef void (*raop_coverart_callback_t)(void *opaque, void *handle, const char *type, const void *data,
                                         int datalen);

/* Makes every stream announced afterwards hand its cover art, of any image type, to `callback`
 * instead of audio_coverart; NULL gives audio_coverart its JPEG images again (the default: images
 * of other types then reach no callback). Returns 0, or -2 while the receiver runs (nothing
 * changes: call it before raop_start or after raop_stop). A NULL `raop` is a contract violation. */
RAOP_API int raop_set_coverart_callback(raop_t *raop, raop_coverart_callback_t callback);

/* Whether the receiver answers a sender's Apple-Challenge (an OPTIONS or other request header)
 * with an Apple-Response signed by its RSA key: 1 (the default) answers, 0 leaves every challenge
 * unanswered. A sender that checks the answer against the receiver's public key (raop-send with
 * --key) needs it; some senders that do not check it encrypt for a key of their own choosing
 * whenever a challenge is answered, which this receiver cannot decrypt, and stream in the clear
 * only to a receiver that leaves it unanswered. Any thread, any time; applies from the next
 * request on. */
RAOP_API void raop_set_challenge_answers(raop_t *raop, int answer);

/* Stops the receiver: closes every sender connection, ends every stream (each running stream's
 * audio_close has been called when this returns) and the server thread, and releases the port.
 * The server thread is woken at once, so this takes milliseconds (plus the time the host's
 * audio_close callbacks take). Does nothing when the receiver is not running; it may be started
 * again afterwards. Must not be called from inside an audio callback. */
RAOP_API void raop_stop(raop_t *raop);

/* ---- AirPlay 2 pairing ------------------------------------------------------------------------
 *
 * An AirPlay 2 sender pairs with the receiver (pair-setup, SRP with a PIN) before it streams, and
 * knows the receiver by a long-term Ed25519 key: the public key and the pairing identifier derived
 * from it are what dnssd_set_airplay2 announces. The functions below return 0 on success and -1
 * for bad arguments (nothing changed); a NULL `raop` is a contract violation. */

/* The PIN of AirPlay 2 pairing: 4 to 16 ASCII digits or letters; NULL goes back to none set.
 * Without one set it is "3939" (what senders use for transient pairing) or, when the receiver has
 * a password (raop_start), the password. A receiver with a password never takes "3939": a PIN of
 * "3939" set here then counts as none set, so that transient pairing with the well-known PIN
 * cannot pass a password the host set. Any other PIN set here is the PIN, password or not.
 * Returns -2 while the receiver runs (nothing changed: call it before raop_start or after
 * raop_stop). */
RAOP_API int raop_set_pairing_pin(raop_t *raop, const char *pin);

/* The receiver's long-term AirPlay 2 identity: the 32-byte Ed25519 private seed (`seed_len` 32)
 * the host keeps (e.g. in a state file; raop_generate_identity makes one), read and not kept.
 * Without one the receiver makes a new identity each raop_init, so senders that paired with it
 * before do not know it after a restart. Returns -2 while the receiver runs, -3 when memory runs
 * out (nothing changed either way). */
RAOP_API int raop_set_identity(raop_t *raop, const unsigned char *seed, int seed_len);

/* The identity's 32-byte public key (the `pk` TXT value, in hex) into `public_key` (`length` at
 * least 32). Any thread, but not while raop_set_identity runs. */
RAOP_API int raop_get_public_key(raop_t *raop, unsigned char *public_key, int length);

/* A new 32-byte seed from the system's random source into `seed` (`seed_len` at least 32), for a
 * host making its identity. Returns -3 when the random source fails (`seed` then holds zeros). */
RAOP_API int raop_generate_identity(unsigned char *seed, int seed_len);

/* ---- Timed delivery ---------------------------------------------------------------------------
 *
 * The callbacks above hand each frame over as soon as it is decoded, which is up to the sender's
 * latency (1.5 to 2 s) before the sender means it to be heard. A host that registers timed
 * callbacks (raop_set_timed_callbacks, before raop_start) learns instead when every frame is due:
 * the library reads the sender's sync packets, asks the sender for its time (timing requests) and
 * relates both to this host's CLOCK_MONOTONIC. All its streams then use one of two deliveries:
 *  - RAOP_DELIVERY_PUSH: audio_timed replaces audio_write. Every decoded packet comes with the RTP
 *    timestamp of its first frame and the CLOCK_MONOTONIC time in ns at which that frame's first
 *    sample is due; packets come in stream order, as soon as they are decoded (a packet that never
 *    came is silence, given up only when its due time has come). The host plays each at its time.
 *  - RAOP_DELIVERY_PULL: no frame callback. The host's audio thread calls raop_stream_pull for N
 *    frames to be heard from a time t and gets exactly the frames due then, silence where nothing
 *    is due yet or a packet never came. The library follows the sender's clock against the pace
 *    at which the host asks (its sound card's clock), repeating or leaving out single frames where
 *    the signal changes least.
 * In both, the stream's audio is read from the network a few packets at a time, so as to wake the
 * receive thread once for several packets: a packet reaches the host (or raop_stream_pull) up to a
 * fifth of a second after it arrived (an eighth of the sender's latency when that is less), always
 * long before it is due. In both, stream_open replaces audio_open and brings the sender's identity and the
 * stream object; `timeline` tells the host when the stream's timeline starts or jumps (a flush, a new RECORD,
 * a sender's resync), so that it drops what it scheduled by the old one. audio_close, audio_flush,
 * audio_volume, audio_metadata and audio_coverart of raop_callbacks_t are called as before.
 *
 * Before the sender's first sync packet, and for a sender that sends none (streams over TCP),
 * the due times count from the arrival of the stream's first packet plus the SDP's
 * a=min-latency, or plus 2 s (the latency senders keep) without one. A host that registers nothing gets
 * exactly the behaviour described above. */

/* The library's side of one stream, for the raop_stream_* functions below. It is valid from the
 * call of stream_open until audio_close of that stream returns. A raop_stream_* call begun in that
 * time is safe to its end whatever ends the stream meanwhile (a TEARDOWN, the sender leaving, a
 * take-over, raop_stop): the library holds the stream for the call's duration. No call may begin
 * once audio_close has returned (audio_close may wait for the host's audio thread to stop). */
typedef struct raop_stream_s raop_stream_t;

#define RAOP_DELIVERY_PUSH 1
#define RAOP_DELIVERY_PULL 2

/* The `reason` of a timeline callback. */
#define RAOP_TIMELINE_START 1  /* the stream's first timeline */
#define RAOP_TIMELINE_FLUSH 2  /* after a FLUSH (pause, seek, track change) */
#define RAOP_TIMELINE_RECORD 3 /* after a new RECORD on the stream */
#define RAOP_TIMELINE_RESYNC 4 /* the sender moved its timeline without a flush */

/* Given to stream_open, valid during that call. Later versions of the library only add fields at
 * the end: `size` is how many bytes this library filled in, so a host built against a later header
 * reads a field only when `size` covers it. */
typedef struct raop_stream_info_s {
    size_t size;
    raop_stream_t *stream;
    int bits;       /* 16 */
    int channels;   /* 2 */
    int samplerate; /* the sender's rate, usually 44100 */
    int frames_per_packet;
    /* The sender: `family` 4 or 6; `address` its 4 (IPv4, also when it came as an IPv4-mapped IPv6
     * address) or 16 bytes, `address_text` the same as text; `port` the port of its RTSP
     * connection; `control_port` and `timing_port` its ports from SETUP (0 over TCP). */
    int family;
    unsigned char address[16];
    char address_text[48];
    unsigned short port;
    unsigned short control_port;
    unsigned short timing_port;
    int min_latency;    /* a=min-latency of the SDP in frames, 0 without one */
    int output_latency; /* the Audio-Latency answered to the sender, frames */
    /* What the sender speaks: RAOP_PROTOCOL_AIRPLAY1 (RAOP: ANNOUNCE and an SDP) or
     * RAOP_PROTOCOL_AIRPLAY2 (a pairing, an encrypted connection and SETUP in property lists).
     * Present when `size` covers it. */
    int protocol;
} raop_stream_info_t;

#define RAOP_PROTOCOL_AIRPLAY1 1
#define RAOP_PROTOCOL_AIRPLAY2 2

/* The timed callbacks. raop_set_timed_callbacks copies the record; `opaque` of raop_callbacks_t
 * is passed to these too, and `handle` is what stream_open returned. Threads and rules are those
 * of raop_callbacks_t: each stream's receive thread calls them, one at a time per stream. */
typedef struct raop_timed_callbacks_s {
    /* sizeof(raop_timed_callbacks_t) as the host compiled it; at least the size of this first
     * version. Fields a later header adds are read only when `size` covers them. */
    size_t size;
    /* RAOP_DELIVERY_PUSH or RAOP_DELIVERY_PULL. */
    int delivery;
    /* Frames between the host handing a frame to its output and the frame being heard (its
     * device's buffer and delay), answered to senders in RECORD's Audio-Latency; 0 means 11025
     * (0.25 s). It does not move the due times. */
    int output_latency;
    /* Required. A stream begins; the result is the stream's handle (NULL allowed). */
    void *(*stream_open)(void *opaque, const raop_stream_info_t *info);
    /* RAOP_DELIVERY_PUSH, required there: one decoded packet of interleaved signed 16-bit
     * samples in host byte order (`datalen` bytes, datalen / 4 frames); `rtp` is its first frame's
     * RTP timestamp and `due_ns` that frame's due time on CLOCK_MONOTONIC. Frame k of the packet
     * is due 1e9 * k / samplerate ns later (on the sender's clock; raop_stream_get_timing gives
     * the rate against this host's). */
    void (*audio_timed)(void *opaque, void *handle, const void *data, int datalen, uint32_t rtp,
                        int64_t due_ns);
    /* Optional. The timeline started or jumped for `reason` (RAOP_TIMELINE_*): from now on frame
     * `rtp` is due at `due_ns`, and what was scheduled by the old timeline is void. */
    void (*timeline)(void *opaque, void *handle, int reason, uint32_t rtp, int64_t due_ns);
} raop_timed_callbacks_t;

/* What the library knows of a stream's timing (raop_stream_get_timing). */
typedef struct raop_stream_timing_s {
    size_t size;                /* set by the host: sizeof(raop_stream_timing_t) as it compiled it */
    int synced;                 /* 1 once a sync packet has set the timeline */
    int clock_source;           /* 0 none yet, 1 sync packet arrival times, 2 timing replies */
    int64_t offset_ns;          /* the sender's clock minus CLOCK_MONOTONIC, now */
    double rate_ppm;            /* how much faster the sender's clock runs than CLOCK_MONOTONIC */
    int64_t best_round_trip_ns; /* of the timing replies in use; -1 without replies */
    int sender_latency;         /* frames between the frame due now and the one sent now (sync) */
    int min_latency;            /* a=min-latency of the SDP, 0 without one */
    uint32_t rtp;               /* with due_ns and ns_per_frame: frame T is due at */
    int64_t due_ns;             /*   due_ns + (int32_t)(T - rtp) * ns_per_frame */
    double ns_per_frame;        /*   (0 before the timeline is known) */
    uint64_t inserted;          /* pull delivery: frames repeated to follow the sender */
    uint64_t dropped;           /* pull delivery: frames left out to follow the sender */
    uint64_t written_frames;    /* frames the stream has handed on (push: to audio_timed; pull: into
                                 * what raop_stream_pull reads), silence for lost packets included */
} raop_stream_timing_t;

/* Makes every stream started afterwards use timed delivery (`callbacks` copied), or, with NULL,
 * today's delivery again. Returns 0 when done; -1 when the record is too small, `delivery` is
 * unknown or a required callback is missing (nothing changes); -2 while the receiver runs
 * (nothing changes: call it before raop_start or after raop_stop). A NULL `raop` is a contract
 * violation. */
RAOP_API int raop_set_timed_callbacks(raop_t *raop, const raop_timed_callbacks_t *callbacks);

/* Pull delivery: writes `frames` frames (16-bit, `channels` interleaved) into `pcm`, the audio to
 * be heard from `time_ns` (CLOCK_MONOTONIC) on, one frame each 1/samplerate s of the host's
 * output clock. Returns how many of them held the stream's audio (the rest are silence), or -1
 * when the stream is not in pull delivery (then `pcm` is silence). Call it from one thread at a
 * time per stream (the host's audio thread); it never waits for the network, only briefly for
 * the stream's receive thread to finish copying a packet. NULL `stream`, NULL `pcm` with
 * frames > 0 or negative `frames` are contract violations. */
RAOP_API int raop_stream_pull(raop_stream_t *stream, int64_t time_ns, void *pcm, int frames);

/* Fills `timing` (as far as timing->size covers) from any thread. Returns 1 when the timeline is
 * known, 0 when not yet (the fields hold what is known), -1 when timing->size is smaller than
 * the first version of the record (nothing written). NULL arguments are contract violations. */
RAOP_API int raop_stream_get_timing(raop_stream_t *stream, raop_stream_timing_t *timing);

/* The CLOCK_MONOTONIC time in ns at which the first sample of frame `rtp` is due, into *due_ns.
 * Returns 1, or 0 (nothing written) while the timeline is not known. Any thread. NULL arguments
 * are contract violations. */
RAOP_API int raop_stream_due_ns(raop_stream_t *stream, uint32_t rtp, int64_t *due_ns);

/* Ends the stream and closes its sender's connection, for a host that cannot play it any more
 * (its output failed). Returns at once, waiting for nothing: from then on no audio reaches the
 * host (audio_timed is not called again, raop_stream_pull gives silence and returns 0), the
 * stream's receive thread ends soon after with audio_close, as at any other end of a stream, and
 * the RTSP server thread closes the connection within about a second. Any thread may call it, the
 * stream's own callbacks and the host's audio thread included, while the stream is valid (until
 * its audio_close returns); a second call does nothing. A NULL `stream` is a contract violation. */
RAOP_API void raop_stream_end(raop_stream_t *stream);

#ifdef __cplusplus
}
#endif

#endif
