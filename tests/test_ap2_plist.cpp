// SPDX-License-Identifier: MIT
#include "ap2_plist.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "c_ptr.h"

namespace
{

using bytes = std::vector<uint8_t>;
using plist_ptr = c_ptr<void, plist_free>;

// Takes two digits at a time, so "62" becomes the byte 0x62. The bound is written i + 1 < size so
// that an empty string gives an empty body without size() - 1 wrapping around; an odd last digit
// would be dropped. std::stoul throws on a pair that does not start with a hex digit, which ends
// the test that called it.
bytes from_hex(std::string_view hex)
{
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The bodies node-airtunes2 sends, written by its own bplist-creator. SETUP #1 with timingPort 54622;
// SETPEERS with two addresses; SETUP #2 with controlPort 54623, shk bytes 1, 8, 15, ... and
// streamConnectionID 4123456789 (a 4-byte integer) or 9876543210 (its low 32 bits in an 8-byte one).
constexpr std::string_view sender_session_setup =
    "62706c6973743030d401020304050607085864657669636549445b73657373696f6e555549445a74696d696e67506f72"
    "745e74696d696e6750726f746f636f6c5f101132433a36313a46333a42363a36343a43315f102438454232363642412d"
    "423734312d343043352d383231332d34423741333844463837373311d55e534e545008111a263140547b7e0000000000"
    "000101000000000000000900000000000000000000000000000082";
constexpr std::string_view sender_peers =
    "62706c6973743030a20101593132372e302e302e31080b00000000000001010000000000000002000000000000000000"
    "00000000000015";
constexpr std::string_view sender_stream_setup_4_byte_id =
    "62706c6973743030d101025773747265616d73a103dd0405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
    "5b617564696f466f726d617459617564696f4d6f64655b636f6e74726f6c506f72745263745769734d656469615a6c61"
    "74656e63794d61785a6c6174656e63794d696e5373686b5373706652737254747970655f1017737570706f7274734479"
    "6e616d696353747265616d49445f101273747265616d436f6e6e656374696f6e494412000400005764656661756c7411"
    "d55f1002091200015888112b114f102001080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da"
    "11016011ac4410600812f5c6f515080b1315303c4652555d6873777b7e839db2b7bfc2c4c5cacdf0f3f6f8f900000000"
    "00000101000000000000001e000000000000000000000000000000fe";
constexpr std::string_view sender_stream_setup_8_byte_id =
    "62706c6973743030d101025773747265616d73a103dd0405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
    "5b617564696f466f726d617459617564696f4d6f64655b636f6e74726f6c506f72745263745769734d656469615a6c61"
    "74656e63794d61785a6c6174656e63794d696e5373686b5373706652737254747970655f1017737570706f7274734479"
    "6e616d696353747265616d49445f101273747265616d436f6e6e656374696f6e494412000400005764656661756c7411"
    "d55f1002091200015888112b114f102001080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da"
    "11016011ac4410600813000000004cb016ea0008000b001300150030003c004600520055005d006800730077007b007e"
    "0083009d00b200b700bf00c200c400c500ca00cd00f000f300f600f800f90000000000000201000000000000001e0000"
    "0000000000000000000000000102";
// Written by python's plistlib: {timingProtocol: "NTP", timingPort: -1}; {streams: [{type: 96, sr:
// -44100}]}; {streams: [{type: 96, streamConnectionID: 2^64 - 1}]} (a 16-byte integer); ["127.0.0.1",
// NUL, "evil"] as one string.
constexpr std::string_view negative_timing_port =
    "62706c6973743030d2010203045a74696d696e67506f72745e74696d696e6750726f746f636f6c13ffffffffffffffff"
    "534e5450080d1827300000000000000101000000000000000500000000000000000000000000000034";
// integer() below hands a uint64_t to plist_new_uint, so the helpers cannot build a negative
// value; the negative cases are kept as ready-made bytes instead.
constexpr std::string_view negative_sample_rate =
    "62706c6973743030d101025773747265616d73a103d204050607527372547479706513ffffffffffff53bc1060080b13"
    "151a1d222b000000000000010100000000000000080000000000000000000000000000002d";
constexpr std::string_view sixteen_byte_connection_id =
    "62706c6973743030d101025773747265616d73a103d2040506075f101273747265616d436f6e6e656374696f6e494454"
    "74797065140000000000000000ffffffffffffffff1060080b13151a2f34450000000000000101000000000000000800"
    "000000000000000000000000000047";
constexpr std::string_view peer_with_nul =
    "62706c6973743030a1015e3132372e302e302e31006576696c080a000000000000010100000000000000020000000000"
    "0000000000000000000019";

// Nodes to build bodies with; a container takes the nodes put in it.
plist_t dict(std::initializer_list<std::pair<const char *, plist_t>> items)
{
    // The new dict owns the values put in it, so freeing it frees them too. A value must therefore
    // go into one container only, and the caller has to free the returned node or hand it on,
    // usually to binary(). A null value is not handled here; only stream() gives null a meaning.
    plist_t node = plist_new_dict();
    for (const auto &[key, value] : items)
        plist_dict_set_item(node, key, value);
    return node;
}

plist_t array(std::initializer_list<plist_t> items)
{
    // Ownership passes as in dict(): the items belong to the array from here on, in the order
    // given. The same node must not be listed twice, as it would then be freed twice.
    plist_t node = plist_new_array();
    for (plist_t item : items)
        plist_array_append_item(node, item);
    return node;
}

plist_t integer(uint64_t value)
{
    return plist_new_uint(value);
}

// Goes through c_str(), so libplist sees the text only up to its first NUL. A string with a NUL
// inside cannot be built this way, which is why peer_with_nul is spelled out in hex.
plist_t text(const std::string &value)
{
    return plist_new_string(value.c_str());
}

// The content is filler, since the tests that use it look at the length or the node type alone:
// 31, 32 and 33 bytes around the size of shk, or a large blob to reach the body limit.
plist_t data(size_t length)
{
    const std::string filler(length, 'k');
    return plist_new_data(filler.data(), length);
}

// The binary plist of `root`, which it frees.
bytes binary(plist_t root)
{
    // Takes over the root at once, so the whole tree is freed on each way out, also if building
    // the vector throws. Callers can nest dict(), array() and text() in one expression and keep no
    // pointer, but must not use the root after this call.
    const plist_ptr owned(root);
    // Start values matter: if plist_to_bin sets neither, the range below is null to null + 0 and
    // the result is an empty body rather than a read of garbage.
    char *out = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &out, &length);
    // The buffer was allocated by libplist and goes back through its own release function. The
    // returned vector is copied from it before this guard runs, as locals are destroyed only after
    // the return value is built.
    const c_ptr<char, plist_to_bin_free> freed(out);
    return bytes(out, out + length);
}

// A stream entry as node-airtunes2 sends it, with `changes` over it (a null value removes the key).
plist_t stream(std::initializer_list<std::pair<const char *, plist_t>> changes = {})
{
    // The values here are all accepted by the parser, so a test that changes one key knows that
    // key caused the error. They also depend on each other: the latency limit is ten times sr, so
    // 44100 allows up to 441000, and 88200 and 11025 fit. There is no streamConnectionID; tests
    // that want one add it through the changes.
    plist_t entry = dict({{"audioFormat", integer(0x40000)},
                          {"audioMode", text("default")},
                          {"controlPort", integer(54623)},
                          {"ct", integer(2)},
                          {"isMedia", plist_new_bool(1)},
                          {"latencyMax", integer(88200)},
                          {"latencyMin", integer(11025)},
                          {"shk", data(32)},
                          {"spf", integer(352)},
                          {"sr", integer(44100)},
                          {"type", integer(96)}});
    // Applied in order after the base entry is complete, so a change replaces the base value of
    // the same key or adds a new key. The entry takes ownership of each value given.
    for (const auto &[key, value] : changes) {
        if (value)
            plist_dict_set_item(entry, key, value);
        else
            plist_dict_remove_item(entry, key);
    }
    return entry;
}

bytes stream_setup(std::initializer_list<std::pair<const char *, plist_t>> changes)
{
    // The entry becomes element 0 of the only array, so errors about it start with "streams[0].".
    // binary() frees the whole tree, the change values included.
    return binary(dict({{"streams", array({stream(changes)})}}));
}

// A binary plist of raw objects (object 0 on top) with 2-byte offsets and references.
bytes raw_bplist(const std::vector<bytes> &objects)
{
    // Written byte by byte because libplist's own writer would not produce cycles, bad references
    // or bad counts. The order is the 8-byte magic, the objects, the offset table and a 32-byte
    // trailer, so object 0 starts at offset 8.
    bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<size_t> offsets;
    for (const bytes &object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    // Taken after the last object and before the first table entry, since the trailer must say
    // where the table starts.
    const size_t table = out.size();
    // Big-endian, high byte first. Two bytes hold offsets up to 65535; a larger one would be cut
    // without notice, so the objects have to end below 64 KiB. The longest body built here,
    // nested_arrays(13000), has its table at 39006 and fits.
    for (size_t offset : offsets)
        out.insert(out.end(), {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)});
    // The last two bytes are the widths of an offset and of a reference, both 2; they have to
    // agree with the loop above and with array_of().
    const bytes trailer_head = {0, 0, 0, 0, 0, 0, 2, 2};
    out.insert(out.end(), trailer_head.begin(), trailer_head.end());
    // Three 8-byte big-endian numbers end the body: object count, index of the top object (0), and
    // table offset. Tests that patch the trailer count back from the end, so this order and these
    // widths must stay as they are.
    for (uint64_t value : {uint64_t{objects.size()}, uint64_t{0}, uint64_t{table}})
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(value >> shift));
    return out;
}

// An array of `count` references to object `to` (2-byte references; a count over 14 follows the
// marker as a 2-byte integer).
bytes array_of(size_t count, size_t to)
{
    // The low four bits of the marker hold a count up to 14. For a larger count this first value
    // is meaningless and the next line replaces it.
    bytes object = {static_cast<uint8_t>(0xa0 | count)};
    // Low bits of 0xf announce that the count follows as an integer, and 0x11 marks one of two
    // bytes. A count of 3000 is 0x0bb8 and gives af 11 0b b8; 16 gives af 11 00 10. Counts above
    // 65535 do not fit.
    if (count > 14) object = {0xaf, 0x11, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    // Each reference is to the same object, so a few bytes can stand for many values once the
    // array is expanded. Nothing checks that object `to` exists, and tests use that.
    for (size_t i = 0; i < count; i++)
        object.insert(object.end(), {static_cast<uint8_t>(to >> 8), static_cast<uint8_t>(to)});
    return object;
}

// `depth` arrays, each holding the next; the innermost is empty.
bytes nested_arrays(size_t depth)
{
    // Object i refers to object i + 1, and the last one, 0xa0, is an array with no entries. A
    // depth of 2 gives objects a1 00 01 and a0, in a body of 8 + 4 + 4 + 32 = 48 bytes. A depth of
    // 0 still gives one array, the same as 1.
    std::vector<bytes> objects;
    for (size_t i = 0; i + 1 < depth; i++)
        objects.push_back(array_of(1, i + 1));
    objects.push_back({0xa0});
    return raw_bplist(objects);
}

// Having the parser as a template argument gives every instance the same signature, so the tables
// below can keep setup, peers and teardown as plain function pointers. The parsers return a
// variant; nullopt means the body was accepted, otherwise the error's text is returned as a string
// of its own.
template <auto parse> std::optional<std::string> error_of(std::span<const uint8_t> body)
{
    const auto result = parse(body);
    if (const ap2_plist_error *error = std::get_if<ap2_plist_error>(&result)) return error->what;
    return std::nullopt;
}

// gtest's ASSERT macros need a function returning void, so a refused body is recorded with
// ADD_FAILURE and an empty ap2_setup is returned. The test is then already marked as failed, and
// callers still have to assert on session or on the number of streams before they reach into the
// result.
ap2_setup setup_of(const bytes &body)
{
    auto result = ap2_parse_setup(body);
    if (const ap2_plist_error *error = std::get_if<ap2_plist_error>(&result)) ADD_FAILURE() << error->what;
    return std::holds_alternative<ap2_setup>(result) ? std::get<ap2_setup>(std::move(result)) : ap2_setup{};
}

// A missing key or another node type fails the test with the key's name but does not stop it; a
// missing key then gives 0. The node found still belongs to the dict and must not be freed.
uint64_t uint_at(plist_t dict_node, const char *key)
{
    const plist_t node = plist_dict_get_item(dict_node, key);
    EXPECT_TRUE(node && plist_get_node_type(node) == PLIST_UINT) << key;
    uint64_t value = 0;
    if (node) plist_get_uint_val(node, &value);
    return value;
}

// Reads with libplist itself and not with the parsers under test, so the replies are checked
// independently of them. If libplist cannot read the body, root stays null and the caller gets an
// empty pointer, which it has to check.
plist_ptr read_back(const bytes &body)
{
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(body.data()), static_cast<uint32_t>(body.size()), &root);
    return plist_ptr(root);
}

TEST(Ap2Plist, SendersSessionSetupGivesItsTimingPortAndIdentifiers)
{
    const bytes body = from_hex(sender_session_setup);
    // Guards the literal above: a digit lost or added in one of its pieces shows up here rather
    // than as a puzzling parse error.
    ASSERT_EQ(body.size(), 171u);
    const ap2_setup setup = setup_of(body);
    // Stops the test if there is no session part, as the lines after it dereference the optional.
    ASSERT_TRUE(setup.session);
    EXPECT_TRUE(setup.streams.empty());
    EXPECT_EQ(setup.session->timing_protocol, "NTP");
    EXPECT_EQ(setup.session->timing_port, 54622);
    EXPECT_EQ(setup.session->device_id, "2C:61:F3:B6:64:C1");
    EXPECT_EQ(setup.session->session_uuid, "8EB266BA-B741-40C5-8213-4B7A38DF8773");
    EXPECT_EQ(setup.session->group_uuid, "");
}

TEST(Ap2Plist, SendersStreamSetupGivesEveryField)
{
    // The second ID is larger than 32 bits. The expected value is what is left after taking off 2
    // * 4294967296: 9876543210 becomes 1286608618. The cut was made by the sender; the parser has
    // to return the eight bytes as they stand, like the four of the first case.
    const std::pair<std::string_view, uint64_t> cases[] = {
        {sender_stream_setup_4_byte_id, 4123456789u},
        {sender_stream_setup_8_byte_id, 9876543210u % (1ull << 32)}};
    for (const auto &[hex, connection_id] : cases) {
        SCOPED_TRACE(connection_id);
        const ap2_setup setup = setup_of(from_hex(hex));
        // A body with streams gives no session part, just as the session setup above gives no
        // streams. The two kinds are told apart by what is present in the result.
        EXPECT_FALSE(setup.session);
        ASSERT_EQ(setup.streams.size(), 1u);
        const ap2_stream_setup &s = setup.streams[0];
        EXPECT_EQ(s.type, 96u);
        EXPECT_EQ(s.audio_format, 0x40000u);
        EXPECT_EQ(s.compression, 2u);
        EXPECT_EQ(s.control_port, 54623);
        // Must be an ASSERT, since the loop below dereferences the optional key.
        ASSERT_TRUE(s.shk);
        // The key follows a pattern, so a shifted or reordered copy is noticed: byte 0 is 1, byte
        // 1 is 8 and byte 31 is 218, still below 256.
        for (size_t i = 0; i < s.shk->size(); i++)
            EXPECT_EQ((*s.shk)[i], static_cast<uint8_t>(i * 7 + 1));
        EXPECT_EQ(s.frames_per_packet, 352u);
        EXPECT_EQ(s.sample_rate, 44100u);
        EXPECT_EQ(s.latency_min, 11025u);
        EXPECT_EQ(s.latency_max, 88200u);
        EXPECT_EQ(s.connection_id, connection_id);
        EXPECT_TRUE(s.is_media);
        EXPECT_EQ(s.audio_mode, "default");
    }
    EXPECT_EQ(from_hex(sender_stream_setup_8_byte_id).size(), 350u);
}

TEST(Ap2Plist, SendersPeerListGivesBothAddresses)
{
    // The same address appears twice in the list and is expected twice in the result: the reader
    // keeps repeats and does not merge them.
    const auto peers = ap2_parse_peers(from_hex(sender_peers));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(peers));
    EXPECT_EQ(std::get<std::vector<std::string>>(peers),
              (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

// What follows a NUL in a string is not part of the text handed on.
TEST(Ap2Plist, AStringEndsAtItsFirstNul)
{
    const auto peers = ap2_parse_peers(from_hex(peer_with_nul));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(peers));
    EXPECT_EQ(std::get<std::vector<std::string>>(peers), std::vector<std::string>{"127.0.0.1"});
}

// Keys other senders add are read where known and skipped where not; PTP and None need no port.
TEST(Ap2Plist, OtherSendersSessionSetupsKeepTheKnownKeysAndSkipTheRest)
{
    // Without a port, the timingPort key is left out of the body altogether, and the parsed value
    // must be 0. A sent 0 is refused, so 0 in the result can only mean that the key was absent.
    struct session_case {
        const char *protocol;
        std::optional<uint16_t> port;
    };
    // Only NTP demands a port. {"PTP", 1} shows that a port sent with another protocol is still
    // read, and 1 and 65535 are the two ends of the accepted range.
    const session_case cases[] = {{"PTP", std::nullopt}, {"None", std::nullopt}, {"NTP", 65535}, {"PTP", 1}};
    for (const session_case &c : cases) {
        SCOPED_TRACE(c.protocol);
        plist_t root =
            dict({{"timingProtocol", text(c.protocol)},
                  {"groupUUID", text("67EAD1FA-7EAF-4C9F-8A4C-2C8D0B3E1A0F")},
                  {"isMultiSelectAirPlay", plist_new_bool(1)},
                  {"macAddress", text("AA:BB:CC:DD:EE:FF")},
                  {"sessionUUID", text(std::string(255, 'u'))},
                  {"timingPeerInfo",
                   dict({{"Addresses", array({text("fe80::1"), text("10.0.0.2")})}, {"ID", text("peer")}})},
                  {"timingPeerList", array({dict({{"ID", integer(1)}})})}});
        // Has to come before binary(), which frees root. The dict owns the added integer.
        if (c.port) plist_dict_set_item(root, "timingPort", integer(*c.port));
        const ap2_setup setup = setup_of(binary(root));
        ASSERT_TRUE(setup.session);
        EXPECT_EQ(setup.session->timing_protocol, c.protocol);
        EXPECT_EQ(setup.session->timing_port, c.port.value_or(0));
        EXPECT_EQ(setup.session->group_uuid, "67EAD1FA-7EAF-4C9F-8A4C-2C8D0B3E1A0F");
        // 255 bytes is the longest string taken for this key; the table of refused bodies has the
        // step beyond it, 256 bytes, for deviceID.
        EXPECT_EQ(setup.session->session_uuid, std::string(255, 'u'));
        // The body has macAddress but no deviceID, and the one is not used in place of the other.
        EXPECT_EQ(setup.session->device_id, "");
    }
    // A dict with no keys at all is still a session setup, with every field at its default. The
    // port is not missed here, because no protocol is named either.
    const ap2_setup empty = setup_of(binary(dict({})));
    ASSERT_TRUE(empty.session);
    EXPECT_EQ(empty.session->timing_protocol, "");
    EXPECT_EQ(empty.session->timing_port, 0);
}

// Absent keys take their defaults; the ends of each range are taken; the type is not judged here.
TEST(Ap2Plist, StreamEntriesTakeDefaultsAndTheEndsOfTheirRanges)
{
    // Four entries are the most that one body may hold. The second lowers latencyMax together with
    // sr, since the 88200 from stream() would break the limit of 10 * 8000 = 80000. The third uses
    // the top limit, 10 * 384000 = 3840000. The last has an unknown key holding a nested array,
    // which must not disturb the reading.
    const bytes body =
        binary(dict({{"streams", array({dict({{"type", integer(103)}}),
                                        stream({{"type", integer(0)},
                                                {"spf", integer(1)},
                                                {"sr", integer(8000)},
                                                {"latencyMax", integer(80000)},
                                                {"latencyMin", integer(0)},
                                                {"controlPort", integer(1)},
                                                {"isMedia", plist_new_bool(0)}}),
                                        stream({{"type", integer(0xffff)},
                                                {"spf", integer(4096)},
                                                {"sr", integer(384000)},
                                                {"latencyMax", integer(3840000)},
                                                {"ct", integer(0xffffffffu)},
                                                {"controlPort", integer(65535)},
                                                {"streamConnectionID", integer(1ull << 63)},
                                                {"audioMode", text(std::string(255, 'm'))}}),
                                        dict({{"type", integer(130)}, {"unknown", array({data(3)})}})})}}));
    const ap2_setup setup = setup_of(body);
    EXPECT_FALSE(setup.session);
    ASSERT_EQ(setup.streams.size(), 4u);

    // Only type was sent, so all the rest are defaults: 352 frames and 44100 Hz, is_media true,
    // the other numbers 0. As with the timing port, a control port of 0 cannot come from a body,
    // so it stands for an absent key.
    const ap2_stream_setup &bare = setup.streams[0];
    EXPECT_EQ(bare.type, 103u);
    EXPECT_EQ(bare.audio_format, 0u);
    EXPECT_EQ(bare.compression, 0u);
    EXPECT_EQ(bare.control_port, 0);
    EXPECT_FALSE(bare.shk);
    EXPECT_EQ(bare.frames_per_packet, 352u);
    EXPECT_EQ(bare.sample_rate, 44100u);
    EXPECT_EQ(bare.latency_min, 0u);
    EXPECT_EQ(bare.latency_max, 0u);
    EXPECT_EQ(bare.connection_id, 0u);
    EXPECT_TRUE(bare.is_media);
    EXPECT_EQ(bare.audio_mode, "");

    // Lower ends of the ranges. A value of 0 is taken for type and latencyMin, whereas spf and
    // controlPort begin at 1.
    const ap2_stream_setup &low = setup.streams[1];
    EXPECT_EQ(low.type, 0u);
    EXPECT_EQ(low.frames_per_packet, 1u);
    EXPECT_EQ(low.sample_rate, 8000u);
    EXPECT_EQ(low.latency_max, 80000u);
    EXPECT_EQ(low.control_port, 1);
    EXPECT_FALSE(low.is_media);

    // Upper ends. One more is refused for type (0x10000), spf (4097), sr (384001) and ct (2^32),
    // as the table of refused bodies shows. The connection ID of 2^63 would be negative if it
    // passed through a signed 64-bit integer.
    const ap2_stream_setup &high = setup.streams[2];
    EXPECT_EQ(high.type, 0xffffu);
    EXPECT_EQ(high.frames_per_packet, 4096u);
    EXPECT_EQ(high.sample_rate, 384000u);
    EXPECT_EQ(high.latency_max, 3840000u);
    EXPECT_EQ(high.compression, 0xffffffffu);
    EXPECT_EQ(high.control_port, 65535);
    EXPECT_EQ(high.connection_id, 1ull << 63);
    EXPECT_EQ(high.audio_mode, std::string(255, 'm'));

    EXPECT_EQ(setup.streams[3].type, 130u);

    // A connection ID is kept bit for bit, also past 2^63 as a 16-byte integer.
    const ap2_setup wide = setup_of(from_hex(sixteen_byte_connection_id));
    ASSERT_EQ(wide.streams.size(), 1u);
    EXPECT_EQ(wide.streams[0].connection_id, ~uint64_t{0});
}

// A body of exactly the largest size is read; one byte more is refused before it is read.
TEST(Ap2Plist, TheLargestBodyIsReadAndOneByteMoreIsNot)
{
    // One more byte of blob makes the body one byte longer, provided the length field and the
    // offsets keep their width, which they do for the sizes used here.
    auto body_of = [](size_t blob) {
        return binary(dict({{"timingProtocol", text("None")}, {"blob", data(blob)}}));
    };
    // A first guess close to the limit; the next line adds the number of bytes still lacking, so
    // the size of keys, table and trailer need not be known. The ASSERTs on both sizes confirm the
    // sum, and would stop the test if the encoding grew by some other amount.
    size_t blob = 65000;
    blob += ap2_plist_max_body - body_of(blob).size();
    const bytes largest = body_of(blob);
    ASSERT_EQ(largest.size(), ap2_plist_max_body);
    EXPECT_EQ(error_of<ap2_parse_setup>(largest), std::nullopt);
    const bytes larger = body_of(blob + 1);
    ASSERT_EQ(larger.size(), ap2_plist_max_body + 1);
    EXPECT_EQ(error_of<ap2_parse_setup>(larger), "the body is larger than 65536 bytes");
}

TEST(Ap2Plist, BodiesOfTheWrongShapeAreRefusedWithTheirReason)
{
    // One row is a parser, a body and the words its error must contain. The parser is a pointer to
    // an error_of instance, so one loop serves all three parsers.
    struct bad_case {
        std::optional<std::string> (*error)(std::span<const uint8_t>);
        bytes body;
        std::string_view expected; // a part of the error's text
    };
    // An XML plist is well formed in its own right, yet only the binary form is accepted.
    const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
    // The trailer is found by counting back from the end, so a single missing byte shifts every
    // field in it.
    bytes truncated = from_hex(sender_session_setup);
    truncated.pop_back();
    // Limits are tried one step outside: spf 0 and 4097, shk 31 and 33 bytes, five streams, 17
    // peers. Types are strict: a real 44100 is no integer and an integer 1 is no boolean. With sr
    // 8000 the latency limit drops to 80000, which the unchanged latencyMax of 88200 breaks too,
    // so that row also requires latencyMin to be the key named. The index in the text is that of
    // the faulty entry, as in streams[1].
    const bad_case cases[] = {
        {error_of<ap2_parse_setup>, {}, "not a binary plist"},
        {error_of<ap2_parse_setup>, bytes(xml.begin(), xml.end()), "not a binary plist"},
        {error_of<ap2_parse_setup>, {'b', 'p', 'l', 'i', 's', 't', '0', '0'}, "not a binary plist"},
        {error_of<ap2_parse_setup>, truncated, "not a binary plist"},
        {error_of<ap2_parse_setup>, binary(array({})), "the root is not a dict"},
        {error_of<ap2_parse_setup>, binary(text("x")), "the root is not a dict"},
        // the session part
        {error_of<ap2_parse_setup>, binary(dict({{"timingProtocol", text("NTP")}})), "timingPort is missing"},
        {error_of<ap2_parse_setup>, binary(dict({{"timingPort", integer(0)}})),
         "timingPort is not an integer from 1 to 65535"},
        {error_of<ap2_parse_setup>, binary(dict({{"timingPort", integer(65536)}})),
         "timingPort is not an integer from 1 to 65535"},
        {error_of<ap2_parse_setup>, binary(dict({{"timingPort", text("7000")}})),
         "timingPort is not an integer"},
        {error_of<ap2_parse_setup>, binary(dict({{"timingPort", plist_new_real(7000)}})),
         "timingPort is not an integer"},
        {error_of<ap2_parse_setup>, from_hex(negative_timing_port),
         "timingPort is not an integer from 1 to 65535"},
        {error_of<ap2_parse_setup>, binary(dict({{"timingProtocol", integer(1)}})),
         "timingProtocol is not a string of at most 255 bytes"},
        {error_of<ap2_parse_setup>, binary(dict({{"deviceID", text(std::string(256, 'd'))}})),
         "deviceID is not a string of at most 255 bytes"},
        {error_of<ap2_parse_setup>, binary(dict({{"sessionUUID", data(16)}})), "sessionUUID is not a string"},
        {error_of<ap2_parse_setup>, binary(dict({{"groupUUID", dict({})}})), "groupUUID is not a string"},
        // the streams
        {error_of<ap2_parse_setup>, binary(dict({{"streams", dict({})}})),
         "streams is not an array of 1 to 4 dicts"},
        {error_of<ap2_parse_setup>, binary(dict({{"streams", array({})}})),
         "streams is not an array of 1 to 4 dicts"},
        {error_of<ap2_parse_setup>,
         binary(dict({{"streams", array({stream(), stream(), stream(), stream(), stream()})}})),
         "streams is not an array of 1 to 4 dicts"},
        {error_of<ap2_parse_setup>, binary(dict({{"streams", array({stream(), text("x")})}})),
         "streams[1] is not a dict"},
        {error_of<ap2_parse_setup>, stream_setup({{"type", nullptr}}), "streams[0].type is missing"},
        {error_of<ap2_parse_setup>, stream_setup({{"type", integer(0x10000)}}),
         "streams[0].type is not an integer from 0 to 65535"},
        {error_of<ap2_parse_setup>, stream_setup({{"shk", data(31)}}),
         "streams[0].shk is not 32 bytes of data"},
        {error_of<ap2_parse_setup>, stream_setup({{"shk", data(33)}}),
         "streams[0].shk is not 32 bytes of data"},
        {error_of<ap2_parse_setup>, stream_setup({{"shk", text(std::string(32, 'k'))}}),
         "streams[0].shk is not 32 bytes of data"},
        {error_of<ap2_parse_setup>, stream_setup({{"controlPort", integer(0)}}),
         "streams[0].controlPort is not an integer from 1 to 65535"},
        {error_of<ap2_parse_setup>, stream_setup({{"spf", integer(0)}}),
         "streams[0].spf is not an integer from 1 to 4096"},
        {error_of<ap2_parse_setup>, stream_setup({{"spf", integer(4097)}}),
         "streams[0].spf is not an integer from 1 to 4096"},
        {error_of<ap2_parse_setup>, stream_setup({{"sr", integer(7999)}}),
         "streams[0].sr is not an integer from 8000 to 384000"},
        {error_of<ap2_parse_setup>, stream_setup({{"sr", integer(384001)}}),
         "streams[0].sr is not an integer from 8000 to 384000"},
        {error_of<ap2_parse_setup>, stream_setup({{"sr", plist_new_real(44100)}}),
         "streams[0].sr is not an integer from 8000 to 384000"},
        {error_of<ap2_parse_setup>, from_hex(negative_sample_rate),
         "streams[0].sr is not an integer from 8000 to 384000"},
        {error_of<ap2_parse_setup>, stream_setup({{"latencyMax", integer(441001)}}),
         "streams[0].latencyMax is not an integer from 0 to 441000"},
        {error_of<ap2_parse_setup>, stream_setup({{"sr", integer(8000)}, {"latencyMin", integer(80001)}}),
         "streams[0].latencyMin is not an integer from 0 to 80000"},
        {error_of<ap2_parse_setup>, stream_setup({{"ct", integer(1ull << 32)}}),
         "streams[0].ct is not an integer from 0 to 4294967295"},
        {error_of<ap2_parse_setup>, stream_setup({{"audioFormat", text("ALAC")}}),
         "streams[0].audioFormat is not an integer"},
        {error_of<ap2_parse_setup>, stream_setup({{"streamConnectionID", plist_new_real(1)}}),
         "streams[0].streamConnectionID is not an integer"},
        {error_of<ap2_parse_setup>, stream_setup({{"isMedia", integer(1)}}),
         "streams[0].isMedia is not a boolean"},
        {error_of<ap2_parse_setup>, stream_setup({{"audioMode", text(std::string(256, 'm'))}}),
         "streams[0].audioMode is not a string of at most 255 bytes"},
        {error_of<ap2_parse_setup>,
         binary(dict({{"streams", array({stream(), stream({{"spf", integer(0)}})})}})),
         "streams[1].spf is not an integer"},
        // SETPEERS
        {error_of<ap2_parse_peers>, {}, "not a binary plist"},
        {error_of<ap2_parse_peers>, binary(dict({})), "the root is not an array"},
        {error_of<ap2_parse_peers>,
         binary(array({text("a"), text("b"), text("c"), text("d"), text("e"), text("f"), text("g"), text("h"),
                       text("i"), text("j"), text("k"), text("l"), text("m"), text("n"), text("o"), text("p"),
                       text("q")})),
         "the peer list has more than 16 entries"},
        {error_of<ap2_parse_peers>, binary(array({text("10.0.0.1"), text(std::string(64, '1'))})),
         "[1] is not a string of at most 63 bytes"},
        {error_of<ap2_parse_peers>, binary(array({integer(1)})), "[0] is not a string"},
        // TEARDOWN
        {error_of<ap2_parse_teardown>, binary(array({})), "the root is not a dict"},
        {error_of<ap2_parse_teardown>, binary(dict({{"streams", array({})}})),
         "streams is not an array of 1 to 4"},
        {error_of<ap2_parse_teardown>, binary(dict({{"streams", array({dict({})})}})),
         "streams[0].type is missing"},
        {error_of<ap2_parse_teardown>, binary(dict({{"streams", array({dict({{"type", text("96")}})})}})),
         "streams[0].type is not an integer"},
        {error_of<ap2_parse_teardown>, {0x00}, "not a binary plist"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.expected);
        const std::optional<std::string> error = c.error(c.body);
        // An accepted body has no error to look into, so the test ends here and the rows after it
        // are not tried.
        ASSERT_TRUE(error);
        // Looks for a part of the text only, so a row may leave out the range or the beginning;
        // the full error is printed on a mismatch.
        EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
    }
}

// Layouts that would make libplist recurse deeply, build millions of values or loop are refused by
// looking at the body first; a shared value within the limits is read.
TEST(Ap2Plist, HostileLayoutsAreRefusedBeforeLibplistReadsThem)
{
    // The name in `what` goes into the trace, because several rows expect the same error text and
    // could not be told apart by it.
    struct layout_case {
        const char *what;
        bytes body;
        std::string_view expected;
    };
    // Both patched bodies start from the 48-byte one with two objects. The last 8 bytes are the
    // table offset and the 8 before them the top object, so size - 9 is the top object's low byte;
    // valid indexes are 0 and 1.
    bytes top_outside = nested_arrays(2);
    top_outside[top_outside.size() - 9] = 2; // top object 2 of 2
    bytes offset_outside = nested_arrays(2);
    // Four bytes of offset table lie before the 32-byte trailer, so this is the high byte of
    // object 0's offset: 0x0008 turns into 0xff08, or 65288, far beyond the body.
    offset_outside[offset_outside.size() - 32 - 4] = 0xff; // object 0 at offset 0xff..
    // Sixteen levels pass the layout check and fail only later, because entry 0 is an array and
    // not a string. The 13000 levels take 65038 bytes, below the 65536 limit, so it is the depth
    // that refuses them. The shared case has three objects in about 12 KB but expands to 3000 *
    // 3000 = 9 million values: the limit counts references followed, not objects stored.
    const layout_case cases[] = {
        {"as deep as allowed", nested_arrays(16), "[0] is not a string"},
        {"one level deeper", nested_arrays(17), "the plist nests deeper than 16 levels"},
        {"as deep as 64 KiB goes", nested_arrays(13000), "the plist nests deeper than 16 levels"},
        {"itself", raw_bplist({array_of(1, 0)}), "the plist contains itself"},
        {"its parent", raw_bplist({array_of(1, 1), array_of(1, 0)}), "the plist contains itself"},
        {"shared many times", raw_bplist({array_of(3000, 1), array_of(3000, 2), {0x51, 'a'}}),
         "the plist holds more than 16384 values"},
        {"a reference outside", raw_bplist({array_of(1, 7)}), "not a binary plist"},
        {"the top outside", top_outside, "not a binary plist"},
        {"an offset outside", offset_outside, "not a binary plist"},
        {"a count past the end", raw_bplist({{0xaf, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}),
         "not a binary plist"},
        {"a count that is no integer", raw_bplist({{0xaf, 0x51, 'a'}}), "not a binary plist"},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.what);
        // All rows go through the peer parser, whose root must be an array, as it is in these
        // bodies; the layout check is therefore what decides, except at 16 levels.
        const std::optional<std::string> error = error_of<ap2_parse_peers>(c.body);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
    }

    // Sixteen references to one 8-byte string: sharing as such is allowed, and sixteen is also the
    // most peers a list may have. Each reference yields its own entry in the result.
    const auto shared =
        ap2_parse_peers(raw_bplist({array_of(16, 1), {0x58, '1', '0', '.', '0', '.', '0', '.', '1'}}));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(shared));
    EXPECT_EQ(std::get<std::vector<std::string>>(shared), std::vector<std::string>(16, "10.0.0.1"));
}

TEST(Ap2Plist, TeardownNamesTheStreamsToEnd)
{
    // An empty body is accepted and names no stream, unlike for setup and peers. A dict without
    // streams gives the same empty list, but a streams array that is present and empty is refused,
    // as the table of refused bodies shows.
    const std::pair<bytes, std::vector<uint32_t>> cases[] = {
        {{}, {}},
        {binary(dict({})), {}},
        {binary(dict({{"ignored", integer(1)}})), {}},
        {binary(dict({{"streams", array({dict({{"type", integer(96)}})})}})), {96}},
        {binary(dict({{"streams", array({dict({{"type", integer(103)}}), dict({{"type", integer(110)}})})}})),
         {103, 110}},
    };
    for (const auto &[body, types] : cases) {
        SCOPED_TRACE(body.size());
        const auto result = ap2_parse_teardown(body);
        ASSERT_TRUE(std::holds_alternative<std::vector<uint32_t>>(result));
        // The types come back in the order of the body, without being judged or sorted.
        EXPECT_EQ(std::get<std::vector<uint32_t>>(result), types);
    }
}

TEST(Ap2Plist, RepliesReadBackWithTheirPorts)
{
    const std::optional<bytes> session = ap2_session_reply(7001, 7002);
    ASSERT_TRUE(session);
    const plist_ptr session_root = read_back(*session);
    // Catches a reply libplist could not read, before the null root is used.
    ASSERT_TRUE(session_root);
    ASSERT_EQ(plist_get_node_type(session_root.get()), PLIST_DICT);
    EXPECT_EQ(uint_at(session_root.get(), "eventPort"), 7001u);
    EXPECT_EQ(uint_at(session_root.get(), "timingPort"), 7002u);

    // Fields are type, data port and control port. The second entry uses both ends of the port
    // range, 65535 and 1, so a port cut to fewer than 16 bits or a swap of the two would show.
    const ap2_stream_reply_entry entries[] = {{96, 6001, 6002}, {103, 65535, 1}};
    const std::optional<bytes> streams = ap2_streams_reply(entries);
    ASSERT_TRUE(streams);
    const plist_ptr streams_root = read_back(*streams);
    ASSERT_TRUE(streams_root);
    // The list and its entries are borrowed from streams_root, which must outlive them; none of
    // them is freed here.
    const plist_t list = plist_dict_get_item(streams_root.get(), "streams");
    ASSERT_TRUE(list && plist_get_node_type(list) == PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(list), 2u);
    // Compares by index, so the reply has to keep the order in which the entries were passed.
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const plist_t entry = plist_array_get_item(list, i);
        ASSERT_EQ(plist_get_node_type(entry), PLIST_DICT);
        EXPECT_EQ(uint_at(entry, "type"), entries[i].type);
        EXPECT_EQ(uint_at(entry, "dataPort"), entries[i].data_port);
        EXPECT_EQ(uint_at(entry, "controlPort"), entries[i].control_port);
    }
    // The teardown reader finds the same types in it.
    const auto types = ap2_parse_teardown(*streams);
    ASSERT_TRUE(std::holds_alternative<std::vector<uint32_t>>(types));
    EXPECT_EQ(std::get<std::vector<uint32_t>>(types), (std::vector<uint32_t>{96, 103}));
}

TEST(Ap2Plist, CrlfIsFoundAnywhereInABody)
{
    // The pair must be adjacent and in this order. A lone 0D at the end must not lead to a read
    // beyond the body, and in 0D 0D 0A the search has to consider the second 0D after the first
    // one fails.
    const std::pair<bytes, bool> cases[] = {
        {{}, false},
        {{0x0d}, false},
        {{0x0a, 0x0d}, false},
        {{0x0d, 0x0a}, true},
        {{0x00, 0x0d, 0x0d, 0x0a}, true},
        {{0x0d, 0x00, 0x0a}, false},
        {{0x41, 0x42, 0x0d, 0x0a, 0x43}, true},
    };
    for (const auto &[body, crlf] : cases) {
        SCOPED_TRACE(body.size());
        EXPECT_EQ(ap2_has_crlf(body), crlf);
    }
    // Port 3338 is 0D 0A: a reply that hands it out holds CRLF, one with 3339 does not.
    const std::optional<bytes> with = ap2_session_reply(3338, 7002), without = ap2_session_reply(3339, 7002);
    // The replies differ in one port only: 3338 is 13 * 256 + 10, while 3339 is 0D 0B. The other
    // port, 7002, is 1B 5A and adds neither byte, so the different outcome comes from the first
    // port.
    ASSERT_TRUE(with && without);
    EXPECT_TRUE(ap2_has_crlf(*with));
    EXPECT_FALSE(ap2_has_crlf(*without));
}

} // namespace
