// SPDX-License-Identifier: MIT
/* raop_buffer: the packet buffer of one audio stream: decrypts (AES-128-CBC) and decodes (ALAC, or
 * L16: big-endian PCM) RTP packets into a window of slots that spans the stream's whole latency and
 * hands the PCM frames out in sequence order, with silence of its own length for every packet that
 * never came. The buffer owns its decoder, its cipher context and all PCM memory; frames handed out
 * stay the buffer's. It has no lock: one thread at a time uses it (the RTP session's receive thread
 * while it runs). */
#ifndef RAOP_BUFFER_H
#define RAOP_BUFFER_H

#include <stdint.h>

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frames the window spans, at least: 3 s at 44.1 kHz, more than the 2 s latency senders keep. The
 * buffer holds as many packets of the stream's frame_length and never more, whatever the network
 * sends; their PCM memory is made as packets are held, so a stream whose packets are taken as
 * they come keeps only a few packets' worth. */
#define RAOP_BUFFER_CAPACITY_FRAMES 132300

/* The frame_length values (samples per channel in one packet) taken: senders use 352 and 4096.
 * Any other value outside this range makes raop_buffer_init fail. */
#define RAOP_BUFFER_MIN_FRAME_LENGTH 352
#define RAOP_BUFFER_MAX_FRAME_LENGTH 4096

/* Lengths of a whole RTP packet the buffer takes: the 12-byte header up to 32768 bytes. */
#define RAOP_BUFFER_MIN_PACKET 12
#define RAOP_BUFFER_MAX_PACKET 32768

/* The stream's ALAC parameters, read from the SDP fmtp value. A PCM buffer sets frame_length,
 * bit_depth (16), channels and sample_rate, the rest 0. */
typedef struct alac_config_s {
    uint32_t frame_length;
    uint8_t compatible_version;
    uint8_t bit_depth;
    uint8_t history_mult;
    uint8_t initial_history;
    uint8_t rice_limit;
    uint8_t channels;
    uint16_t max_run;
    uint32_t max_frame_bytes;
    uint32_t avg_bit_rate;
    uint32_t sample_rate;
} alac_config_t;

typedef struct raop_buffer_s raop_buffer_t;

/* Asked to request `count` packets from `seqnum` on; the result is not used. */
typedef int (*raop_resend_cb_t)(void *opaque, unsigned short seqnum, unsigned short count);

/* What raop_buffer_head finds at the head of the window. */
#define RAOP_BUFFER_EMPTY 0   /* nothing to hand out */
#define RAOP_BUFFER_READY 1   /* a packet that arrived (or silence for a gap given up) */
#define RAOP_BUFFER_MISSING 2 /* a packet that has not come while a later one has */
/* A packet that did not decode, first of its stream and with nothing after it held yet: only the
 * next packet's timestamp can tell how many frames of silence it stands for. */
#define RAOP_BUFFER_UNSIZED 3

/* The form of raop_buffer_init's `fmtp` that makes a PCM buffer (printf style): the rtpmap's
 * encoding, rate and channels, then the frames per packet, e.g. "L16/44100/2 352". */
#define RAOP_BUFFER_PCM_FORMAT "L16/%lu/%lu %lu"

/* `fmtp` is the SDP fmtp value of an ALAC stream ("96 352 0 16 40 10 14 2 255 0 0 44100"), or
 * text that begins with "L16/" for an L16 stream, RAOP_BUFFER_PCM_FORMAT (as raop_buffer_init_pcm,
 * which is called then; anything else after "L16/" fails). The 16-byte key and IV are copied. Null
 * key and IV together mean the payloads are not encrypted. Returns null for an fmtp that is short,
 * not 16-bit stereo, or has a frame_length outside RAOP_BUFFER_MIN_FRAME_LENGTH to
 * RAOP_BUFFER_MAX_FRAME_LENGTH, and when memory or the decoder fails. */
raop_buffer_t *raop_buffer_init(const char *fmtp, const unsigned char *aeskey, const unsigned char *aesiv);
/* A buffer for an L16 stream (rtpmap "L16/<rate>/<channels>"): each payload, once its whole
 * 16-byte blocks are decrypted, is interleaved big-endian signed 16-bit samples, handed out in host
 * byte order; a packet's frames are its payload length / (2 * channels), bytes of a partial frame
 * at its end ignored. `frame_length` is the frames a packet is taken to hold (for the window,
 * silence and frames_per_packet); a packet may hold fewer, and one that holds none or more is a
 * packet that did not decode. Returns null unless `channels` is 2, `sample_rate` is above 0 and
 * `frame_length` within RAOP_BUFFER_MIN_FRAME_LENGTH to RAOP_BUFFER_MAX_FRAME_LENGTH, and when
 * memory fails. */
raop_buffer_t *raop_buffer_init_pcm(uint32_t sample_rate, unsigned channels, uint32_t frame_length,
                                    const unsigned char *aeskey, const unsigned char *aesiv);
/* Null does nothing. */
void raop_buffer_destroy(raop_buffer_t *raop_buffer);

/* Valid as long as the buffer. */
const alac_config_t *raop_buffer_get_config(raop_buffer_t *raop_buffer);

/* Packets the window spans: RAOP_BUFFER_CAPACITY_FRAMES / frame_length, rounded up. */
unsigned raop_buffer_slots(raop_buffer_t *raop_buffer);
/* Packets that can still be queued after the last one held (without use_seqnum: in a row). */
unsigned raop_buffer_room(raop_buffer_t *raop_buffer);
/* Blocks of PCM (frame_length frames each) the buffer has made: one at its start, then the most
 * packets it has held at once, never more than raop_buffer_slots. A packet holds one from its
 * queue to its take; those made stay with the buffer until it is destroyed. */
unsigned raop_buffer_blocks(raop_buffer_t *raop_buffer);

/* Queues one whole RTP packet (12-byte header and payload) into the window, decrypted and
 * decoded. With `use_seqnum` zero the packet goes after the last one queued whatever its header
 * says. Returns -1 for a length below 12 or above 32768 (nothing changes), 1 when stored, 0 when
 * refused: a packet too old (behind the head) or already held, one beyond the window while a
 * packet waits in it, or one whose frames find no memory (it stays missing). A packet beyond the window while
 * none waits starts the window again there; the numbers skipped become silence for the frames their
 * timestamps span (at most a window's worth), and one more than four windows ahead does so only after 8
 * refused packets in a row. */
int raop_buffer_queue(raop_buffer_t *raop_buffer, const unsigned char *data, unsigned short datalen,
                      int use_seqnum);

/* What is at the head (RAOP_BUFFER_EMPTY, _READY, _MISSING or _UNSIZED) and its RTP timestamp, estimated
 * for a missing packet (from the frames handed out before it, else counted back from the next
 * packet held). Changes nothing. */
int raop_buffer_head(raop_buffer_t *raop_buffer, uint32_t *timestamp);

/* Takes the head, ready, unsized or missing, and returns its frames (*length bytes, *timestamp its RTP
 * timestamp), or null when the buffer is empty. A packet that arrived gives its decoded frames;
 * one that did not decode gives silence for the frames its timestamps span (up to the next packet,
 * else as many as the packet before it, else frame_length); a missing one gives silence of its own length
 * (its share of the timestamps up to the next packet held, else frame_length). The frames stay valid until
 * the next queue or take. */
const void *raop_buffer_take(raop_buffer_t *raop_buffer, int *length, uint32_t *timestamp);

/* Takes the head when it is ready, or when it is missing and `no_resend` is set (no resend can
 * come, so the gap is silence at once); null otherwise. As raop_buffer_take. */
void *raop_buffer_dequeue(raop_buffer_t *raop_buffer, int *length, int no_resend);

/* Asks again for the missing packets of the window whose time has come at `now_ns`: one call of
 * `resend_cb` for each run of them. A missing packet is asked for as soon as a later one arrives,
 * then again after 25 ms, 50 ms, ... doubling up to 400 ms, for as long as it stays in the window.
 * Returns when the next request will be due (INT64_MAX: no packet is missing). */
int64_t raop_buffer_request_resends(raop_buffer_t *raop_buffer, int64_t now_ns, raop_resend_cb_t resend_cb,
                                    void *opaque);

/* `next_seq` 0 to 65535 is the sequence number to expect next: the packets held from it on, within
 * the window's span of it (raop_buffer_slots), stay and are handed out as before, every other
 * (those before it, the half of the numbers behind it) is dropped, and the window starts at it.
 * The numbers from it up to the last packet kept that are not held are missing, asked for and
 * given up as any (one the window did not span yet, when next_seq is behind the head, is asked
 * for at once). A buffer that never held a packet stays so, and any other value drops every
 * packet: either way the next packet starts a new window. Silence still due before the head and
 * the timestamp expected next are forgotten. */
void raop_buffer_flush(raop_buffer_t *raop_buffer, int next_seq);

#ifdef __cplusplus
}
#endif

#endif
