// SPDX-License-Identifier: MIT
// The hardware-address rule both programs' command lines share.
#include "hwaddr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Table test of parse_hwaddr_bytes: each text must give exactly the listed bytes or be refused
// whole, with no partial result for a bad tail.
TEST(HwaddrRule, AcceptsByteAlignedFormsWithOneSeparator)
{
    // Shared by the first three rows, so colons, dashes, no separator and either letter case must
    // all give the same bytes.
    const Bytes six = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const struct {
        const char *text;
        // nullopt means refused. It differs from an empty vector, so "" must fail rather than
        // parse to zero bytes.
        std::optional<Bytes> bytes;
    } cases[] = {
        {"00:1a:2b:3c:4d:5e", six},
        {"00-1A-2B-3C-4D-5E", six},
        {"001a2b3c4d5e", six},
        {"ff", Bytes{0xff}},
        {"00:1a", Bytes{0x00, 0x1a}},
        {"00:1a:2b:3c:4d:5e:6f", std::nullopt}, // seven bytes
        {"001a2b3c4d5e6f", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0:1a:2b:3c:4d:5e", std::nullopt},  // a byte of one digit
        {"001:a2b:3c4:d5e", std::nullopt},   // separators off the byte boundaries
        {"00:1a-2b:3c:4d:5e", std::nullopt}, // two separators
        {"00:1a:2b:3c:4d:5e:", std::nullopt},
        {":00:1a", std::nullopt},
        {"00::1a", std::nullopt},
        {"00 1a 2b", std::nullopt},
        {"zz:1a:2b:3c:4d:5e", std::nullopt},
        {"0x1a2b", std::nullopt},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
    // failed.
    for (const auto &c : cases)
        EXPECT_EQ(raop_tools::parse_hwaddr_bytes(c.text), c.bytes) << c.text;
    // With 2 passed, three bytes are refused while exactly two still parse, so the bound is
    // inclusive.
    EXPECT_EQ(raop_tools::parse_hwaddr_bytes("00:1a:2b", 2), std::nullopt);
    EXPECT_EQ(raop_tools::parse_hwaddr_bytes("00:1a", 2), (Bytes{0x00, 0x1a}));
}

} // namespace
