// SPDX-License-Identifier: MIT
// tlv8: pairing bodies as items of type, length and value, long values in 255-byte pieces.
#include "tlv8.h"

#include <algorithm>
#include <new>

namespace
{
// The largest value that the single length byte can hold.
constexpr size_t piece_max = 255;
}

// Puts nothing between items, so two input items of one type come back from tlv8_decode as one
// joined value.
std::optional<std::vector<uint8_t>> tlv8_encode(std::span<const tlv8_item> items)
{
    try {
        std::vector<uint8_t> out;
        for (const tlv8_item &item : items) {
            const std::vector<uint8_t> &value = item.value;
            size_t offset = 0;
            // A do-while, so that an empty value still writes its type and a 0 length. 600 bytes
            // go out as 255, 255 and 90; 510 bytes as 255 and 255, with no empty piece behind
            // them.
            do {
                const size_t piece = std::min(piece_max, value.size() - offset);
                out.push_back(item.type);
                out.push_back(static_cast<uint8_t>(piece));
                out.insert(out.end(), value.begin() + static_cast<ptrdiff_t>(offset),
                           value.begin() + static_cast<ptrdiff_t>(offset + piece));
                offset += piece;
            } while (offset < value.size());
        }
        return out;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::vector<tlv8_item>> tlv8_decode(std::span<const uint8_t> bytes)
{
    try {
        std::vector<tlv8_item> items;
        size_t offset = 0;
        while (offset < bytes.size()) {
            if (bytes.size() - offset < 2) return std::nullopt;
            const uint8_t type = bytes[offset];
            const size_t length = bytes[offset + 1];
            offset += 2;
            // Compares with the bytes left, so `offset` never passes the end. A length of 0 at the
            // very end is valid.
            if (bytes.size() - offset < length) return std::nullopt;
            // Joins by type alone, without asking whether the earlier piece was full: 06 01 03 06
            // 01 04 gives one item of type 6 with the value 03 04.
            auto same = std::find_if(items.begin(), items.end(),
                                     [type](const tlv8_item &i) { return i.type == type; });
            if (same == items.end()) {
                items.push_back(tlv8_item{type, {}});
                // push_back may move the items and invalidate `same`, so it is set again.
                same = items.end() - 1;
            }
            same->value.insert(same->value.end(), bytes.begin() + static_cast<ptrdiff_t>(offset),
                               bytes.begin() + static_cast<ptrdiff_t>(offset + length));
            offset += length;
        }
        return items;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// The pointer leads into the caller's items and holds only while they are neither changed nor
// freed.
const std::vector<uint8_t> *tlv8_find(std::span<const tlv8_item> items, uint8_t type)
{
    for (const tlv8_item &item : items)
        if (item.type == type) return &item.value;
    return nullptr;
}

std::optional<uint64_t> tlv8_number(std::span<const uint8_t> value)
{
    // Eight bytes fill the uint64_t; a ninth would push the first ones out of it. An empty value
    // is nullopt, which keeps it apart from a real 0.
    if (value.empty() || value.size() > 8) return std::nullopt;
    uint64_t number = 0;
    // Runs from the last byte, the highest, down to the first: 10 01 gives 0x01, then 0x0110,
    // which is 272.
    for (size_t i = value.size(); i-- > 0;)
        number = (number << 8) | value[i];
    return number;
}
