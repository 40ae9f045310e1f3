// SPDX-License-Identifier: MIT
#include "support/stream_registry.h"

#include <iterator>
#include <vector>

namespace support
{

void StreamRegistry::add(raop_stream_t *stream)
{
    std::lock_guard lock(mutex_);
    streams_[stream] = std::make_shared<Entry>();
}

bool StreamRegistry::remove(raop_stream_t *stream, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    auto found = streams_.find(stream);
    if (found == streams_.end()) return true;
    const std::shared_ptr<Entry> entry = found->second;
    streams_.erase(found);
    return released_.wait_for(lock, limit, [&] { return entry->users == 0; });
}

std::shared_ptr<StreamRegistry::Entry> StreamRegistry::hold(raop_stream_t *stream)
{
    std::lock_guard lock(mutex_);
    auto found = streams_.find(stream);
    if (found == streams_.end()) return nullptr;
    found->second->users++;
    return found->second;
}

void StreamRegistry::release(const std::shared_ptr<Entry> &entry)
{
    {
        std::lock_guard lock(mutex_);
        entry->users--;
    }
    released_.notify_all();
}

bool StreamRegistry::with(raop_stream_t *stream, const Call &call)
{
    const std::shared_ptr<Entry> entry = hold(stream);
    if (!entry) return false;
    call(stream);
    release(entry);
    return true;
}

bool StreamRegistry::with_any(size_t pick, const Call &call)
{
    raop_stream_t *stream = nullptr;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        if (streams_.empty()) return false;
        auto chosen = std::next(streams_.begin(), static_cast<std::ptrdiff_t>(pick % streams_.size()));
        stream = chosen->first;
        entry = chosen->second;
        entry->users++;
    }
    call(stream);
    release(entry);
    return true;
}

size_t StreamRegistry::with_each(const Call &call)
{
    std::vector<raop_stream_t *> streams;
    {
        std::lock_guard lock(mutex_);
        for (const auto &s : streams_)
            streams.push_back(s.first);
    }
    size_t called = 0;
    for (raop_stream_t *stream : streams)
        called += with(stream, call);
    return called;
}

std::optional<int> StreamRegistry::pull(raop_stream_t *stream, int64_t time_ns, int16_t *pcm, int frames)
{
    const std::shared_ptr<Entry> entry = hold(stream);
    if (!entry) return std::nullopt;
    int result;
    {
        std::lock_guard one_at_a_time(entry->pull);
        result = raop_stream_pull(stream, time_ns, pcm, frames);
    }
    release(entry);
    return result;
}

size_t StreamRegistry::size() const
{
    std::lock_guard lock(mutex_);
    return streams_.size();
}

} // namespace support
