// SPDX-License-Identifier: MIT
/* tlv8: the type-length-value encoding of the pairing bodies (POST /pair-setup), as the sender
 * writes and reads it. A value over 255 bytes goes out as consecutive items of its type (255-byte
 * pieces, then the rest); the decoder joins every item of one type, wherever it appears. Plain
 * functions on the caller's buffers, reentrant; no exception leaves them (a failure is nullopt). */
#ifndef RAOP_TLV8_H
#define RAOP_TLV8_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The item types of the pairing bodies.
namespace tlv_type
{
constexpr uint8_t method = 0x00;
constexpr uint8_t identifier = 0x01;
constexpr uint8_t salt = 0x02;
constexpr uint8_t public_key = 0x03;
constexpr uint8_t proof = 0x04;
constexpr uint8_t encrypted_data = 0x05;
constexpr uint8_t state = 0x06;
constexpr uint8_t error = 0x07;
constexpr uint8_t retry_delay = 0x08;
constexpr uint8_t certificate = 0x09;
constexpr uint8_t signature = 0x0a;
constexpr uint8_t permissions = 0x0b;
constexpr uint8_t fragment_data = 0x0c;
constexpr uint8_t fragment_last = 0x0d;
constexpr uint8_t flags = 0x13;
constexpr uint8_t separator = 0xff;
} // namespace tlv_type

// The values of a State item: the message number, M1 to M6.
namespace pair_state
{
constexpr uint8_t m1 = 1, m2 = 2, m3 = 3, m4 = 4, m5 = 5, m6 = 6;
}

// The values of a Method item.
namespace pair_method
{
constexpr uint8_t pair_setup = 0;
constexpr uint8_t pair_setup_with_auth = 1;
constexpr uint8_t pair_verify = 2;
constexpr uint8_t add_pairing = 3;
constexpr uint8_t remove_pairing = 4;
constexpr uint8_t list_pairings = 5;
} // namespace pair_method

// The bits of a Flags item (a little-endian number).
namespace pair_flags
{
constexpr uint64_t transient = 0x10;
constexpr uint64_t split = 0x01000000;
} // namespace pair_flags

// The values of an Error item.
namespace pair_error
{
constexpr uint8_t unknown = 1;
constexpr uint8_t authentication = 2;
constexpr uint8_t backoff = 3;
constexpr uint8_t max_peers = 4;
constexpr uint8_t max_tries = 5;
constexpr uint8_t unavailable = 6;
constexpr uint8_t busy = 7;
} // namespace pair_error

struct tlv8_item {
    uint8_t type;
    std::vector<uint8_t> value;
};

// The bytes of `items` in their order, each value cut into 255-byte pieces (an empty value is one
// item of length 0); nullopt when memory runs out.
std::optional<std::vector<uint8_t>> tlv8_encode(std::span<const tlv8_item> items);

// The items of `bytes`, one per type in the order of each type's first appearance, the values of
// all items of a type joined; nullopt for a truncated item (a lone type byte, or a length running
// past the end) or when memory runs out. Empty input gives no items.
std::optional<std::vector<tlv8_item>> tlv8_decode(std::span<const uint8_t> bytes);

// The value of the item of `type` in `items`, null when there is none.
const std::vector<uint8_t> *tlv8_find(std::span<const tlv8_item> items, uint8_t type);

// A value read as a little-endian number of 1 to 8 bytes (the sender writes numbers as one byte);
// nullopt for an empty or longer value.
std::optional<uint64_t> tlv8_number(std::span<const uint8_t> value);

#endif
