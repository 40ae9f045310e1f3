// SPDX-License-Identifier: MIT
// recording_host: a host of the receiver (raop_callbacks_t) that records every callback, for the
// tests of the receiver and of its RTP session. audio_open hands out the stream's number (from 1)
// as its handle; a later callback with any other handle, or for a stream already closed, is
// counted in Record::wrong_handles and otherwise ignored. Every query takes the host's lock, and
// the waits wake on every callback. No test framework is used here.
#ifndef RAOP_TESTS_RECORDING_HOST_H
#define RAOP_TESTS_RECORDING_HOST_H

#include "raop.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace recording_host
{

using Bytes = std::vector<uint8_t>;

// One callback other than audio_write (those go to the stream's PCM), in the order they came.
struct Event {
    enum class Kind { open, close, flush, volume, metadata, coverart };
    Event(Kind k, int s, float v = 0, Bytes d = {}) : kind(k), stream(s), volume(v), data(std::move(d)) {}
    Kind kind;
    int stream; // from 1
    float volume;
    Bytes data; // metadata and cover art
};
using Kind = Event::Kind;
// "open", "close", "flush", "volume", "metadata" or "coverart".
const char *name(Kind kind);

// One stream, from audio_open on.
struct Stream {
    std::vector<int> format;  // bits, channels, rate as audio_open got them
    Bytes pcm;                // every audio_write in order
    std::vector<int> lengths; // each audio_write's length
    std::vector<float> volumes;
    std::vector<Bytes> metadata, coverart;
    int flushes = 0, closes = 0;

    int writes() const { return static_cast<int>(lengths.size()); }
    std::vector<int> frame_lengths() const { return lengths; }
    // Each audio_write's bytes.
    std::vector<Bytes> frames() const;
};

// Everything the host saw.
struct Record {
    std::vector<Event> events;
    std::vector<Stream> streams; // in the order they opened
    int wrong_handles = 0;

    // Stream `number` (from 1); an empty one when it never opened.
    Stream stream(size_t number) const;
    size_t opens() const { return streams.size(); }
    size_t closes() const;
    size_t flushes() const;
    // Every audio_write of every stream, in stream order.
    std::vector<Bytes> frames() const;
    size_t frame_count() const;
    std::vector<float> volumes() const;
    // The names of the events of stream `number` after its audio_open, in order.
    std::vector<std::string> event_names(size_t number) const;
};

class Host
{
  public:
    raop_callbacks_t callbacks();

    // A copy of everything so far.
    Record record() const;
    // Waits until `condition`, which runs under the host's lock, holds.
    bool wait(const std::function<bool(const Record &)> &condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Runs inside audio_close before it is recorded, on the library's thread, without the lock.
    void set_on_close(std::function<void()> hook);

    // Shortcuts over record() and wait().
    std::vector<Event> events() const { return record().events; }
    bool wait_events(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    Stream stream(size_t number) const;
    Bytes pcm(size_t number) const { return stream(number).pcm; }
    std::vector<int> frame_lengths(size_t number) const { return stream(number).frame_lengths(); }
    // The format of the last stream opened; empty when none opened.
    std::vector<int> format() const;
    size_t opened() const;
    size_t closed() const;
    size_t frame_count() const;
    bool wait_pcm(size_t number, size_t bytes,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_closed(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until `count` audio_write calls came, over all streams.
    bool wait_frames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    // The open stream of `handle`, or null (counted as a wrong handle). Under the lock.
    Stream *stream_of(void *handle);
    template <typename F> static void update(void *opaque, void *handle, F change);
    void event(Event e);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Record record_;
    std::function<void()> on_close_;
};

} // namespace recording_host

#endif
