// SPDX-License-Identifier: MIT
/* sdp: reads the session description of an ANNOUNCE body and hands out its values by name.
 * The sdp_t owns a copy of the text; every value it hands out points into that copy and stays
 * valid until sdp_destroy. Plain data: used by one thread at a time (the connection server's). */
#ifndef RAOP_SDP_H
#define RAOP_SDP_H

#include "contract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdp_s sdp_t;

/* Copies `sdpdatalen` bytes of `sdpdata` (no terminating NUL needed; the text ends at its first
 * NUL) and reads their lines. Returns null only when memory runs out. */
sdp_t *sdp_init(const char *sdpdata, int sdpdatalen);
/* Frees the object and its copy of the text; null is ignored. */
void sdp_destroy(sdp_t *sdp);

/* The text behind "x=" of the last line of each kind, or null when there was none. For the
 * attributes (a=name:value) it is the text behind the colon. */
const char *sdp_get_version(sdp_t *sdp);
const char *sdp_get_origin(sdp_t *sdp);
const char *sdp_get_session(sdp_t *sdp);
const char *sdp_get_connection(sdp_t *sdp);
const char *sdp_get_time(sdp_t *sdp);
const char *sdp_get_media(sdp_t *sdp);
const char *sdp_get_rtpmap(sdp_t *sdp);
const char *sdp_get_fmtp(sdp_t *sdp);
const char *sdp_get_rsaaeskey(sdp_t *sdp);
const char *sdp_get_aesiv(sdp_t *sdp);
const char *sdp_get_min_latency(sdp_t *sdp);

/* The stream format of an ALAC fmtp value, "96 352 0 16 40 10 14 2 255 0 0 44100": payload type,
 * frame length, compatible version, bit depth, history mult, initial history, rice limit,
 * channels, max run, max frame bytes, average bit rate, sample rate. */
typedef struct sdp_alac_format_s {
    unsigned long frame_length;
    unsigned long bit_depth;
    unsigned long channels;
    unsigned long sample_rate;
} sdp_alac_format_t;

/* Reads `fmtp` into `*format`: 0 when it holds exactly twelve decimal numbers, each below 2^32,
 * separated by spaces or tabs; -1 otherwise (and `*format` is left as it was). */
int sdp_parse_alac_format(const char *fmtp, sdp_alac_format_t *format);

/* An rtpmap value, "96 L16/44100/2": payload type, encoding name, clock rate and encoding
 * parameters (for audio, the channel count), as "<type> <name>[/<rate>[/<channels>]]". */
#define SDP_RTPMAP_MAX_ENCODING 63
typedef struct sdp_rtpmap_s {
    unsigned long payload_type;
    char encoding[SDP_RTPMAP_MAX_ENCODING + 1]; /* as written (names compare without case) */
    unsigned long rate;                         /* 0 when the value names none */
    unsigned long channels;                     /* 1 when the value names none, as for audio */
} sdp_rtpmap_t;

/* Reads `rtpmap` into `*rtpmap_out`: 0 when it holds a payload type below 128, blanks (spaces or
 * tabs), an encoding name of 1 to SDP_RTPMAP_MAX_ENCODING characters without blanks or '/', and
 * then nothing or "/" and a rate, nothing or "/" and a channel count, each a decimal number from 1
 * to 2^32 - 1; blanks may stand before and after. -1 otherwise (and `*rtpmap_out` is left as it
 * was). */
int sdp_parse_rtpmap(const char *rtpmap, sdp_rtpmap_t *rtpmap_out);

#ifdef __cplusplus
}
#endif

#endif
