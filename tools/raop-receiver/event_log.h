// SPDX-License-Identifier: MIT
// The receiver program's event log (--metadata-json): one JSON object per line for each stream
// event (open, metadata, cover art, volume, flush, close), appended to a file.
#pragma once

#include <cstdio>
#include <string>

namespace raop_receiver
{

// A JSON string literal for arbitrary bytes, always well-formed UTF-8: quotes, backslashes, control
// characters (C0, DEL and C1) escaped as \uXXXX; each byte that is not part of well-formed UTF-8
// becomes U+FFFD.
std::string json_quote(const std::string &text);

// How much of a track text (title, artist, album) an event keeps.
constexpr size_t event_text_limit = 1024;

// The log stays within two files of `max_bytes` each: when a line would take the file past it, the
// file becomes <path>.1 (replacing the one before) and a new file begins. Not thread-safe; the host
// serialises the calls.
class EventLog
{
  public:
    static constexpr long default_max_bytes = 8L * 1024 * 1024;

    explicit EventLog(long max_bytes = default_max_bytes) : max_bytes_(max_bytes) {}
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    // Opens `path` for appending; false with `error` set if it cannot.
    bool open(const std::string &path, std::string &error);
    // Appends {"time":..., "stream":..., "remote":..., <fields>}: `fields` is a JSON object's
    // members, already quoted. Does nothing when no log is open.
    void write(int stream, const std::string &remote, const std::string &fields);

  private:
    bool rotate();

    long max_bytes_;
    std::string path_;
    FILE *file_ = nullptr;
    long size_ = 0;
};

} // namespace raop_receiver
