// SPDX-License-Identifier: MIT
// The status lines of the receiver program: one line per stream (sender, state, track, volume,
// time played, output), redrawn in place on a terminal, and the program's own lines printed
// around them. Text from the network is made safe for a terminal before it is shown.
#pragma once

#include "dmap.h"

#include <cstdint>
#include <string>

namespace raop_receiver
{

enum class StreamState { connected, streaming, paused, closed };

const char *state_name(StreamState state);

// Text from the network made safe to print on a terminal: every control character (the bytes
// 0x00-0x1f and 0x7f, and U+0080-U+009F in UTF-8) becomes '?', so that a sender can't move the
// cursor, clear the screen or send escape sequences to the terminal. Other bytes stay as they are.
std::string terminal_text(const std::string &text);

// Frames at a sample rate as h:mm:ss.
std::string format_duration(uint64_t frames, int rate);

// What one status line shows.
struct StatusFields {
    int number = 0;
    std::string remote;
    StreamState state = StreamState::connected;
    const TrackInfo *track = nullptr;
    bool has_volume = false;
    float volume_db = 0.0f;
    uint64_t frames = 0;
    int samplerate = 0;
    std::string sink_name; // empty: no output
};

std::string status_line(const StatusFields &fields);

// The terminal side of stderr: status lines and the program's own lines. Not thread-safe; the
// host serialises the calls.
class Console
{
  public:
    Console(bool quiet, bool tty) : quiet_(quiet), tty_(tty) {}

    // Prints a line of the program's own, ending an open status line first.
    void say(const std::string &line);
    // Shows the status line of stream `number`. On a terminal the line of the stream shown last is
    // redrawn in place and a different stream starts a new line; a closed stream's line is ended.
    // Elsewhere a line is printed only when `force` is set (a change of state).
    void show(int number, const std::string &line, bool closed, bool force);
    // Whether stream `number`'s line is the one open on the terminal.
    bool showing(int number) const { return last_shown_ == number; }

  private:
    bool quiet_;
    bool tty_;
    int last_shown_ = 0;
    bool line_open_ = false;
};

} // namespace raop_receiver
