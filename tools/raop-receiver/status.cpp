// SPDX-License-Identifier: MIT
#include "status.h"

#include "text.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace raop_receiver
{

// Builds the text of a stream's status line and hands it, like the program's own lines, to a
// writer thread. status_line() assembles the fields; say() and show() add line breaks and cursor
// codes, and put() queues the result under the queue's mutex. Queue::run() takes texts out in
// order and writes them with the mutex released, so a slow terminal holds up the writer and not
// the caller. Console and thread share the Queue through a shared_ptr, because the thread can
// outlive the console.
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
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_length(text, i);
        // U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f. Testing the length first
        // guarantees that text[i + 1] exists. The pair 0xc2 0x9b becomes a single '?', hence the
        // step of 2 below.
        const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (length == 0 || c < 0x20 || c == 0x7f || c1) {
            out += '?';
            i += c1 ? 2 : 1;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string format_duration(uint64_t frames, int rate)
{
    // An unknown rate gives 0:00:00 instead of a division by zero. At 44100, 163170000 frames are
    // 3700 seconds, shown as 1:01:40.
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
        // Cleaning comes before cutting, so the limit counts the bytes that are really shown and
        // cut_text() sees only well-formed characters.
        auto shown = [](const std::string &text) { return cut_text(terminal_text(text), status_text_limit); };
        line += "  \"" + shown(t.title) + "\"";
        if (t.has_artist) line += " - " + shown(t.artist);
        if (t.has_album) line += " - " + shown(t.album);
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
    if (f.sender_latency >= 0 && f.samplerate > 0) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "  latency %.2f s",
                      static_cast<double>(f.sender_latency) / f.samplerate);
        line += buf;
    }
    if (f.has_sync_error) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "  sync %+lld us", static_cast<long long>(f.sync_error_us));
        line += buf;
    }
    if (!f.sink_name.empty()) line += "  -> " + f.sink_name;
    return line;
}

// Shared by the console and its writer thread. The mutex guards the items, the counters and the
// flags; fd never changes, and only the console touches the thread handle.
struct Console::Queue {
    struct Item {
        std::string text;
        bool redraw; // redraws the status line on screen in place
    };

    explicit Queue(int out) : fd(out) {}

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !items.empty(); });
            // Tested on the items and not on stop, so texts still queued when stop is set are
            // written before the thread ends.
            if (items.empty()) break; // stopped and drained
            std::string text = std::move(items.front().text);
            items.pop_front();
            bytes -= text.size();
            // The text has already left the queue, so waiters need this flag to know that it is
            // still being written.
            writing = true;
            lock.unlock();
            write_all(text);
            lock.lock();
            writing = false;
            if (items.empty()) drained.notify_all();
        }
        drained.notify_all();
    }

    void write_all(const std::string &text) const
    {
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) { // a non-blocking terminal shared with another program
                // Waits up to 100 ms for room, then tries again whatever poll() reported.
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
                continue;
            }
            // Any other error gives up the rest of this text only; run() goes on with the next
            // item.
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    // Caller holds mutex. Queues the count of lines lost, if any (it may go past the byte limit).
    void report_lost()
    {
        if (lost == 0) return;
        std::string note = std::string(line_open_at_loss ? "\n" : "") +
                           "raop-receiver: " + std::to_string(lost) +
                           " lines not shown: standard error was not keeping up\n";
        bytes += note.size();
        items.push_back({std::move(note), false});
        lost = 0;
        wake.notify_one();
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable wake, drained;
    std::deque<Item> items;
    size_t bytes = 0;
    unsigned long long lost = 0;
    bool line_open_at_loss = false;
    bool writing = false;
    bool stop = false;
    std::thread thread;
};

namespace
{

// The console of the process, flushed by flush_console() and at exit().
std::mutex active_mutex;
Console *active = nullptr;

} // namespace

void flush_console()
{
    // Held during the whole flush, so the destructor, which needs this mutex first, can't destroy
    // the console meanwhile.
    std::lock_guard lock(active_mutex);
    if (active) active->flush();
}

Console::Console(bool quiet, bool tty, int fd) : quiet_(quiet), tty_(tty), queue_(std::make_shared<Queue>(fd))
{
    // The lambda's own shared_ptr keeps the Queue alive for a thread that the destructor detached.
    queue_->thread = std::thread([q = queue_] { q->run(); });
    // A function-local static, so the exit handler is registered once however many consoles are
    // made.
    static const bool at_exit = std::atexit(flush_console) == 0;
    (void)at_exit;
    std::lock_guard lock(active_mutex);
    active = this;
}

void Console::flush()
{
    std::unique_lock lock(queue_->mutex);
    // Queued before the wait, so the note about lost lines is part of what gets flushed.
    queue_->report_lost();
    queue_->drained.wait_for(lock, std::chrono::seconds(2),
                             [this] { return queue_->items.empty() && !queue_->writing; });
}

Console::~Console()
{
    {
        std::lock_guard active_lock(active_mutex);
        // A newer console may have taken the place, and it must stay registered. Unregistering
        // comes first so that flush_console() can't reach a console being torn down.
        if (active == this) active = nullptr;
    }
    std::unique_lock lock(queue_->mutex);
    queue_->report_lost();
    const bool drained = queue_->drained.wait_for(
        lock, std::chrono::seconds(2), [this] { return queue_->items.empty() && !queue_->writing; });
    queue_->stop = true;
    if (!drained) {
        // After a timeout, the writer finds nothing more to write if its stuck write ever returns,
        // and ends.
        queue_->items.clear();
        queue_->bytes = 0;
    }
    queue_->wake.notify_one();
    lock.unlock();
    if (drained) {
        queue_->thread.join();
    } else {
        queue_->thread.detach(); // stuck on a terminal that does not read; the process is ending
    }
}

void Console::put(std::string text, bool redraw)
{
    Queue &q = *queue_;
    std::lock_guard lock(q.mutex);
    // Only the last item may be replaced: a line of the program or another stream's line queued
    // after a redraw becomes the last item itself, so the order on screen holds.
    if (redraw && !q.items.empty() && q.items.back().redraw) { // the newer redraw replaces it
        q.bytes -= q.items.back().text.size();
        q.items.pop_back();
    }
    if (q.bytes + text.size() > kQueueBytes) {
        if (q.lost == 0) q.line_open_at_loss = line_open_;
        q.lost++;
        return;
    }
    // Reached only when the new text fits, which puts the note just where the lines are missing.
    q.report_lost();
    q.bytes += text.size();
    q.items.push_back({std::move(text), redraw});
    q.wake.notify_one();
}

void Console::say(const std::string &line)
{
    std::string text = (line_open_ ? "\n" : "") + line + "\n";
    line_open_ = false;
    // Forgetting the stream makes its next show() start a new line instead of erasing this one.
    last_shown_ = 0;
    put(std::move(text), false);
}

void Console::show(int number, const std::string &line, bool closed, bool force)
{
    if (quiet_) return;
    if (!tty_ && !force) return;
    if (!tty_) {
        put(line + "\n", false);
        return;
    }
    const bool in_place = line_open_ && last_shown_ == number;
    // The codes move the cursor to the first column and erase to the end of the line, so a shorter
    // text leaves no remains of a longer one.
    std::string text = in_place ? "\r\033[K" + line : (line_open_ ? "\n" : "") + line;
    line_open_ = true;
    last_shown_ = number;
    if (closed) {
        text += '\n';
        line_open_ = false;
        last_shown_ = 0;
    }
    // Texts that open or end a line are not marked as redraws: a later redraw would otherwise
    // remove them from the queue together with their line breaks.
    put(std::move(text), in_place && !closed);
}

} // namespace raop_receiver
