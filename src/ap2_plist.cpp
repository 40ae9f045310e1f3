// SPDX-License-Identifier: MIT
// ap2_plist: SETUP, SETPEERS and TEARDOWN bodies read through libplist, SETUP replies written by it.
#include "ap2_plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "c_ptr.h"

namespace
{

using plist_ptr = c_ptr<void, plist_free>;

constexpr std::string_view bplist_magic = "bplist00";
constexpr size_t bplist_trailer_bytes = 32;
// Deeper than any body of a session (the stream entries are at depth 3) and shallow enough for
// libplist's recursion on any thread's stack.
constexpr size_t max_nesting = 16;
// Several times what a session's bodies hold, and few enough that libplist builds them in a moment.
constexpr uint32_t max_values = 16384;
constexpr size_t max_string_bytes = 255;
constexpr size_t max_streams = 4;
constexpr size_t max_peers = 16;
constexpr size_t max_peer_bytes = 63;
constexpr uint64_t max_stream_type = 0xffff;
constexpr uint64_t min_spf = 1, max_spf = 4096;
constexpr uint64_t min_sample_rate = 8000, max_sample_rate = 384000;
constexpr uint64_t latency_seconds = 10; // the most latency taken, in seconds of the stream's rate
constexpr uint64_t any = std::numeric_limits<uint64_t>::max();

// Why a body is refused. The readers below throw it and the parse functions catch it, so it never
// leaves the module.
struct bad_body {
    std::string what;
};

[[noreturn]] void refuse(std::string what)
{
    throw bad_body{std::move(what)};
}

std::string too_deep()
{
    return "the plist nests deeper than " + std::to_string(max_nesting) + " levels";
}

std::string too_many()
{
    return "the plist holds more than " + std::to_string(max_values) + " values";
}

uint64_t big_endian(const uint8_t *bytes, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++)
        value = (value << 8) | bytes[i];
    return value;
}

// What libplist would build from a body, found from the trailer, the offset table and the
// containers' headers alone, before libplist sees it. libplist 2.2 reads a container by recursion,
// one level per container with no limit of its own (a 64 KiB body can nest some 13000 deep, more
// than a small thread stack holds), and it builds a value again for every reference to it (a 12 KiB
// body of two arrays of 3000 references each makes 9 million values). So the body is refused when
// its values nest deeper than max_nesting, refer to themselves, or come to more than max_values.
// Each object is looked at once: its depth and value count are kept.
void check_shape(std::span<const uint8_t> body)
{
    if (body.size() < bplist_magic.size() + bplist_trailer_bytes) refuse("not a binary plist (too short)");
    const size_t end = body.size() - bplist_trailer_bytes;
    const uint8_t *trailer = body.data() + end;
    const size_t offset_size = trailer[6], ref_size = trailer[7];
    const uint64_t objects = big_endian(trailer + 8, 8), top = big_endian(trailer + 16, 8),
                   table = big_endian(trailer + 24, 8);
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || table < bplist_magic.size() ||
        table > end || objects > (end - table) / offset_size || top >= objects)
        refuse("not a binary plist (its trailer does not fit the body)");

    struct references {
        bool container = false;
        size_t at = 0;    // where the references start
        size_t count = 0; // a dict's keys and then its values
    };
    auto references_of = [&](uint64_t index) {
        const uint64_t offset = big_endian(body.data() + table + index * offset_size, offset_size);
        if (offset < bplist_magic.size() || offset >= end)
            refuse("not a binary plist (an offset is outside)");
        const uint8_t marker = body[offset], kind = marker >> 4;
        if (kind < 0xa || kind > 0xd) return references{};
        size_t at = offset + 1;
        uint64_t count = marker & 0x0f;
        if (count == 0x0f) { // the count follows as an integer object of 1, 2, 4 or 8 bytes
            if (at >= end || (body[at] >> 4) != 0x1 || (body[at] & 0x0f) > 3)
                refuse("not a binary plist (a container's count is not an integer)");
            const size_t width = size_t{1} << (body[at] & 0x0f);
            if (end - at - 1 < width) refuse("not a binary plist (a container's count is cut off)");
            count = big_endian(body.data() + at + 1, width);
            at += 1 + width;
        }
        const uint64_t per_entry = kind == 0xd ? 2 : 1;
        if (count > (end - at) / ref_size / per_entry)
            refuse("not a binary plist (a container runs past its end)");
        return references{true, at, static_cast<size_t>(count * per_entry)};
    };

    struct seen {
        enum : uint8_t { no, on_path, done } state = no;
        uint8_t depth = 0;   // of the containers in it, itself included (0 for other values)
        uint32_t values = 0; // what libplist builds for it, itself included
    };
    std::vector<seen> memo(objects);
    struct frame {
        uint64_t object;
        references refs;
        size_t next = 0;
        uint8_t depth = 1;
        uint32_t values = 1;
    };
    std::vector<frame> path;
    // Adds a done child's count to the container reading it.
    auto add = [&](frame &parent, const seen &child) {
        if (path.size() + child.depth > max_nesting) refuse(too_deep());
        parent.depth = std::max<uint8_t>(parent.depth, static_cast<uint8_t>(child.depth + 1));
        parent.values += child.values;
        if (parent.values > max_values) refuse(too_many());
    };
    auto visit = [&](uint64_t index) {
        const references refs = references_of(index);
        if (!refs.container) {
            memo[index] = {seen::done, 0, 1};
            return;
        }
        if (path.size() + 1 > max_nesting) refuse(too_deep());
        memo[index].state = seen::on_path;
        path.push_back({index, refs});
    };
    visit(top);
    while (!path.empty()) {
        frame &current = path.back();
        if (current.next == current.refs.count) {
            const seen finished{seen::done, current.depth, current.values};
            memo[current.object] = finished;
            path.pop_back();
            if (!path.empty()) add(path.back(), finished);
            continue;
        }
        const uint64_t child = big_endian(body.data() + current.refs.at + current.next * ref_size, ref_size);
        current.next++;
        if (child >= objects) refuse("not a binary plist (a reference is outside)");
        if (memo[child].state == seen::on_path) refuse("the plist contains itself");
        if (memo[child].state == seen::no) visit(child); // may grow `path`: `current` is not used after
        if (memo[child].state == seen::done) add(path.back(), memo[child]);
    }
}

plist_ptr read_body(std::span<const uint8_t> body)
{
    if (body.size() > ap2_plist_max_body)
        refuse("the body is larger than " + std::to_string(ap2_plist_max_body) + " bytes");
    if (body.size() < bplist_magic.size() ||
        std::memcmp(body.data(), bplist_magic.data(), bplist_magic.size()) != 0)
        refuse("not a binary plist");
    check_shape(body);
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(body.data()), static_cast<uint32_t>(body.size()), &root);
    if (!root) refuse("not a binary plist (libplist cannot read it)");
    return plist_ptr(root);
}

template <typename Read> auto guarded(Read read) -> std::variant<decltype(read()), ap2_plist_error>
{
    try {
        return read();
    } catch (bad_body &refused) {
        return ap2_plist_error{std::move(refused.what)};
    } catch (const std::bad_alloc &) {
        return ap2_plist_error{"out of memory"};
    }
}

std::string range_text(uint64_t min, uint64_t max)
{
    if (min == 0 && max == any) return "an integer";
    return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

// The integer `key` of `dict` when present; refused unless it is an unsigned integer node in
// [min, max] (a negative one reads as 2^64 minus its size, so it is out of any smaller range).
std::optional<uint64_t> integer_field(plist_t dict, const char *key, const std::string &prefix, uint64_t min,
                                      uint64_t max)
{
    const plist_t node = plist_dict_get_item(dict, key);
    if (!node) return std::nullopt;
    uint64_t value = 0;
    const bool integer = plist_get_node_type(node) == PLIST_UINT;
    if (integer) plist_get_uint_val(node, &value);
    if (!integer || value < min || value > max) refuse(prefix + key + " is not " + range_text(min, max));
    return value;
}

std::optional<uint16_t> port_field(plist_t dict, const char *key, const std::string &prefix)
{
    const std::optional<uint64_t> port = integer_field(dict, key, prefix, 1, 65535);
    if (!port) return std::nullopt;
    return static_cast<uint16_t>(*port);
}

// A string node of at most `max_bytes` bytes; refused (as `name`) otherwise. libplist ends a string
// at a NUL in it, so the text holds none.
std::string string_value(plist_t node, const std::string &name, size_t max_bytes)
{
    uint64_t length = 0;
    const char *text =
        plist_get_node_type(node) == PLIST_STRING ? plist_get_string_ptr(node, &length) : nullptr;
    if (!text || length > max_bytes)
        refuse(name + " is not a string of at most " + std::to_string(max_bytes) + " bytes");
    return std::string(text, length);
}

std::string string_field(plist_t dict, const char *key, const std::string &prefix)
{
    const plist_t node = plist_dict_get_item(dict, key);
    return node ? string_value(node, prefix + key, max_string_bytes) : std::string();
}

std::optional<bool> boolean_field(plist_t dict, const char *key, const std::string &prefix)
{
    const plist_t node = plist_dict_get_item(dict, key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) != PLIST_BOOLEAN) refuse(prefix + key + " is not a boolean");
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

std::optional<std::array<uint8_t, 32>> key_field(plist_t dict, const char *key, const std::string &prefix)
{
    const plist_t node = plist_dict_get_item(dict, key);
    if (!node) return std::nullopt;
    uint64_t length = 0;
    const char *data = plist_get_node_type(node) == PLIST_DATA ? plist_get_data_ptr(node, &length) : nullptr;
    std::array<uint8_t, 32> value{};
    if (!data || length != value.size()) refuse(prefix + key + " is not 32 bytes of data");
    std::memcpy(value.data(), data, value.size());
    return value;
}

void require_root(plist_t root, plist_type type)
{
    if (plist_get_node_type(root) != type)
        refuse(type == PLIST_DICT ? "the root is not a dict" : "the root is not an array");
}

// The entries of `streams` in `root`, none when it is absent.
std::vector<plist_t> stream_entries(plist_t root)
{
    const plist_t streams = plist_dict_get_item(root, "streams");
    if (!streams) return {};
    const uint32_t count = plist_get_node_type(streams) == PLIST_ARRAY ? plist_array_get_size(streams) : 0;
    if (count < 1 || count > max_streams)
        refuse("streams is not an array of 1 to " + std::to_string(max_streams) + " dicts");
    std::vector<plist_t> entries;
    for (uint32_t i = 0; i < count; i++) {
        const plist_t entry = plist_array_get_item(streams, i);
        if (plist_get_node_type(entry) != PLIST_DICT)
            refuse("streams[" + std::to_string(i) + "] is not a dict");
        entries.push_back(entry);
    }
    return entries;
}

uint32_t stream_type(plist_t entry, const std::string &prefix)
{
    const std::optional<uint64_t> type = integer_field(entry, "type", prefix, 0, max_stream_type);
    if (!type) refuse(prefix + "type is missing");
    return static_cast<uint32_t>(*type);
}

ap2_stream_setup read_stream(plist_t entry, const std::string &prefix)
{
    ap2_stream_setup stream;
    stream.type = stream_type(entry, prefix);
    stream.audio_format = integer_field(entry, "audioFormat", prefix, 0, any).value_or(0);
    stream.compression = static_cast<uint32_t>(
        integer_field(entry, "ct", prefix, 0, std::numeric_limits<uint32_t>::max()).value_or(0));
    stream.control_port = port_field(entry, "controlPort", prefix).value_or(0);
    stream.shk = key_field(entry, "shk", prefix);
    stream.frames_per_packet =
        static_cast<uint32_t>(integer_field(entry, "spf", prefix, min_spf, max_spf).value_or(352));
    stream.sample_rate = static_cast<uint32_t>(
        integer_field(entry, "sr", prefix, min_sample_rate, max_sample_rate).value_or(44100));
    const uint64_t max_latency = latency_seconds * stream.sample_rate;
    stream.latency_min =
        static_cast<uint32_t>(integer_field(entry, "latencyMin", prefix, 0, max_latency).value_or(0));
    stream.latency_max =
        static_cast<uint32_t>(integer_field(entry, "latencyMax", prefix, 0, max_latency).value_or(0));
    stream.connection_id = integer_field(entry, "streamConnectionID", prefix, 0, any).value_or(0);
    stream.is_media = boolean_field(entry, "isMedia", prefix).value_or(true);
    stream.audio_mode = string_field(entry, "audioMode", prefix);
    return stream;
}

ap2_session_setup read_session(plist_t root)
{
    ap2_session_setup session;
    session.timing_protocol = string_field(root, "timingProtocol", "");
    const std::optional<uint16_t> timing_port = port_field(root, "timingPort", "");
    if (!timing_port && session.timing_protocol == "NTP")
        refuse("timingPort is missing, and NTP timing needs it");
    session.timing_port = timing_port.value_or(0);
    session.device_id = string_field(root, "deviceID", "");
    session.session_uuid = string_field(root, "sessionUUID", "");
    session.group_uuid = string_field(root, "groupUUID", "");
    return session;
}

std::string entry_prefix(size_t index)
{
    return "streams[" + std::to_string(index) + "].";
}

std::optional<std::vector<uint8_t>> to_binary(plist_t root)
{
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    const c_ptr<char, plist_to_bin_free> owned(bytes);
    if (!bytes || length == 0) return std::nullopt;
    return std::vector<uint8_t>(bytes, bytes + length);
}

// Sets `key` of `dict` to the integer `value`; false when libplist cannot make the node.
bool set_integer(plist_t dict, const char *key, uint64_t value)
{
    const plist_t node = plist_new_uint(value);
    if (!node) return false;
    plist_dict_set_item(dict, key, node);
    return true;
}

} // namespace

std::variant<ap2_setup, ap2_plist_error> ap2_parse_setup(std::span<const uint8_t> body)
{
    return guarded([body] {
        const plist_ptr root = read_body(body);
        require_root(root.get(), PLIST_DICT);
        ap2_setup setup;
        const std::vector<plist_t> entries = stream_entries(root.get());
        if (entries.empty()) {
            setup.session = read_session(root.get());
            return setup;
        }
        for (size_t i = 0; i < entries.size(); i++)
            setup.streams.push_back(read_stream(entries[i], entry_prefix(i)));
        return setup;
    });
}

std::variant<std::vector<std::string>, ap2_plist_error> ap2_parse_peers(std::span<const uint8_t> body)
{
    return guarded([body] {
        const plist_ptr root = read_body(body);
        require_root(root.get(), PLIST_ARRAY);
        const uint32_t count = plist_array_get_size(root.get());
        if (count > max_peers)
            refuse("the peer list has more than " + std::to_string(max_peers) + " entries");
        std::vector<std::string> peers;
        for (uint32_t i = 0; i < count; i++)
            peers.push_back(string_value(plist_array_get_item(root.get(), i), "[" + std::to_string(i) + "]",
                                         max_peer_bytes));
        return peers;
    });
}

std::variant<std::vector<uint32_t>, ap2_plist_error> ap2_parse_teardown(std::span<const uint8_t> body)
{
    return guarded([body] {
        std::vector<uint32_t> types;
        if (body.empty()) return types;
        const plist_ptr root = read_body(body);
        require_root(root.get(), PLIST_DICT);
        const std::vector<plist_t> entries = stream_entries(root.get());
        for (size_t i = 0; i < entries.size(); i++)
            types.push_back(stream_type(entries[i], entry_prefix(i)));
        return types;
    });
}

std::optional<std::vector<uint8_t>> ap2_session_reply(uint16_t event_port, uint16_t timing_port)
{
    try {
        const plist_ptr root(plist_new_dict());
        if (!root || !set_integer(root.get(), "eventPort", event_port) ||
            !set_integer(root.get(), "timingPort", timing_port))
            return std::nullopt;
        return to_binary(root.get());
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> ap2_streams_reply(std::span<const ap2_stream_reply_entry> streams)
{
    try {
        const plist_ptr root(plist_new_dict());
        plist_ptr array(plist_new_array());
        if (!root || !array) return std::nullopt;
        for (const ap2_stream_reply_entry &stream : streams) {
            plist_ptr entry(plist_new_dict());
            if (!entry || !set_integer(entry.get(), "type", stream.type) ||
                !set_integer(entry.get(), "dataPort", stream.data_port) ||
                !set_integer(entry.get(), "controlPort", stream.control_port))
                return std::nullopt;
            plist_array_append_item(array.get(), entry.release());
        }
        plist_dict_set_item(root.get(), "streams", array.release());
        return to_binary(root.get());
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

bool ap2_has_crlf(std::span<const uint8_t> body)
{
    const uint8_t crlf[] = {'\r', '\n'};
    return std::search(body.begin(), body.end(), std::begin(crlf), std::end(crlf)) != body.end();
}
