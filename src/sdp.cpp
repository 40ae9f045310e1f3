// SPDX-License-Identifier: MIT
#include "sdp.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

struct sdp_s {
    std::unique_ptr<char[]> data; // the copied text, cut into lines in place
    const char *version = nullptr;
    const char *origin = nullptr;
    const char *connection = nullptr;
    const char *session_name = nullptr;
    const char *time = nullptr;
    const char *media = nullptr;
    const char *rtpmap = nullptr;
    const char *fmtp = nullptr;
    const char *rsaaeskey = nullptr;
    const char *aesiv = nullptr;
    const char *min_latency = nullptr;
};

namespace
{

using sdp_field = const char *sdp_s::*;

struct line_kind {
    char type;
    sdp_field field;
};

// Lines whose whole value is kept, by their type letter.
constexpr line_kind line_kinds[] = {
    {'v', &sdp_s::version},    {'o', &sdp_s::origin}, {'s', &sdp_s::session_name},
    {'c', &sdp_s::connection}, {'t', &sdp_s::time},   {'m', &sdp_s::media},
};

struct attribute_kind {
    const char *name;
    sdp_field field;
};

// The attributes (a=name:value) that are kept; other names are ignored.
constexpr attribute_kind attribute_kinds[] = {
    {"rtpmap", &sdp_s::rtpmap},           {"fmtp", &sdp_s::fmtp},
    {"rsaaeskey", &sdp_s::rsaaeskey},     {"aesiv", &sdp_s::aesiv},
    {"min-latency", &sdp_s::min_latency},
};

void parse_sdp_line(sdp_s *sdp, char *line)
{
    if (line[0] == '\0' || line[1] != '=') return;
    if (line[0] == 'a') {
        char *colon = std::strchr(line, ':');
        if (!colon) return;
        *colon = '\0';
        const char *name = line + 2;
        for (const auto &kind : attribute_kinds) {
            if (std::strcmp(name, kind.name) == 0) {
                sdp->*kind.field = colon + 1;
                return;
            }
        }
        return;
    }
    for (const auto &kind : line_kinds) {
        if (line[0] == kind.type) {
            sdp->*kind.field = line + 2;
            return;
        }
    }
}

// Cuts the text into lines at each line feed (dropping a carriage return before it) and reads
// each line. A last line without a line feed is not read.
void parse_sdp_data(sdp_s *sdp)
{
    char *data = sdp->data.get();
    size_t length = std::strlen(data);
    size_t pos = 0;
    while (pos < length) {
        char *line = data + pos;
        char *end = std::strchr(line, '\n');
        if (!end) return;
        *end = '\0';
        if (end > line && end[-1] == '\r') end[-1] = '\0';
        parse_sdp_line(sdp, line);
        pos = static_cast<size_t>(end - data) + 1;
    }
}

const char *get(const sdp_t *sdp, sdp_field field)
{
    RAOP_ASSERT("sdp", sdp);
    return sdp->*field;
}

} // namespace

sdp_t *sdp_init(const char *sdpdata, int sdpdatalen)
{
    RAOP_ASSERT("sdp", sdpdata || sdpdatalen == 0);
    RAOP_ASSERT("sdp", sdpdatalen >= 0);
    std::unique_ptr<sdp_s> sdp(new (std::nothrow) sdp_s());
    if (!sdp) return nullptr;
    sdp->data.reset(new (std::nothrow) char[static_cast<size_t>(sdpdatalen) + 1]);
    if (!sdp->data) return nullptr;
    if (sdpdatalen > 0) std::memcpy(sdp->data.get(), sdpdata, static_cast<size_t>(sdpdatalen));
    sdp->data[static_cast<size_t>(sdpdatalen)] = '\0';
    parse_sdp_data(sdp.get());
    return sdp.release();
}

void sdp_destroy(sdp_t *sdp)
{
    delete sdp;
}

const char *sdp_get_version(sdp_t *sdp)
{
    return get(sdp, &sdp_s::version);
}
const char *sdp_get_origin(sdp_t *sdp)
{
    return get(sdp, &sdp_s::origin);
}
const char *sdp_get_session(sdp_t *sdp)
{
    return get(sdp, &sdp_s::session_name);
}
const char *sdp_get_connection(sdp_t *sdp)
{
    return get(sdp, &sdp_s::connection);
}
const char *sdp_get_time(sdp_t *sdp)
{
    return get(sdp, &sdp_s::time);
}
const char *sdp_get_media(sdp_t *sdp)
{
    return get(sdp, &sdp_s::media);
}
const char *sdp_get_rtpmap(sdp_t *sdp)
{
    return get(sdp, &sdp_s::rtpmap);
}
const char *sdp_get_fmtp(sdp_t *sdp)
{
    return get(sdp, &sdp_s::fmtp);
}
const char *sdp_get_rsaaeskey(sdp_t *sdp)
{
    return get(sdp, &sdp_s::rsaaeskey);
}
const char *sdp_get_aesiv(sdp_t *sdp)
{
    return get(sdp, &sdp_s::aesiv);
}
const char *sdp_get_min_latency(sdp_t *sdp)
{
    return get(sdp, &sdp_s::min_latency);
}

int sdp_parse_alac_format(const char *fmtp, sdp_alac_format_t *format)
{
    RAOP_ASSERT("sdp", fmtp);
    RAOP_ASSERT("sdp", format);
    constexpr int item_count = 12;
    uint32_t items[item_count] = {};
    const char *cursor = fmtp;
    const char *end = fmtp + std::strlen(fmtp);
    auto skip_blanks = [&] {
        while (cursor < end && (*cursor == ' ' || *cursor == '\t'))
            cursor++;
    };
    skip_blanks();
    for (uint32_t &item : items) {
        // from_chars takes no sign and reports a value beyond 32 bits as out of range.
        auto [next, error] = std::from_chars(cursor, end, item);
        if (error != std::errc() || next == cursor) return -1;
        if (next < end && *next != ' ' && *next != '\t') return -1;
        cursor = next;
        skip_blanks();
    }
    if (cursor != end) return -1;
    format->frame_length = items[1];
    format->bit_depth = items[3];
    format->channels = items[7];
    format->sample_rate = items[11];
    return 0;
}

int sdp_parse_rtpmap(const char *rtpmap, sdp_rtpmap_t *rtpmap_out)
{
    RAOP_ASSERT("sdp", rtpmap);
    RAOP_ASSERT("sdp", rtpmap_out);
    const char *cursor = rtpmap;
    const char *end = rtpmap + std::strlen(rtpmap);
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    auto skip_blanks = [&] {
        while (cursor < end && is_blank(*cursor))
            cursor++;
    };
    // A decimal number below 2^32, without a sign.
    auto read_number = [&](uint32_t &value) {
        auto [next, error] = std::from_chars(cursor, end, value);
        if (error != std::errc() || next == cursor) return false;
        cursor = next;
        return true;
    };

    sdp_rtpmap_t result = {};
    result.channels = 1;
    skip_blanks();
    uint32_t payload_type = 0;
    if (!read_number(payload_type) || payload_type > 127) return -1;
    result.payload_type = payload_type;
    if (cursor == end || !is_blank(*cursor)) return -1;
    skip_blanks();
    const char *name = cursor;
    while (cursor < end && !is_blank(*cursor) && *cursor != '/')
        cursor++;
    const size_t name_length = static_cast<size_t>(cursor - name);
    if (name_length == 0 || name_length > SDP_RTPMAP_MAX_ENCODING) return -1;
    std::memcpy(result.encoding, name, name_length);
    result.encoding[name_length] = '\0';
    unsigned long *const parameters[] = {&result.rate, &result.channels};
    for (unsigned long *parameter : parameters) {
        if (cursor == end || *cursor != '/') break;
        cursor++;
        uint32_t value = 0;
        if (!read_number(value) || value == 0) return -1;
        *parameter = value;
    }
    skip_blanks();
    if (cursor != end) return -1;
    *rtpmap_out = result;
    return 0;
}
