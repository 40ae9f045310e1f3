// SPDX-License-Identifier: MIT
/* ap2_plist: the binary-plist bodies of an AirPlay 2 session (SETUP, SETPEERS, TEARDOWN) read into
 * plain structs, and the SETUP replies written. Reading checks the body's shape only (types, sizes,
 * ranges) and ignores keys it does not know; what to do with a valid body is the caller's choice.
 * Plain functions on the caller's buffers, reentrant; no exception leaves them. */
#ifndef RAOP_AP2_PLIST_H
#define RAOP_AP2_PLIST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// What a body that is not what it must be is: the words of a log line ("streams[0].shk is not 32
// bytes of data", "not a binary plist", "the body is larger than 65536 bytes", ...).
struct ap2_plist_error {
    std::string what;
};

// SETUP without `streams`: the session (timing) part.
struct ap2_session_setup {
    std::string timing_protocol; // `timingProtocol`: "NTP", "PTP", "None", ... as sent ("" when absent)
    uint16_t timing_port = 0; // `timingPort`, the sender's NTP timing port (0 when absent; required for NTP)
    // `deviceID`, `sessionUUID`, `groupUUID` as sent, "" when absent: some senders send constants, so
    // they never identify a sender.
    std::string device_id, session_uuid, group_uuid;
};

// One entry of SETUP's `streams`.
struct ap2_stream_setup {
    uint32_t type = 0;                          // `type` (required): 96 realtime, 103 buffered, ...
    uint64_t audio_format = 0;                  // `audioFormat` bitmask (0 when absent)
    uint32_t compression = 0;                   // `ct` (0 when absent)
    uint16_t control_port = 0;                  // `controlPort`, the sender's (0 when absent)
    std::optional<std::array<uint8_t, 32>> shk; // `shk`, the audio key
    uint32_t frames_per_packet = 352;           // `spf`
    uint32_t sample_rate = 44100;               // `sr`
    uint32_t latency_min = 0, latency_max = 0;  // `latencyMin`, `latencyMax` in frames, 0 when absent
    uint64_t connection_id = 0;                 // `streamConnectionID`, its 64 bits as sent
    bool is_media = true;                       // `isMedia`
    std::string audio_mode;                     // `audioMode`: "default", ... ("" when absent)
};

struct ap2_setup {
    std::optional<ap2_session_setup> session; // present when the body is a SETUP without `streams`
    std::vector<ap2_stream_setup> streams;    // SETUP with `streams` (at least one entry then)
};

constexpr size_t ap2_plist_max_body = 65536;

// A SETUP body: a dict with `streams` (an array of 1 to 4 dicts) or without it (the session keys).
std::variant<ap2_setup, ap2_plist_error> ap2_parse_setup(std::span<const uint8_t> body);
// A SETPEERS body: an array of at most 16 address strings, each at most 63 bytes.
std::variant<std::vector<std::string>, ap2_plist_error> ap2_parse_peers(std::span<const uint8_t> body);
// A TEARDOWN body: the stream types named in `streams`; none (the whole session ends) for an empty
// body or a dict without `streams`.
std::variant<std::vector<uint32_t>, ap2_plist_error> ap2_parse_teardown(std::span<const uint8_t> body);

// The reply to SETUP without `streams`: {eventPort, timingPort}; nullopt when libplist or memory
// fails.
std::optional<std::vector<uint8_t>> ap2_session_reply(uint16_t event_port, uint16_t timing_port);

struct ap2_stream_reply_entry {
    uint32_t type;
    uint16_t data_port;
    uint16_t control_port;
};
// The reply to SETUP with `streams`: {streams: [{type, dataPort, controlPort}, ...]} in the order
// given; nullopt when libplist or memory fails.
std::optional<std::vector<uint8_t>> ap2_streams_reply(std::span<const ap2_stream_reply_entry> streams);

// True when `body` holds the bytes 0D 0A: this sender's reply parser loses the next reply after
// such a body, so the caller picks other ports and builds the reply again.
bool ap2_has_crlf(std::span<const uint8_t> body);

#endif
