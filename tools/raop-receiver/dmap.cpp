// SPDX-License-Identifier: MIT
#include "dmap.h"

#include <array>
#include <cstring>

namespace raop_receiver
{
namespace
{

// Tags whose payload is a list of items. Anything else is a leaf and its bytes are skipped unless
// it is one of the three text tags of interest.
constexpr std::array<const char *, 12> container_tags = {
    "mlit", "mlcl", "mcon", "msrv", "mdcl", "cmst", "caci", "aply", "adbs", "apso", "mccr", "mlog",
};

// Containers nest only a few levels in practice; the bound keeps hostile input from recursing deep.
constexpr int max_depth = 16;

bool is_container(const uint8_t *tag)
{
    for (const char *t : container_tags) {
        if (std::memcmp(tag, t, 4) == 0) return true;
    }
    return false;
}

uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool walk(const uint8_t *data, size_t length, TrackInfo &info, int depth)
{
    size_t pos = 0;
    while (pos < length) {
        if (length - pos < 8) return false;
        const uint8_t *tag = data + pos;
        uint32_t item_len = read_be32(data + pos + 4);
        pos += 8;
        const uint8_t *item = data + pos;
        if (item_len > length - pos) {
            // A container cut short still yields the items that arrived whole.
            if (is_container(tag) && depth < max_depth) walk(item, length - pos, info, depth + 1);
            return false;
        }
        auto text = [&] { return std::string(reinterpret_cast<const char *>(item), item_len); };
        if (std::memcmp(tag, "minm", 4) == 0) {
            info.title = text();
            info.has_title = true;
        } else if (std::memcmp(tag, "asar", 4) == 0) {
            info.artist = text();
            info.has_artist = true;
        } else if (std::memcmp(tag, "asal", 4) == 0) {
            info.album = text();
            info.has_album = true;
        } else if (is_container(tag)) {
            if (depth >= max_depth || !walk(item, item_len, info, depth + 1)) return false;
        }
        pos += item_len;
    }
    return true;
}

} // namespace

bool dmap_decode_track(const uint8_t *data, size_t length, TrackInfo &info)
{
    if (data == nullptr) return length == 0;
    return walk(data, length, info, 0);
}

} // namespace raop_receiver
