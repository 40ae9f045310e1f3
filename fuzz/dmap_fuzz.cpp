// SPDX-License-Identifier: MIT
// DMAP-tagged metadata bodies, as a sender may send them, into the receiver program's decoder.
#include "dmap.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    raop_receiver::TrackInfo info;
    raop_receiver::dmap_decode_track(data, size, info);
    return 0;
}
