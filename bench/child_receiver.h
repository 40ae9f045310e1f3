// SPDX-License-Identifier: MIT
// child_receiver: the plumbing of the benchmarks that measure a receiver in a process of its own
// (raop_streams, raop_ap2_streams): the program starts itself again with --receiver and speaks to
// that copy through two pipes, a line a command and a line an answer; the copy's host counts what
// its callbacks see. Failures throw std::runtime_error.
#ifndef RAOP_BENCH_CHILD_RECEIVER_H
#define RAOP_BENCH_CHILD_RECEIVER_H

#include "raop.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace child_receiver
{

int64_t now_ns(); // CLOCK_MONOTONIC
void write_all(int fd, const char *data, size_t length);
// One line from `fd` without its newline into `line` (at most size - 1 bytes); false at end of
// input. Allocates nothing.
bool read_line(int fd, char *line, size_t size);
// A field of /proc/self/status in KiB ("VmRSS:", "RssAnon:"), read without allocating.
long status_kib_of_self(const char *field);

// What the receiver copy's host saw, over all streams. Relaxed atomics: the streams' threads count,
// the command loop reads.
struct HostCounters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> silent{0}; // frames of zeros only: the buffer's stand-ins for lost packets
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> closed{0};
    std::atomic<uint64_t> warnings{0}; // log lines at level 4 or below
};
extern HostCounters host;
// Callbacks that count into `host` and drop the audio; a log callback that counts and prints the
// lines at level 4 or below.
raop_callbacks_t counting_callbacks();
void host_log(int level, const char *message);

// The copy of this program started with --receiver (its argv[0] `name`). Ends it when destroyed:
// "quit", then a wait.
class Process
{
  public:
    explicit Process(const char *name);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void send(const std::string &text);
    // Sends one command line and reads the one-line answer into `line`.
    void ask(const char *command, char *line, size_t size);
    // The next line the copy writes.
    void read(char *line, size_t size);

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

} // namespace child_receiver

#endif
