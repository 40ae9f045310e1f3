// SPDX-License-Identifier: MIT
// The log sink. A line goes through three steps on the thread that logs it:
//  1. the repeat limit: each call site (format string and level) passes at most
//     LOGGER_REPEAT_LIMIT lines a second; the rest are counted and reported later in one line;
//  2. escaping: everything that is not printable UTF-8 becomes \xNN, so bytes from the network
//     never reach a terminal or a host's log as control characters or broken text;
//  3. delivery: to the host's callback, or to standard error. One thread at a time delivers, and
//     no lock is held while it does: a line logged meanwhile joins a bounded queue that the
//     delivering thread empties after its own line, and its thread waits for it at most
//     `handoff_wait` (not at all while a call already outlasted that), so a callback that blocks
//     holds only the thread it runs on. Standard error that is a regular file is written at once;
//     anything else (a terminal, a pipe, a socket, which a reader may stop draining) goes through
//     a bounded queue that a writer thread drains, so a stalled reader costs lines, counted and
//     reported, never a thread of the library.
#include "logger.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace
{

constexpr int message_buffer_size = 4096;
constexpr int repeat_slots = 16;            // call sites followed at once
constexpr uint64_t repeat_window_ms = 1000; // the repeat limit's window
constexpr size_t queue_lines = 256;         // lines waiting for a slow standard error
constexpr size_t queue_bytes = 64 * 1024;   // and their bytes
constexpr auto drain_on_destroy = std::chrono::seconds(1);
// How long a line logged during another thread's delivery waits to be delivered before its thread
// goes on (the line stays queued).
constexpr auto handoff_wait = std::chrono::milliseconds(100);

uint64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Writes all of `data` to `fd`, waiting while it is full. False when the descriptor fails.
bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) { // someone made the descriptor non-blocking
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool stderr_is_regular_file()
{
    struct stat st {
    };
    return fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// The queue in front of standard error and its writer thread. Shared with the thread, so that a
// writer stuck in write() on a stalled reader can be left behind when the logger goes away.
struct stderr_queue {
    std::mutex mutex;
    std::condition_variable wake;    // the writer: a line or the stop
    std::condition_variable drained; // destroy: the queue is empty and no write runs
    std::deque<std::string> lines;
    size_t bytes = 0;
    unsigned long long lost = 0;
    bool writing = false;
    bool stop = false;
    bool started = false;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !lines.empty(); });
            if (lines.empty()) break; // stopped and drained
            std::string line = std::move(lines.front());
            lines.pop_front();
            bytes -= line.size();
            writing = true;
            lock.unlock();
            write_all(STDERR_FILENO, line.data(), line.size());
            lock.lock();
            writing = false;
            if (lines.empty()) drained.notify_all();
        }
        drained.notify_all();
    }

    // Caller holds mutex.
    void push(std::string line)
    {
        bytes += line.size();
        lines.push_back(std::move(line));
    }
};

std::string lost_line(unsigned long long lost)
{
    char text[128];
    std::snprintf(text, sizeof text, "%llu log lines lost: standard error was not keeping up\n", lost);
    return text;
}

// The line that reports lines the callback's queue had no room for.
std::string callback_lost_line(unsigned long long lost)
{
    char text[128];
    std::snprintf(text, sizeof text, "%llu log lines lost: the log callback was not keeping up", lost);
    return text;
}

// Where lines go: the host's callback, the one with its context, or (neither) standard error.
struct log_sink {
    logger_callback_t callback = nullptr;
    logger_context_callback_t context_callback = nullptr;
    void *context = nullptr;
};

struct queued_line {
    int level;
    std::string text;
};

// The delivery of lines, one thread at a time and without a lock held while a line is delivered.
// All under `mutex`.
struct delivery {
    std::mutex mutex;
    std::condition_variable changed; // a line was delivered, a call ended, or the deliverer left
    log_sink sink;
    uint64_t generation = 0; // of `sink`: counts the setters' changes
    std::deque<queued_line> lines;
    size_t bytes = 0;
    unsigned long long lost = 0;
    uint64_t queued = 0;    // lines given to the queue or delivered directly, in order
    uint64_t delivered = 0; // of those, the lines delivered so far
    bool delivering = false;
    std::thread::id deliverer;
    bool in_call = false;         // the deliverer is delivering a line now
    uint64_t call_generation = 0; // the generation of the sink of that line
    uint64_t calls = 0;           // lines begun
    uint64_t stalled_call = 0;    // the call that made a waiter give up (0: none)

    // Caller holds mutex. False when the line is lost.
    bool push(int level, const char *text)
    {
        const size_t length = std::strlen(text);
        if (lines.size() >= queue_lines || bytes + length > queue_bytes) {
            lost++;
            return false;
        }
        if (lost > 0) {
            std::string report = callback_lost_line(lost);
            bytes += report.size();
            lines.push_back({LOGGER_WARNING, std::move(report)});
            queued++;
            lost = 0;
        }
        lines.push_back({level, std::string(text, length)});
        bytes += length;
        queued++;
        return true;
    }
};

// One call site of the repeat limit.
struct repeat_slot {
    const char *format = nullptr;
    int level = 0;
    uint64_t window_start = 0;
    unsigned count = 0;                // lines passed in this window
    unsigned long long suppressed = 0; // lines held back, not yet reported
};

struct repeat_report {
    int level;
    std::string text;
};

// Length of the UTF-8 sequence at `s` (`left` bytes available) if it is a well-formed character
// other than a C1 control (U+0080-U+009F), else 0.
size_t printable_utf8_length(const unsigned char *s, size_t left)
{
    const unsigned char c = s[0];
    size_t length;
    uint32_t code;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        code = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        code = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t i = 1; i < length; i++) {
        if ((s[i] & 0xc0u) != 0x80u) return 0;
        code = code << 6 | (s[i] & 0x3fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (overlong || surrogate || code > 0x10ffff || code < 0xa0) return 0;
    return length;
}

} // namespace

struct logger_s {
    pthread_mutex_t level_lock;
    int level = LOGGER_DEBUG;
    delivery out; // the host's callback or standard error

    std::mutex repeat_mutex;
    repeat_slot slots[repeat_slots];
    uint64_t (*clock)() = monotonic_ms;

    std::shared_ptr<stderr_queue> queue = std::make_shared<stderr_queue>();
    std::thread writer;
};

namespace
{

// The report of held-back lines of `slot`, which then counts none.
repeat_report take_report(repeat_slot &slot)
{
    char text[256];
    std::snprintf(text, sizeof text, "Suppressed %llu more lines like \"%.160s\"", slot.suppressed,
                  slot.format);
    slot.suppressed = 0;
    return {slot.level, text};
}

// Counts a line of `format` at `level` against its site's limit. True when it may pass. Reports of
// sites whose window has ended with lines held back are added to `reports`.
bool admit(logger_t *logger, const char *format, int level, std::vector<repeat_report> &reports)
{
    std::lock_guard lock(logger->repeat_mutex);
    const uint64_t now = logger->clock();
    repeat_slot *site = nullptr;
    repeat_slot *oldest = &logger->slots[0];
    for (repeat_slot &slot : logger->slots) {
        const bool ended = now - slot.window_start >= repeat_window_ms;
        if (ended && slot.suppressed > 0) reports.push_back(take_report(slot));
        if (slot.format == format && slot.level == level) site = &slot;
        if (slot.window_start < oldest->window_start) oldest = &slot;
    }
    if (!site) {
        site = oldest;
        if (site->suppressed > 0) reports.push_back(take_report(*site));
        *site = repeat_slot{format, level, now, 0, 0};
    } else if (now - site->window_start >= repeat_window_ms) {
        site->window_start = now;
        site->count = 0;
    }
    if (site->count < LOGGER_REPEAT_LIMIT) {
        site->count++;
        return true;
    }
    site->suppressed++;
    return false;
}

void write_stderr(logger_t *logger, const char *message)
{
    std::string line = message;
    line += '\n';
    stderr_queue &q = *logger->queue;
    std::lock_guard lock(q.mutex);
    if (q.lines.empty() && !q.writing && q.lost == 0 && stderr_is_regular_file()) {
        write_all(STDERR_FILENO, line.data(), line.size());
        return;
    }
    if (q.lines.size() >= queue_lines || q.bytes + line.size() > queue_bytes) {
        q.lost++;
        return;
    }
    if (q.lost > 0) {
        q.push(lost_line(q.lost));
        q.lost = 0;
    }
    q.push(std::move(line));
    if (!q.started) {
        q.started = true;
        logger->writer = std::thread([queue = logger->queue] { queue->run(); });
    }
    q.wake.notify_one();
}

// Delivers one line to `sink`; no lock is held.
void deliver_to(logger_t *logger, const log_sink &sink, int level, const char *message)
{
    if (sink.callback) {
        sink.callback(level, message);
    } else if (sink.context_callback) {
        sink.context_callback(sink.context, level, message);
    } else {
        char *local = logger_utf8_to_local(message);
        write_stderr(logger, local ? local : message);
        std::free(local);
    }
}

// The delivering thread: `first` (unless null), then every queued line, each to the sink set when
// it is taken, with the lock released for the call.
void deliver_all(logger_t *logger, std::unique_lock<std::mutex> &lock, int level, const char *first)
{
    delivery &d = logger->out;
    d.delivering = true;
    d.deliverer = std::this_thread::get_id();
    for (;;) {
        queued_line line;
        const char *text = first;
        if (first) {
            first = nullptr;
        } else if (!d.lines.empty()) {
            line = std::move(d.lines.front());
            d.lines.pop_front();
            d.bytes -= line.text.size();
            level = line.level;
            text = line.text.c_str();
        } else {
            break;
        }
        const log_sink sink = d.sink;
        d.in_call = true;
        d.call_generation = d.generation;
        d.calls++;
        lock.unlock();
        deliver_to(logger, sink, level, text);
        lock.lock();
        d.in_call = false;
        d.delivered++;
        d.changed.notify_all();
    }
    d.delivering = false;
    d.changed.notify_all();
}

void deliver(logger_t *logger, int level, const char *message)
{
    delivery &d = logger->out;
    std::unique_lock lock(d.mutex);
    if (!d.delivering && d.lost == 0) {
        d.queued++;
        deliver_all(logger, lock, level, message);
        return;
    }
    if (!d.push(level, message)) return;
    if (!d.delivering) { // after the report of the lines lost
        deliver_all(logger, lock, level, nullptr);
        return;
    }
    // A callback that logs: its line follows once the callback has returned.
    if (d.deliverer == std::this_thread::get_id()) return;
    // Another thread delivers: it takes this line after the ones before it. Waiting for that keeps
    // the order of this thread's lines and what it does next, but not behind a call that outlasts
    // the wait.
    const uint64_t mine = d.queued;
    if (d.stalled_call == d.calls) return;
    if (!d.changed.wait_for(lock, handoff_wait, [&] { return d.delivered >= mine || !d.delivering; }))
        d.stalled_call = d.calls;
}

// Escapes `text` and delivers it.
void deliver_escaped(logger_t *logger, int level, const char *text)
{
    char escaped[message_buffer_size];
    logger_escape(escaped, sizeof escaped - 1, text, std::strlen(text));
    deliver(logger, level, escaped);
}

} // namespace

logger_t *logger_init(void)
{
    auto *logger = new (std::nothrow) logger_s;
    RAOP_ASSERT("logger", logger);
    pthread_mutex_init(&logger->level_lock, nullptr);
    return logger;
}

void logger_destroy(logger_t *logger)
{
    // Lines held back and not yet reported are reported now.
    std::vector<repeat_report> reports;
    {
        std::lock_guard lock(logger->repeat_mutex);
        for (repeat_slot &slot : logger->slots)
            if (slot.suppressed > 0) reports.push_back(take_report(slot));
    }
    for (const repeat_report &r : reports)
        deliver_escaped(logger, r.level, r.text.c_str());
    {
        delivery &d = logger->out;
        std::unique_lock lock(d.mutex);
        if (d.lost > 0) {
            const std::string report = callback_lost_line(d.lost);
            d.lost = 0;
            d.queued++;
            deliver_all(logger, lock, LOGGER_WARNING, report.c_str());
        }
    }

    // The writer gets a moment to drain the queue; a writer stuck on a reader that does not read
    // is left behind with what it still holds, and ends when its write returns.
    stderr_queue &q = *logger->queue;
    bool drained;
    {
        std::unique_lock lock(q.mutex);
        if (q.lost > 0) {
            q.push(lost_line(q.lost));
            q.lost = 0;
            q.wake.notify_one();
        }
        drained = !q.started ||
                  q.drained.wait_for(lock, drain_on_destroy, [&q] { return q.lines.empty() && !q.writing; });
        q.stop = true;
        if (!drained) {
            q.lines.clear();
            q.bytes = 0;
        }
        q.wake.notify_one();
    }
    if (logger->writer.joinable()) {
        if (drained) {
            logger->writer.join();
        } else {
            logger->writer.detach();
        }
    }
    pthread_mutex_destroy(&logger->level_lock);
    delete logger;
}

void logger_set_level(logger_t *logger, int level)
{
    RAOP_ASSERT("logger", logger);
    pthread_mutex_lock(&logger->level_lock);
    logger->level = level;
    pthread_mutex_unlock(&logger->level_lock);
}

namespace
{

// Replaces the sink; then waits until a line being delivered to an older one has been, unless
// that call is this thread's own (a callback that sets the sink).
void set_sink(logger_t *logger, const log_sink &sink)
{
    delivery &d = logger->out;
    std::unique_lock lock(d.mutex);
    d.sink = sink;
    const uint64_t generation = ++d.generation;
    if (d.delivering && d.deliverer == std::this_thread::get_id()) return;
    d.changed.wait(lock, [&] { return !d.in_call || d.call_generation >= generation; });
}

} // namespace

void logger_set_callback(logger_t *logger, logger_callback_t callback)
{
    RAOP_ASSERT("logger", logger);
    set_sink(logger, log_sink{callback, nullptr, nullptr});
}

void logger_set_context_callback(logger_t *logger, logger_context_callback_t callback, void *context)
{
    RAOP_ASSERT("logger", logger);
    set_sink(logger, log_sink{nullptr, callback, callback ? context : nullptr});
}

void logger_set_clock(logger_t *logger, uint64_t (*now_ms)(void))
{
    RAOP_ASSERT("logger", logger && now_ms);
    std::lock_guard lock(logger->repeat_mutex);
    logger->clock = now_ms;
}

char *logger_utf8_to_local(const char *message)
{
    (void)message;
    return nullptr;
}

size_t logger_escape(char *out, size_t size, const char *text, size_t length)
{
    RAOP_ASSERT("logger", out && size > 0 && (text || length == 0));
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t o = 0;
    for (size_t i = 0; i < length;) {
        const unsigned char c = in[i];
        char piece[5];
        size_t piece_length;
        size_t taken = 1;
        if (c == '\\') {
            piece[0] = piece[1] = '\\';
            piece_length = 2;
        } else if (c >= 0x20 && c < 0x7f) {
            piece[0] = static_cast<char>(c);
            piece_length = 1;
        } else if (size_t n = c >= 0x80 ? printable_utf8_length(in + i, length - i) : 0; n > 0) {
            std::memcpy(piece, in + i, n);
            piece_length = taken = n;
        } else {
            static const char hex[] = "0123456789abcdef";
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = hex[c >> 4];
            piece[3] = hex[c & 15];
            piece_length = 4;
        }
        if (o + piece_length > size - 1) break; // only whole escapes and characters
        std::memcpy(out + o, piece, piece_length);
        o += piece_length;
        i += taken;
    }
    out[o] = '\0';
    return o;
}

void logger_log(logger_t *logger, int level, const char *format, ...)
{
    pthread_mutex_lock(&logger->level_lock);
    const bool dropped = logger->level < level;
    pthread_mutex_unlock(&logger->level_lock);
    if (dropped) return;

    std::vector<repeat_report> reports;
    const bool admitted = admit(logger, format, level, reports);
    for (const repeat_report &r : reports)
        deliver_escaped(logger, r.level, r.text.c_str());
    if (!admitted) return;

    char buffer[message_buffer_size];
    buffer[sizeof(buffer) - 1] = '\0';
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof(buffer) - 1, format, ap);
    va_end(ap);
    deliver_escaped(logger, level, buffer);
}
