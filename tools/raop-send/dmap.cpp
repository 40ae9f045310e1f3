// SPDX-License-Identifier: MIT
#include "dmap.h"

namespace raopsend
{

namespace
{

// Nests tagged items by building the inner list first and then wrapping it with the same
// append_item, since a container's length precedes its contents.
void append_item(std::vector<uint8_t> &out, const char tag[4], const uint8_t *bytes, size_t length)
{
    out.insert(out.end(), tag, tag + 4);
    // Highest byte first: a length of 300 is written as 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(length >> shift));
    out.insert(out.end(), bytes, bytes + length);
}

} // namespace

std::vector<uint8_t> build_dmap_metadata(const std::string &title, const std::string &artist,
                                         const std::string &album)
{
    struct Item {
        const char *tag;
        const std::string &value;
    };
    const Item items[] = {{"minm", title}, {"asar", artist}, {"asal", album}};
    std::vector<uint8_t> inner;
    for (const Item &item : items) {
        // With all three strings empty, the result is an mlit of length 0, 8 bytes in all.
        if (item.value.empty()) continue;
        append_item(inner, item.tag, reinterpret_cast<const uint8_t *>(item.value.data()), item.value.size());
    }
    std::vector<uint8_t> out;
    append_item(out, "mlit", inner.data(), inner.size());
    return out;
}

} // namespace raopsend
