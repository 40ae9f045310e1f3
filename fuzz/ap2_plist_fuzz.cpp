// SPDX-License-Identifier: MIT
// Reads arbitrary bytes as a SETUP, a SETPEERS and a TEARDOWN body. What is read must be within the
// bounds the readers promise, and a SETUP's streams answered with a reply must read back, as a
// TEARDOWN body, with the same types.
#include "ap2_plist.h"

#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

namespace
{

// Aborts instead of using assert, so the checks still run in a build with NDEBUG and a broken
// promise ends the process.
void check(bool holds)
{
    if (!holds) std::abort();
}

// Checks the result of ap2_parse_setup, then sends the stream types through ap2_streams_reply and
// ap2_parse_teardown and compares them.
void check_setup(std::span<const uint8_t> body)
{
    const auto result = ap2_parse_setup(body);
    const ap2_setup *setup = std::get_if<ap2_setup>(&result);
    // A rejected body must come with a non-empty reason. check returns void, so this return also
    // ends the function.
    if (!setup) return check(!std::get<ap2_plist_error>(result).what.empty());
    // Exactly one kind of SETUP may come out: a session without streams, or at least one stream
    // without a session. Both or neither aborts.
    check(setup->session.has_value() == setup->streams.empty());
    if (setup->session) {
        const ap2_session_setup &session = *setup->session;
        check(session.timing_protocol != "NTP" || session.timing_port != 0);
        check(session.timing_protocol.size() <= 255 && session.device_id.size() <= 255 &&
              session.session_uuid.size() <= 255 && session.group_uuid.size() <= 255);
        return;
    }
    check(setup->streams.size() <= 4);
    std::vector<ap2_stream_reply_entry> replies;
    for (const ap2_stream_setup &stream : setup->streams) {
        check(stream.type <= 0xffff);
        check(stream.frames_per_packet >= 1 && stream.frames_per_packet <= 4096);
        check(stream.sample_rate >= 8000 && stream.sample_rate <= 384000);
        // The bound follows the stream's own rate: 44100 allows latencies up to 441000, and the
        // highest accepted rate, 384000, up to 3840000.
        check(stream.latency_min <= 10 * stream.sample_rate && stream.latency_max <= 10 * stream.sample_rate);
        check(stream.audio_mode.size() <= 255);
        // Only the type is compared after the round trip; the 6000 and the control port just fill
        // the entry.
        replies.push_back({stream.type, 6000, stream.control_port});
    }
    const std::optional<std::vector<uint8_t>> reply = ap2_streams_reply(replies);
    check(reply.has_value());
    const auto types = ap2_parse_teardown(*reply);
    check(std::holds_alternative<std::vector<uint32_t>>(types));
    const std::vector<uint32_t> &read_back = std::get<std::vector<uint32_t>>(types);
    check(read_back.size() == replies.size());
    // Compared index by index, so order and duplicates must survive too. The size check above
    // keeps read_back[i] in range.
    for (size_t i = 0; i < replies.size(); i++)
        check(read_back[i] == replies[i].type);
}

void check_peers(std::span<const uint8_t> body)
{
    const auto result = ap2_parse_peers(body);
    const std::vector<std::string> *peers = std::get_if<std::vector<std::string>>(&result);
    if (!peers) return check(!std::get<ap2_plist_error>(result).what.empty());
    check(peers->size() <= 16);
    for (const std::string &peer : *peers)
        check(peer.size() <= 63);
}

// An empty list passes. The limits of 4 types and 0xffff equal those check_setup puts on streams,
// so replies built there stay within them.
void check_teardown(std::span<const uint8_t> body)
{
    const auto result = ap2_parse_teardown(body);
    const std::vector<uint32_t> *types = std::get_if<std::vector<uint32_t>>(&result);
    if (!types) return check(!std::get<ap2_plist_error>(result).what.empty());
    check(types->size() <= 4);
    for (uint32_t type : *types)
        check(type <= 0xffff);
}

} // namespace

// No byte selects a reader: all three get the same whole body, so each also meets input shaped for
// the others.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const uint8_t> body(data, size);
    check_setup(body);
    check_peers(body);
    check_teardown(body);
    return 0;
}
