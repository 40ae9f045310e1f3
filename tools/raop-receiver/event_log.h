// SPDX-License-Identifier: MIT
// The receiver program's event log (--metadata-json): one JSON object per line for each stream
// event (open, metadata, cover art, volume, flush, close), appended to a file.
#pragma once

#include <cstdio>
#include <string>

namespace raop_receiver
{

// A JSON string literal for arbitrary bytes: quotes, backslashes and control bytes escaped.
std::string json_quote(const std::string &text);

// Not thread-safe; the host serialises the calls.
class EventLog
{
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    // Opens `path` for appending; false with `error` set if it cannot.
    bool open(const std::string &path, std::string &error);
    // Appends {"time":..., "stream":..., "remote":..., <fields>}: `fields` is a JSON object's
    // members, already quoted. Does nothing when no log is open.
    void write(int stream, const std::string &remote, const std::string &fields);

  private:
    FILE *file_ = nullptr;
};

} // namespace raop_receiver
