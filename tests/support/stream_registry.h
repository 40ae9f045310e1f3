// SPDX-License-Identifier: MIT
// stream_registry: a host's own record of the streams it may call raop_stream_* for, by the rule of
// raop.h: a stream is valid from its stream_open until its audio_close returns. A host thread calls
// for a stream only while it holds the stream's registration (with, with_any, with_each, pull);
// audio_close removes the stream, so that no new call starts, and waits until no thread holds it.
// raop_stream_pull of one stream is called by one thread at a time. No lock of the registry is held
// while a raop_stream_* call runs. No test framework is used here.
#ifndef RAOP_TESTS_STREAM_REGISTRY_H
#define RAOP_TESTS_STREAM_REGISTRY_H

#include "raop.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace support
{

class StreamRegistry
{
  public:
    using Call = std::function<void(raop_stream_t *)>;

    // stream_open: the stream is valid from now on.
    void add(raop_stream_t *stream);
    // audio_close: no new call for the stream starts; waits until the calls under way have
    // returned. False when some had not after `limit` (the stream is removed all the same).
    bool remove(raop_stream_t *stream, std::chrono::milliseconds limit);

    // Runs `call` for `stream` while holding its registration; false (nothing run) when the
    // stream is not registered.
    bool with(raop_stream_t *stream, const Call &call);
    // The same for registered stream number `pick` (modulo their count); false when there is none.
    bool with_any(size_t pick, const Call &call);
    // The same for every registered stream in turn; how many there were.
    size_t with_each(const Call &call);
    // raop_stream_pull of `stream` under its registration, one caller at a time per stream; nullopt
    // when the stream is not registered.
    std::optional<int> pull(raop_stream_t *stream, int64_t time_ns, int16_t *pcm, int frames);

    size_t size() const;

  private:
    struct Entry {
        int users = 0;
        std::mutex pull; // one raop_stream_pull at a time
    };
    // The stream's entry with one more user, or null when it is not registered.
    std::shared_ptr<Entry> hold(raop_stream_t *stream);
    void release(const std::shared_ptr<Entry> &entry);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<raop_stream_t *, std::shared_ptr<Entry>> streams_;
};

} // namespace support

#endif
