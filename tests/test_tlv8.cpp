// SPDX-License-Identifier: MIT
#include "tlv8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

bytes pattern(size_t length, uint8_t seed)
{
    bytes out(length);
    for (size_t i = 0; i < length; i++)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// A long value goes out in 255-byte pieces of its type, then the rest; an empty one as one empty
// item; and comes back whole.
TEST(Tlv8, LongValuesAreCutInto255BytePiecesAndJoinedBack)
{
    struct piece_case {
        size_t length;
        std::vector<size_t> pieces;
    };
    const piece_case cases[] = {
        {0, {0}},        {1, {1}},          {254, {254}},      {255, {255}},
        {256, {255, 1}}, {384, {255, 129}}, {510, {255, 255}}, {511, {255, 255, 1}},
    };
    for (const piece_case &c : cases) {
        SCOPED_TRACE(c.length);
        const bytes value = pattern(c.length, 3);
        const tlv8_item items[] = {{tlv_type::public_key, value}, {tlv_type::state, {2}}};
        const std::optional<bytes> encoded = tlv8_encode(items);
        ASSERT_TRUE(encoded);
        size_t offset = 0, taken = 0;
        for (size_t piece : c.pieces) {
            ASSERT_LE(offset + 2 + piece, encoded->size());
            EXPECT_EQ((*encoded)[offset], tlv_type::public_key);
            EXPECT_EQ((*encoded)[offset + 1], piece);
            EXPECT_TRUE(std::equal(value.begin() + taken, value.begin() + taken + piece,
                                   encoded->begin() + offset + 2));
            offset += 2 + piece;
            taken += piece;
        }
        EXPECT_EQ(bytes(encoded->begin() + offset, encoded->end()), (bytes{tlv_type::state, 1, 2}));

        const std::optional<std::vector<tlv8_item>> decoded = tlv8_decode(*encoded);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->size(), 2u);
        EXPECT_EQ((*decoded)[0].type, tlv_type::public_key);
        EXPECT_EQ((*decoded)[0].value, value);
        EXPECT_EQ((*decoded)[1].type, tlv_type::state);
        EXPECT_EQ((*decoded)[1].value, bytes{2});
    }
}

// The sender's M1 (state 1, method 0, flags 0x10), and an M3 of 457 bytes with A in two pieces.
TEST(Tlv8, SendersMessagesDecodeAndEncodeToTheSameBytes)
{
    const bytes m1 = {0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x13, 0x01, 0x10};
    const std::optional<std::vector<tlv8_item>> items = tlv8_decode(m1);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ(tlv8_number(*tlv8_find(*items, tlv_type::state)), 1u);
    EXPECT_EQ(tlv8_number(*tlv8_find(*items, tlv_type::method)), 0u);
    EXPECT_EQ(tlv8_number(*tlv8_find(*items, tlv_type::flags)), pair_flags::transient);
    EXPECT_EQ(tlv8_find(*items, tlv_type::public_key), nullptr);
    EXPECT_EQ(tlv8_encode(*items), m1);

    const bytes a = pattern(384, 9), proof = pattern(64, 77);
    bytes m3 = {0x06, 0x01, 0x03, 0x03, 0xff};
    m3.insert(m3.end(), a.begin(), a.begin() + 255);
    m3.insert(m3.end(), {0x03, 0x81});
    m3.insert(m3.end(), a.begin() + 255, a.end());
    m3.insert(m3.end(), {0x04, 0x40});
    m3.insert(m3.end(), proof.begin(), proof.end());
    ASSERT_EQ(m3.size(), 457u);
    const tlv8_item m3_items[] = {
        {tlv_type::state, {3}}, {tlv_type::public_key, a}, {tlv_type::proof, proof}};
    EXPECT_EQ(tlv8_encode(m3_items), m3);
    const std::optional<std::vector<tlv8_item>> back = tlv8_decode(m3);
    ASSERT_TRUE(back);
    EXPECT_EQ(*tlv8_find(*back, tlv_type::public_key), a);
    EXPECT_EQ(*tlv8_find(*back, tlv_type::proof), proof);
}

// Items of one type are joined wherever they appear; the types keep the order of their first item.
TEST(Tlv8, ItemsOfOneTypeAreJoinedWhereverTheyAppear)
{
    const bytes input = {0x03, 0x01, 0xaa, 0x06, 0x01, 0x01, 0x03, 0x00, 0x03, 0x02, 0xbb, 0xcc, 0x07, 0x00};
    const std::optional<std::vector<tlv8_item>> items = tlv8_decode(input);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].type, 0x03);
    EXPECT_EQ((*items)[0].value, (bytes{0xaa, 0xbb, 0xcc}));
    EXPECT_EQ((*items)[1].type, 0x06);
    EXPECT_EQ((*items)[2].type, 0x07);
    EXPECT_TRUE((*items)[2].value.empty());

    const std::optional<std::vector<tlv8_item>> none = tlv8_decode({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Tlv8, TruncatedItemsAreRejected)
{
    bytes long_value = {0x03, 0xff};
    long_value.resize(2 + 254);
    const bytes cases[] = {
        {0x06},                                           // a type without its length
        {0x06, 0x02, 0x01},                               // a value shorter than its length
        {0x06, 0x01, 0x01, 0x03},                         // a good item, then a lone type
        {0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x13, 0x01}, // the sender's M1 without its last byte
        long_value,                                       // 254 of 255 bytes
    };
    for (const bytes &input : cases) {
        SCOPED_TRACE(testing::PrintToString(input.size()));
        EXPECT_FALSE(tlv8_decode(input));
    }
}

TEST(Tlv8, NumbersAreLittleEndianOfOneToEightBytes)
{
    EXPECT_EQ(tlv8_number(bytes{0x10}), 0x10u);
    EXPECT_EQ(tlv8_number(bytes{0x00, 0x00, 0x00, 0x01}), pair_flags::split);
    EXPECT_EQ(tlv8_number(bytes{0x10, 0x00, 0x00, 0x01}), pair_flags::split | pair_flags::transient);
    EXPECT_EQ(tlv8_number(bytes(8, 0xff)), UINT64_MAX);
    EXPECT_FALSE(tlv8_number(bytes{}));
    EXPECT_FALSE(tlv8_number(bytes(9, 0)));
}

} // namespace
