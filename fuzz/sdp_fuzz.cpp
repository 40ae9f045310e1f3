// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the SDP reader as an ANNOUNCE body and reads every value back.
#include "sdp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20) return 0;
    sdp_t *sdp = sdp_init(reinterpret_cast<const char *>(data), static_cast<int>(size));
    if (!sdp) return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const char *(*const getters[])(sdp_t *) = {
        sdp_get_version,   sdp_get_origin, sdp_get_session,     sdp_get_connection,
        sdp_get_time,      sdp_get_media,  sdp_get_rtpmap,      sdp_get_fmtp,
        sdp_get_rsaaeskey, sdp_get_aesiv,  sdp_get_min_latency,
    };
    for (auto getter : getters) {
        const char *value = getter(sdp);
        // A value is the rest of one line of the input: it holds no line feed and stands in the
        // input just before a line end.
        if (!value) continue;
        const std::string text(value);
        if (text.find('\n') != std::string::npos) std::abort();
        if (input.find(text + "\n") == std::string_view::npos &&
            input.find(text + "\r\n") == std::string_view::npos)
            std::abort();
    }
    sdp_destroy(sdp);
    return 0;
}
