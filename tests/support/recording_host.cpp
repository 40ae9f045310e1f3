// SPDX-License-Identifier: MIT
#include "support/recording_host.h"

#include <cstdint>

namespace recording_host
{

// Turns the receiver's C callbacks into a Record that tests can query or wait on. callbacks()
// fills the table with lambdas that get the Host back from the opaque pointer; audio_open appends
// a Stream and returns its number as the handle, and the later callbacks go through update(),
// which locks, resolves the handle and wakes the waiters. Host's queries take the same mutex and
// return copies. The Record and Stream methods take no lock, so they must run on a copy or under
// the host's lock.
const char *name(Kind kind)
{
    switch (kind) {
    case Kind::open:
        return "open";
    case Kind::close:
        return "close";
    case Kind::flush:
        return "flush";
    case Kind::volume:
        return "volume";
    case Kind::metadata:
        return "metadata";
    case Kind::coverart:
        return "coverart";
    }
    return "?";
}

std::vector<Bytes> Stream::frames() const
{
    // The writes lie end to end in pcm, so a running offset cuts them apart again: lengths 4 and 2
    // give bytes 0 to 3, then 4 to 5.
    std::vector<Bytes> out;
    size_t at = 0;
    for (int length : lengths) {
        out.emplace_back(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                         pcm.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(length)));
        at += static_cast<size_t>(length);
    }
    return out;
}

Stream Record::stream(size_t number) const
{
    // Zero has to be ruled out first, because number - 1 would wrap around to a huge index.
    return number >= 1 && number <= streams.size() ? streams[number - 1] : Stream();
}

size_t Record::closes() const
{
    // stream_of() refuses a stream that is already closed, so each stream adds at most 1 and the
    // sum is the number of closed streams.
    size_t count = 0;
    for (const auto &s : streams)
        count += static_cast<size_t>(s.closes);
    return count;
}

size_t Record::flushes() const
{
    size_t count = 0;
    for (const auto &s : streams)
        count += static_cast<size_t>(s.flushes);
    return count;
}

std::vector<Bytes> Record::frames() const
{
    std::vector<Bytes> all;
    for (const auto &s : streams) {
        // frames() returns a new vector on each call, so one result is kept to make begin and end
        // belong to the same vector.
        const std::vector<Bytes> frames = s.frames();
        all.insert(all.end(), frames.begin(), frames.end());
    }
    return all;
}

size_t Record::frame_count() const
{
    size_t count = 0;
    for (const auto &s : streams)
        count += s.lengths.size();
    return count;
}

std::vector<float> Record::volumes() const
{
    std::vector<float> all;
    for (const auto &s : streams)
        all.insert(all.end(), s.volumes.begin(), s.volumes.end());
    return all;
}

std::vector<std::string> Record::event_names(size_t number) const
{
    std::vector<std::string> names;
    // Callbacks with a wrong handle never become events, so they do not show up in this list.
    for (const auto &e : events)
        if (static_cast<size_t>(e.stream) == number && e.kind != Kind::open) names.emplace_back(name(e.kind));
    return names;
}

Stream *Host::stream_of(void *handle)
{
    // The handle is a number in pointer form and is never dereferenced. With two streams open, 1
    // and 2 are accepted, while null (0) and 3 are counted as wrong. The pointer returned is good
    // only while the lock is held, since the next audio_open may move the streams in memory.
    const auto number = reinterpret_cast<uintptr_t>(handle);
    if (number < 1 || number > record_.streams.size() || record_.streams[number - 1].closes > 0) {
        record_.wrong_handles++;
        return nullptr;
    }
    return &record_.streams[number - 1];
}

void Host::event(Event e)
{
    // The caller must already hold the mutex: audio_open takes it itself, the other callbacks get
    // here from inside update().
    record_.events.push_back(std::move(e));
}

template <typename F> void Host::update(void *opaque, void *handle, F change)
{
    // The function is static and finds its Host through opaque, as a C callback has no object. The
    // change runs under the lock and only for an open stream. Waiters are woken for a wrong handle
    // too, so a wait on wrong_handles also works.
    auto *host = static_cast<Host *>(opaque);
    std::lock_guard<std::mutex> lock(host->mutex_);
    const int number = static_cast<int>(reinterpret_cast<uintptr_t>(handle));
    if (Stream *s = host->stream_of(handle)) change(*s, number);
    host->changed_.notify_all();
}

raop_callbacks_t Host::callbacks()
{
    raop_callbacks_t cbs{};
    // The table holds a plain pointer to this Host, so the Host has to outlive whatever uses the
    // table.
    cbs.opaque = this;
    cbs.audio_open = [](void *opaque, int bits, int channels, int rate) -> void * {
        auto *host = static_cast<Host *>(opaque);
        std::lock_guard<std::mutex> lock(host->mutex_);
        host->record_.streams.emplace_back();
        host->record_.streams.back().format = {bits, channels, rate};
        // Taken after the append, so the first stream gets 1 and a handle is never null.
        const size_t number = host->record_.streams.size();
        host->event({Kind::open, static_cast<int>(number)});
        host->changed_.notify_all();
        return reinterpret_cast<void *>(static_cast<uintptr_t>(number));
    };
    cbs.audio_write = [](void *opaque, void *handle, const void *data, int datalen) {
        auto *bytes = static_cast<const uint8_t *>(data);
        update(opaque, handle, [&](Stream &s, int) {
            // The bytes are copied during the call. The length is stored next to them even when it
            // is 0, so an empty write still counts as a frame.
            s.pcm.insert(s.pcm.end(), bytes, bytes + datalen);
            s.lengths.push_back(datalen);
        });
    };
    cbs.audio_close = [](void *opaque, void *handle) {
        auto *host = static_cast<Host *>(opaque);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(host->mutex_);
            // The hook is copied under the lock but run after its release. It may then call the
            // Host's own queries, which would deadlock on this non-recursive mutex otherwise. It
            // runs before the handle is looked at, so a wrong handle triggers it too.
            hook = host->on_close_;
        }
        if (hook) hook();
        update(opaque, handle, [&](Stream &s, int number) {
            host->event({Kind::close, number});
            // From here on stream_of() rejects this handle.
            s.closes++;
        });
    };
    cbs.audio_flush = [](void *opaque, void *handle) {
        update(opaque, handle, [&](Stream &s, int number) {
            static_cast<Host *>(opaque)->event({Kind::flush, number});
            s.flushes++;
        });
    };
    cbs.audio_volume = [](void *opaque, void *handle, float volume) {
        update(opaque, handle, [&](Stream &s, int number) {
            static_cast<Host *>(opaque)->event({Kind::volume, number, volume});
            s.volumes.push_back(volume);
        });
    };
    cbs.audio_metadata = [](void *opaque, void *handle, const void *data, int datalen) {
        auto *bytes = static_cast<const uint8_t *>(data);
        update(opaque, handle, [&](Stream &s, int number) {
            // Stored in the stream first, because the event below copies its data from the last
            // element.
            s.metadata.emplace_back(bytes, bytes + datalen);
            static_cast<Host *>(opaque)->event({Kind::metadata, number, 0, s.metadata.back()});
        });
    };
    cbs.audio_coverart = [](void *opaque, void *handle, const void *data, int datalen) {
        auto *bytes = static_cast<const uint8_t *>(data);
        update(opaque, handle, [&](Stream &s, int number) {
            s.coverart.emplace_back(bytes, bytes + datalen);
            static_cast<Host *>(opaque)->event({Kind::coverart, number, 0, s.coverart.back()});
        });
    };
    return cbs;
}

Record Host::record() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

bool Host::wait(const std::function<bool(const Record &)> &condition, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first sleep and once more at the timeout, so a state
    // already reached returns at once. It must use only the Record it is given, as a locking call
    // on the Host would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return condition(record_); });
}

void Host::set_on_close(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A close that has already copied the previous hook still runs that one.
    on_close_ = std::move(hook);
}

bool Host::wait_events(size_t count, std::chrono::milliseconds timeout) const
{
    return wait([&](const Record &r) { return r.events.size() >= count; }, timeout);
}

Stream Host::stream(size_t number) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.stream(number);
}

std::vector<int> Host::format() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.streams.empty() ? std::vector<int>() : record_.streams.back().format;
}

size_t Host::opened() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.opens();
}

size_t Host::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.closes();
}

size_t Host::frame_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.frame_count();
}

bool Host::wait_pcm(size_t number, size_t bytes, std::chrono::milliseconds timeout) const
{
    return wait(
        [&](const Record &r) {
            // A stream that has not opened yet counts as not there, so the wait may begin before
            // audio_open.
            return number >= 1 && number <= r.streams.size() && r.streams[number - 1].pcm.size() >= bytes;
        },
        timeout);
}

bool Host::wait_closed(size_t count, std::chrono::milliseconds timeout) const
{
    return wait([&](const Record &r) { return r.closes() >= count; }, timeout);
}

bool Host::wait_frames(size_t count, std::chrono::milliseconds timeout) const
{
    return wait([&](const Record &r) { return r.frame_count() >= count; }, timeout);
}

} // namespace recording_host
