// SPDX-License-Identifier: MIT
#include "child_receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace child_receiver
{

// Drives a forked copy of the program over a pair of pipes, with helpers for both ends. After the
// fork each process has its own `host`, so counts made by the copy's callbacks reach the parent
// only as answer text.
HostCounters host;

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        // A pipe may accept only part of the data, so the loop resumes after the bytes taken.
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to pipe failed");
        data += n;
        length -= size_t(n);
    }
}

bool read_line(int fd, char *line, size_t size)
{
    size_t used = 0;
    for (;;) {
        char c;
        // One byte at a time, since anything read past the newline would be lost to the next call.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') break;
        // An overlong line is cut but still consumed up to its newline: with size 4, "abcdef"
        // gives "abc". `size` must be at least 1 for the terminator.
        if (used + 1 < size) line[used++] = c;
    }
    line[used] = '\0';
    return true;
}

long status_kib_of_self(const char *field)
{
    char text[4096];
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char *line = std::strstr(text, field);
    return line ? std::strtol(line + std::strlen(field), nullptr, 10) : -1;
}

raop_callbacks_t counting_callbacks()
{
    raop_callbacks_t callbacks{};
    callbacks.audio_open = [](void *, int, int, int) -> void * {
        host.opened.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    };
    callbacks.audio_write = [](void *, void *, const void *data, int datalen) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        // Stays true for an empty buffer, which therefore counts as silent.
        bool zero = true;
        for (int i = 0; i < datalen && zero; i++)
            zero = bytes[i] == 0;
        host.frames.fetch_add(1, std::memory_order_relaxed);
        if (zero) host.silent.fetch_add(1, std::memory_order_relaxed);
    };
    callbacks.audio_close = [](void *, void *) { host.closed.fetch_add(1, std::memory_order_relaxed); };
    return callbacks;
}

void host_log(int level, const char *message)
{
    if (level <= 4) {
        host.warnings.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "receiver: %s\n", message);
    }
}

Process::Process(const char *name)
{
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // If the copy kept to_child[1], it would hold its own input open and never see end of
        // input.
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
        execl("/proc/self/exe", name, "--receiver", static_cast<char *>(nullptr));
        // _exit skips the exit handlers and stdio flushing inherited from the parent.
        _exit(127);
    }
    close(to_child[0]);
    // With this end left open here, a dead copy would leave read() blocked instead of failing.
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
}

Process::~Process()
{
    const char quit[] = "quit\n";
    if (write(to_, quit, sizeof quit - 1) < 0) kill(pid_, SIGTERM);
    // Closed before the wait, so a copy that missed "quit" still meets end of input.
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
}

void Process::send(const std::string &text)
{
    write_all(to_, text.data(), text.size());
}

void Process::ask(const char *command, char *line, size_t size)
{
    // `command` must bring its own newline, or the copy keeps waiting for the rest.
    write_all(to_, command, std::strlen(command));
    read(line, size);
}

void Process::read(char *line, size_t size)
{
    if (!read_line(from_, line, size)) throw std::runtime_error("the receiver did not answer");
}

} // namespace child_receiver
