// SPDX-License-Identifier: MIT
/* raop_buffer: the packet buffer of one audio stream: decrypts (AES-128-CBC) and decodes (ALAC) RTP
 * packets into a ring of 16 slots and hands the PCM frames out in sequence order. The buffer owns
 * its decoder, its cipher context and all PCM memory; frames handed out stay the buffer's. It has
 * no lock: one thread at a time uses it (the RTP session's receive thread while it runs). */
#ifndef RAOP_BUFFER_H
#define RAOP_BUFFER_H

#include <stdint.h>

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of slots in the ring: the window spans at most this many sequence numbers. */
#define RAOP_BUFFER_LENGTH 16

/* The frame_length values (samples per channel in one packet) taken: senders use 352 and 4096.
 * Any other value outside this range makes raop_buffer_init fail. */
#define RAOP_BUFFER_MIN_FRAME_LENGTH 352
#define RAOP_BUFFER_MAX_FRAME_LENGTH 4096

/* Lengths of a whole RTP packet the buffer takes: the 12-byte header up to 32768 bytes. */
#define RAOP_BUFFER_MIN_PACKET 12
#define RAOP_BUFFER_MAX_PACKET 32768

/* The stream's ALAC parameters, read from the SDP fmtp value. */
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

/* `fmtp` is the SDP fmtp value ("96 352 0 16 40 10 14 2 255 0 0 44100"); the 16-byte key and IV
 * are copied. Null key and IV together mean the payloads are not encrypted. Returns null for an
 * fmtp that is short, not 16-bit stereo, or has a frame_length outside RAOP_BUFFER_MIN_FRAME_LENGTH
 * to RAOP_BUFFER_MAX_FRAME_LENGTH, and when memory or the decoder fails. */
raop_buffer_t *raop_buffer_init(const char *fmtp, const unsigned char *aeskey, const unsigned char *aesiv);
/* Null does nothing. */
void raop_buffer_destroy(raop_buffer_t *raop_buffer);

/* Valid as long as the buffer. */
const alac_config_t *raop_buffer_get_config(raop_buffer_t *raop_buffer);

/* Queues one whole RTP packet (12-byte header and payload). With `use_seqnum` zero the packet is
 * placed at the head of the window whatever its header says. Returns -1 for a length below 12 or
 * above 32768 (nothing changes), 0 for a packet too old or already held, 1 when stored. */
int raop_buffer_queue(raop_buffer_t *raop_buffer, const unsigned char *data, unsigned short datalen,
                      int use_seqnum);

/* The next frame in sequence order and its length in bytes, or null when there is none to hand
 * out yet. Without `no_resend` a missing head waits for its resend until the window spans 16
 * numbers; with it (or then) the missing packet comes out as a full frame of silence. The frame
 * stays valid until the next queue or dequeue. */
void *raop_buffer_dequeue(raop_buffer_t *raop_buffer, int *length, int no_resend);

/* raop_buffer_dequeue that also gives the RTP timestamp of the frame's first sample: its
 * packet's, or for a missing packet the one its place in the sequence gives. */
void *raop_buffer_dequeue_rtp(raop_buffer_t *raop_buffer, int *length, int no_resend, uint32_t *rtp);

/* Calls `resend_cb` once for the run of missing numbers at the head of the window, if any. */
void raop_buffer_handle_resends(raop_buffer_t *raop_buffer, raop_resend_cb_t resend_cb, void *opaque);

/* Drops every frame held. `next_seq` 0 to 65535 is the sequence number to expect next; any
 * other value empties the buffer so that the next packet starts a new window. */
void raop_buffer_flush(raop_buffer_t *raop_buffer, int next_seq);

#ifdef __cplusplus
}
#endif

#endif
