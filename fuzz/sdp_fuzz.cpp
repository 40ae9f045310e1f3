// Feeds arbitrary bytes to the SDP reader as an ANNOUNCE body and reads every value back.
#include "sdp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20) return 0;
    sdp_t *sdp = sdp_init(reinterpret_cast<const char *>(data), static_cast<int>(size));
    if (!sdp) return 0;
    const char *(*const getters[])(sdp_t *) = {
        sdp_get_version,   sdp_get_origin, sdp_get_session,     sdp_get_connection,
        sdp_get_time,      sdp_get_media,  sdp_get_rtpmap,      sdp_get_fmtp,
        sdp_get_rsaaeskey, sdp_get_aesiv,  sdp_get_min_latency,
    };
    for (auto getter : getters) {
        const char *value = getter(sdp);
        // A value is a string inside the object's copy, so it is never longer than the input.
        if (value && std::strlen(value) > size) std::abort();
    }
    sdp_destroy(sdp);
    return 0;
}
