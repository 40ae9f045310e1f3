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
 *  1. All types are opaque to the host except the callback record raop_callbacks_t.
 *  2. Negative results report failure; functions returning objects return NULL on failure.
 *  3. Memory passed into a callback stays the library's and is valid only during that call: copy
 *     what you keep. Memory the host passes in (key text, addresses, password) is copied or read
 *     during the call and stays the host's.
 *  4. Contract violations (documented below) end the program with an assertion failure in every
 *     build. Nothing that arrives from the network can cause one.
 *  5. The functions below are called from the host's threads. raop_start, raop_stop and
 *     raop_destroy of one receiver must not run at the same time as each other; raop_is_running,
 *     raop_set_log_level and raop_set_log_callback may be called at any time from any thread.
 */
#ifndef RAOP_H
#define RAOP_H

#ifndef RAOP_API
#define RAOP_API __attribute__((visibility("default")))
#endif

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
 * callback) and must not call raop_set_log_callback from a log callback.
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
    /* The stream ended (TEARDOWN, a new ANNOUNCE on the connection, the sender leaving, or
     * raop_stop): the last callback of the stream. The handle is not used again. */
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
 * once. */
typedef void (*raop_log_callback_t)(int level, const char *message);

/* Creates a stopped receiver for up to `max_clients` (1 to 99) simultaneous sender connections.
 * `callbacks` is copied; `pemkey` is the PEM text of an unencrypted PKCS #1 RSA private key, read
 * and not kept. Returns NULL when a required callback is missing, the key can't be read or memory
 * runs out. A NULL `callbacks` or `pemkey`, or `max_clients` outside 1 to 99, is a contract
 * violation. */
RAOP_API raop_t *raop_init(int max_clients, raop_callbacks_t *callbacks, const char *pemkey);

/* Like raop_init with the PEM text read from the file `keyfile`; NULL also when the file can't
 * be read. A NULL `keyfile` is a contract violation. */
RAOP_API raop_t *raop_init_from_keyfile(int max_clients, raop_callbacks_t *callbacks, const char *keyfile);

/* Stops the receiver if it runs (see raop_stop), then frees it and all it owns. NULL is ignored.
 * Call it only after every other call on this receiver has returned. */
RAOP_API void raop_destroy(raop_t *raop);

/* Messages at `level` or below are delivered; the initial level is 7 (everything), a negative
 * level silences the library. */
RAOP_API void raop_set_log_level(raop_t *raop, int level);

/* Sends log lines to `callback`, or to standard error when it is NULL (the default). Once this
 * returns, the previous callback is neither running nor called again. */
RAOP_API void raop_set_log_callback(raop_t *raop, raop_log_callback_t callback);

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

/* 1 from a successful raop_start until the end of the matching raop_stop, else 0. */
RAOP_API int raop_is_running(raop_t *raop);

/* Stops the receiver: closes every sender connection, ends every stream (each running stream's
 * audio_close has been called when this returns) and the server thread, and releases the port.
 * The server thread is woken at once, so this takes milliseconds (plus the time the host's
 * audio_close callbacks take). Does nothing when the receiver is not running; it may be started
 * again afterwards. Must not be called from inside an audio callback. */
RAOP_API void raop_stop(raop_t *raop);

#ifdef __cplusplus
}
#endif

#endif
