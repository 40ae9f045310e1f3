// SPDX-License-Identifier: MIT
// The status lines of the receiver program: one line per stream (sender, state, track, volume,
// time played, output), redrawn in place on a terminal, and the program's own lines printed
// around them. Text from the network is made safe for a terminal before it is shown.
#pragma once

#include "dmap.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace raop_receiver
{

enum class StreamState { connected, streaming, paused, closed };

const char *state_name(StreamState state);

// Text from the network made safe to print on a terminal: every control character (the bytes
// 0x00-0x1f and 0x7f, U+0080-U+009F in UTF-8) and every byte that is not part of well-formed UTF-8
// (a raw 0x9b is an 8-bit CSI to some terminals) becomes '?', so that a sender can't move the
// cursor, clear the screen or send escape sequences to the terminal. Other characters stay.
std::string terminal_text(const std::string &text);

// How much of a track text a status line shows.
constexpr size_t status_text_limit = 200;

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
    std::string sink_name;       // empty: no output
    int sender_latency = -1;     // frames, -1 unknown
    bool has_sync_error = false; // clocked outputs
    int64_t sync_error_us = 0;
};

std::string status_line(const StatusFields &fields);

// The terminal side of standard error: status lines and the program's own lines. The calls only
// queue the text, so they never wait for the terminal; a thread of the console writes it. What
// does not fit in the queue (kQueueBytes) is dropped and counted, and a line says how many were
// lost once there is room again. A redraw of the line on screen replaces a redraw still queued.
// Not thread-safe; the host serialises the calls.
class Console
{
  public:
    Console(bool quiet, bool tty, int fd = 2);
    // Gives the writer up to two seconds to write what is queued, then leaves it behind.
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Prints a line of the program's own, ending an open status line first.
    void say(const std::string &line);
    // Shows the status line of stream `number`. On a terminal the line of the stream shown last is
    // redrawn in place and a different stream starts a new line; a closed stream's line is ended.
    // Elsewhere a line is printed only when `force` is set (a change of state).
    void show(int number, const std::string &line, bool closed, bool force);
    // Whether stream `number`'s line is the one open on the terminal.
    bool showing(int number) const { return last_shown_ == number; }
    // Whether show() without `force` draws anything: on a terminal, unless quiet.
    bool redraws() const { return !quiet_ && tty_; }

    static constexpr size_t kQueueBytes = 256 * 1024;

    // Waits until what is queued has been written, for at most two seconds (also run at exit()).
    void flush();

  private:
    struct Queue;
    void put(std::string text, bool redraw);

    bool quiet_;
    bool tty_;
    int last_shown_ = 0;
    bool line_open_ = false;
    std::shared_ptr<Queue> queue_;
};

// Flushes the console of the process, if there is one: before a line written to standard error
// directly, which would otherwise come before lines still queued.
void flush_console();

} // namespace raop_receiver
