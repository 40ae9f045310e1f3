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

#ifdef __cplusplus
}
#endif

#endif
