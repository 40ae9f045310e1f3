// SPDX-License-Identifier: MIT
#include "status.h"

#include <cstdio>

namespace raop_receiver
{

const char *state_name(StreamState s)
{
    switch (s) {
    case StreamState::connected:
        return "connected";
    case StreamState::streaming:
        return "streaming";
    case StreamState::paused:
        return "paused";
    case StreamState::closed:
        return "closed";
    }
    return "?";
}

std::string terminal_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        const bool c1 = c == 0xc2 && next >= 0x80 && next <= 0x9f; // U+0080-U+009F in UTF-8
        if (c < 0x20 || c == 0x7f || c1) {
            out += '?';
            if (c1) i++;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string format_duration(uint64_t frames, int rate)
{
    uint64_t seconds = rate > 0 ? frames / static_cast<uint64_t>(rate) : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return buf;
}

std::string status_line(const StatusFields &f)
{
    std::string line = "[" + std::to_string(f.number) + "] " + f.remote + "  " + state_name(f.state);
    if (f.track && (f.track->has_title || f.track->has_artist || f.track->has_album)) {
        const TrackInfo &t = *f.track;
        line += "  \"" + terminal_text(t.title) + "\"";
        if (t.has_artist) line += " - " + terminal_text(t.artist);
        if (t.has_album) line += " - " + terminal_text(t.album);
    }
    if (f.has_volume) {
        char buf[32];
        if (f.volume_db <= -144.0f) {
            std::snprintf(buf, sizeof buf, "  muted");
        } else {
            std::snprintf(buf, sizeof buf, "  %.1f dB", static_cast<double>(f.volume_db));
        }
        line += buf;
    }
    line += "  " + format_duration(f.frames, f.samplerate);
    if (!f.sink_name.empty()) line += "  -> " + f.sink_name;
    return line;
}

void Console::say(const std::string &line)
{
    if (line_open_) std::fputc('\n', stderr);
    line_open_ = false;
    last_shown_ = 0;
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Console::show(int number, const std::string &line, bool closed, bool force)
{
    if (quiet_) return;
    if (!tty_ && !force) return;
    if (tty_) {
        if (line_open_ && last_shown_ == number) {
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
        } else {
            std::fprintf(stderr, "%s%s", line_open_ ? "\n" : "", line.c_str());
        }
        line_open_ = true;
        last_shown_ = number;
        if (closed) {
            std::fputc('\n', stderr);
            line_open_ = false;
            last_shown_ = 0;
        }
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

} // namespace raop_receiver
