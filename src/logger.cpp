// SPDX-License-Identifier: MIT
// The log sink. A line goes through three steps on the thread that logs it:
//  1. the repeat limit: each call site (format string and level) passes at most
//     LOGGER_REPEAT_LIMIT lines a second; the rest are counted and reported later in one line.
//     The sites live in a hash table (`repeat_limit`) that forgets a site only when it is in the
//     state of one never seen: its second over and its held-back lines reported;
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

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include <system_error>
#include <thread>
#include <time.h>
#include <utility>

namespace
{

constexpr int message_buffer_size = 4096;
constexpr size_t repeat_initial_slots = 64; // of the table of call sites, a power of two
constexpr uint64_t repeat_window_ms = 1000; // the repeat limit's window
constexpr size_t repeat_report_batch = 16;  // reports taken at once, then delivered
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

    // Caller holds mutex. False when there is no memory for the line.
    bool push(const char *text, size_t length) noexcept
    {
        try {
            lines.emplace_back(text, length);
        } catch (const std::bad_alloc &) {
            return false;
        }
        bytes += length;
        return true;
    }
};

// The text of a count of lost lines, in a buffer of the caller's so that it needs no memory.
struct lost_text {
    char text[96];
};

// The line, with its newline, that reports lines the standard-error queue had no room for.
lost_text lost_line(unsigned long long lost)
{
    lost_text t;
    std::snprintf(t.text, sizeof t.text, "%llu log lines lost: standard error was not keeping up\n", lost);
    return t;
}

// The line that reports lines the callback's queue had no room for.
lost_text callback_lost_line(unsigned long long lost)
{
    lost_text t;
    std::snprintf(t.text, sizeof t.text, "%llu log lines lost: the log callback was not keeping up", lost);
    return t;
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

    // Caller holds mutex. False when the line is lost (no room, or no memory for it).
    bool push(int level, const char *text) noexcept
    {
        const size_t length = std::strlen(text);
        if (lines.size() >= queue_lines || bytes + length > queue_bytes) {
            lost++;
            return false;
        }
        try {
            if (lost > 0) {
                const lost_text report = callback_lost_line(lost);
                lines.push_back({LOGGER_WARNING, report.text});
                bytes += lines.back().text.size();
                queued++;
                lost = 0;
            }
            lines.push_back({level, std::string(text, length)});
        } catch (const std::bad_alloc &) {
            lost++;
            return false;
        }
        bytes += length;
        queued++;
        return true;
    }
};

// One call site of the repeat limit.
struct repeat_site {
    const char *format = nullptr; // null: a free slot
    int level = 0;
    uint64_t window_start = 0;
    unsigned count = 0;                // lines passed in this window
    unsigned long long suppressed = 0; // lines held back, not yet reported
};

// Lines held back at one site, to be reported.
struct repeat_report {
    int level;
    const char *format;
    unsigned long long suppressed;
};

// The call sites of the repeat limit: an open-addressed hash table (linear probing, a power-of-two
// size, at most 3/4 full while memory allows) keyed by format and level. A site is removed only
// when it is in the state of a site never seen, its window over and its held-back lines reported,
// so that any number of sites keep their own counts; when removing leaves the table more than half
// full, it doubles. Without memory to grow it takes new sites while it has a free slot besides the
// one that ends every probe, and holds back, uncounted, the lines of sites it has no room for. All
// under the logger's `repeat_mutex`.
class repeat_limit
{
  public:
    // False when out of memory.
    bool init() noexcept { return resize(repeat_initial_slots); }

    // Takes up to `room` reports of sites whose window ended by `now` (every site with lines held
    // back when `all`) into `out`; returns how many. Fewer than `room`: none is left due.
    size_t take_reports(uint64_t now, bool all, repeat_report *out, size_t room) noexcept
    {
        if (pending_ == 0 || (!all && now - earliest_ < repeat_window_ms)) return 0;
        size_t taken = 0;
        bool left = false;
        uint64_t earliest = 0;
        for (size_t i = 0; i < size_; i++) {
            repeat_site &site = slots_[i];
            if (!site.format || site.suppressed == 0) continue;
            if ((all || now - site.window_start >= repeat_window_ms) && taken < room) {
                out[taken++] = {site.level, site.format, site.suppressed};
                site.suppressed = 0;
                pending_--;
            } else if (!left || site.window_start < earliest) {
                earliest = site.window_start;
                left = true;
            }
        }
        if (left) earliest_ = earliest;
        return taken;
    }

    // Counts a line of `format` at `level` at `now` against its site's limit: true when it may pass.
    // Lines of sites with an ended window must have been reported (take_reports) at this `now`.
    bool admit(const char *format, int level, uint64_t now) noexcept
    {
        repeat_site *site = find(format, level);
        if (!site) {
            site = insert(format, level, now);
            if (!site) return false;
        } else if (now - site->window_start >= repeat_window_ms) {
            site->window_start = now;
            site->count = 0;
        }
        if (site->count < LOGGER_REPEAT_LIMIT) {
            site->count++;
            return true;
        }
        if (site->suppressed++ == 0) { // the site now waits for its report
            if (pending_ == 0 || site->window_start < earliest_) earliest_ = site->window_start;
            pending_++;
        }
        return false;
    }

  private:
    size_t home(const char *format, int level) const noexcept
    {
        uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(format)) * 0x9e3779b97f4a7c15u) ^
                     (static_cast<uint64_t>(static_cast<unsigned>(level)) * 0xc2b2ae3d27d4eb4fu);
        h ^= h >> 29;
        return static_cast<size_t>(h) & (size_ - 1);
    }

    repeat_site *find(const char *format, int level) noexcept
    {
        for (size_t i = home(format, level);; i = (i + 1) & (size_ - 1)) {
            repeat_site &site = slots_[i];
            if (!site.format) return nullptr;
            if (site.format == format && site.level == level) return &site;
        }
    }

    // A new site at `now`, or null when there is no room for it.
    repeat_site *insert(const char *format, int level, uint64_t now) noexcept
    {
        if ((used_ + 1) * 4 > size_ * 3) {
            forget_ended(now);
            if ((used_ + 1) * 2 > size_) resize(size_ * 2); // so that the next sweep is a while off
        }
        if (used_ + 2 > size_) return nullptr; // one slot stays free to end every probe
        size_t i = home(format, level);
        while (slots_[i].format)
            i = (i + 1) & (size_ - 1);
        slots_[i] = repeat_site{format, level, now, 0, 0};
        used_++;
        return &slots_[i];
    }

    // Removes the sites that are as good as never seen. A removal moves later sites of its probe
    // run back (so no probe ends early), and the slot is looked at again.
    void forget_ended(uint64_t now) noexcept
    {
        for (size_t i = 0; i < size_;) {
            const repeat_site &site = slots_[i];
            if (site.format && site.suppressed == 0 && now - site.window_start >= repeat_window_ms) {
                remove(i);
            } else {
                i++;
            }
        }
    }

    void remove(size_t hole) noexcept
    {
        const size_t mask = size_ - 1;
        for (size_t j = (hole + 1) & mask; slots_[j].format; j = (j + 1) & mask) {
            const size_t h = home(slots_[j].format, slots_[j].level);
            if (((j - h) & mask) >= ((j - hole) & mask)) { // the hole lies on its probe from home
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = repeat_site{};
        used_--;
    }

    // False, with the table as it was, when out of memory.
    bool resize(size_t size) noexcept
    {
        std::unique_ptr<repeat_site[]> slots(new (std::nothrow) repeat_site[size]);
        if (!slots) return false;
        std::swap(slots_, slots);
        const size_t old_size = std::exchange(size_, size);
        for (size_t i = 0; i < old_size; i++) {
            if (!slots[i].format) continue;
            size_t j = home(slots[i].format, slots[i].level);
            while (slots_[j].format)
                j = (j + 1) & (size_ - 1);
            slots_[j] = slots[i];
        }
        return true;
    }

    std::unique_ptr<repeat_site[]> slots_;
    size_t size_ = 0;       // slots, a power of two
    size_t used_ = 0;       // sites
    size_t pending_ = 0;    // sites with lines held back
    uint64_t earliest_ = 0; // the earliest window start of those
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
    std::atomic<int> level{LOGGER_DEBUG};
    delivery out; // the host's callback or standard error

    std::mutex repeat_mutex;
    repeat_limit repeats;
    uint64_t (*clock)() = monotonic_ms;

    std::shared_ptr<stderr_queue> queue; // made by logger_init
    std::thread writer;
};

namespace
{

// Escapes `text` and delivers it.
void deliver_escaped(logger_t *logger, int level, const char *text);

void deliver_reports(logger_t *logger, const repeat_report *reports, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        char text[256];
        std::snprintf(text, sizeof text, "Suppressed %llu more lines like \"%.160s\"", reports[i].suppressed,
                      reports[i].format);
        deliver_escaped(logger, reports[i].level, text);
    }
}

// Counts a line of `format` at `level` against its site's limit: true when it may pass. First
// delivers the reports of sites whose window has ended with lines held back.
bool admit(logger_t *logger, const char *format, int level)
{
    for (;;) {
        repeat_report reports[repeat_report_batch];
        size_t count;
        bool admitted = false;
        {
            std::lock_guard lock(logger->repeat_mutex);
            const uint64_t now = logger->clock();
            count = logger->repeats.take_reports(now, false, reports, repeat_report_batch);
            if (count < repeat_report_batch) admitted = logger->repeats.admit(format, level, now);
        }
        deliver_reports(logger, reports, count);
        if (count < repeat_report_batch) return admitted;
    }
}

// Starts the writer thread, unless it runs. Caller holds the queue's mutex. False when it can't.
bool start_writer(logger_t *logger) noexcept
{
    stderr_queue &q = *logger->queue;
    if (q.started) return true;
    try {
        logger->writer = std::thread([queue = logger->queue] { queue->run(); });
    } catch (const std::system_error &) {
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    q.started = true;
    return true;
}

// Writes the line, or queues it for the writer thread, which is started for the first one. A line
// without room or memory is counted as lost; lines queued while the thread can't be started wait
// for a later line to start it.
void write_stderr(logger_t *logger, const char *message)
{
    char line[message_buffer_size + 1];
    const size_t length = std::strlen(message);
    const bool whole = length + 1 < sizeof line;
    if (whole) {
        std::memcpy(line, message, length);
        line[length] = '\n';
    }
    stderr_queue &q = *logger->queue;
    std::lock_guard lock(q.mutex);
    if (q.lines.empty() && !q.writing && q.lost == 0 && stderr_is_regular_file()) {
        if (whole) {
            write_all(STDERR_FILENO, line, length + 1);
        } else if (write_all(STDERR_FILENO, message, length)) {
            write_all(STDERR_FILENO, "\n", 1);
        }
        return;
    }
    if (!whole || q.lines.size() >= queue_lines || q.bytes + length + 1 > queue_bytes) {
        q.lost++;
        return;
    }
    if (q.lost > 0) {
        const lost_text report = lost_line(q.lost);
        if (!q.push(report.text, std::strlen(report.text))) {
            q.lost++;
            return;
        }
        q.lost = 0;
    }
    if (!q.push(line, length + 1)) q.lost++;
    if (start_writer(logger)) q.wake.notify_one();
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

void deliver_escaped(logger_t *logger, int level, const char *text)
{
    char escaped[message_buffer_size];
    logger_escape(escaped, sizeof escaped - 1, text, std::strlen(text));
    deliver(logger, level, escaped);
}

} // namespace

logger_t *logger_init(void)
{
    try { // the standard containers inside allocate as they are made
        std::unique_ptr<logger_s> logger(new (std::nothrow) logger_s);
        if (!logger || !logger->repeats.init()) return nullptr;
        logger->queue = std::make_shared<stderr_queue>();
        return logger.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void logger_destroy(logger_t *logger)
{
    // Lines held back and not yet reported are reported now. No thread logs any more.
    for (;;) {
        repeat_report reports[repeat_report_batch];
        size_t count;
        {
            std::lock_guard lock(logger->repeat_mutex);
            count = logger->repeats.take_reports(0, true, reports, repeat_report_batch);
        }
        deliver_reports(logger, reports, count);
        if (count < repeat_report_batch) break;
    }
    {
        delivery &d = logger->out;
        std::unique_lock lock(d.mutex);
        if (d.lost > 0) {
            const lost_text report = callback_lost_line(d.lost);
            d.lost = 0;
            d.queued++;
            deliver_all(logger, lock, LOGGER_WARNING, report.text);
        }
    }

    // The writer gets a moment to drain the queue; a writer stuck on a reader that does not read
    // is left behind with what it still holds, and ends when its write returns. Lines queued for a
    // writer that could not be started get one more try at starting it.
    stderr_queue &q = *logger->queue;
    bool drained;
    {
        std::unique_lock lock(q.mutex);
        if (q.lost > 0) {
            const lost_text report = lost_line(q.lost);
            if (q.push(report.text, std::strlen(report.text))) q.lost = 0;
        }
        if (!q.lines.empty() && start_writer(logger)) q.wake.notify_one();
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
    delete logger;
}

void logger_set_level(logger_t *logger, int level)
{
    RAOP_ASSERT("logger", logger);
    logger->level.store(level, std::memory_order_relaxed);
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
    if (logger->level.load(std::memory_order_relaxed) < level) return;
    if (!admit(logger, format, level)) return;

    char buffer[message_buffer_size];
    buffer[sizeof(buffer) - 1] = '\0';
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof(buffer) - 1, format, ap);
    va_end(ap);
    deliver_escaped(logger, level, buffer);
}
