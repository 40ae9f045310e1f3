// SPDX-License-Identifier: MIT
// DMAP-tagged metadata as senders put it in SET_PARAMETER bodies: a sequence of items, each a
// 4-byte tag, a 4-byte big-endian length and that many bytes; some tags are containers whose bytes
// are items again. The decoder never reads past the input and stops at the first truncated item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace raop_receiver
{

struct TrackInfo {
    std::string title;  // minm
    std::string artist; // asar
    std::string album;  // asal
    bool has_title = false;
    bool has_artist = false;
    bool has_album = false;
};

// Walks the items of `data` (descending into known containers) and fills in the track's title,
// artist and album where present. Returns false when the input ended inside an item (what was
// complete before that point is still filled in).
bool dmap_decode_track(const uint8_t *data, size_t length, TrackInfo &info);

} // namespace raop_receiver
