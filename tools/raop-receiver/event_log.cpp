// SPDX-License-Identifier: MIT
#include "event_log.h"

#include "text.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace raop_receiver
{

namespace
{

// Builds each event as one JSON line and appends it to a size-capped file. The time and the remote
// name are quoted here, while `fields` is inserted as it comes. A write decides from the byte
// count in `size_` whether to rotate first, and it has no effect until open has succeeded.
std::string utc_timestamp()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_length(text, i);
        const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || c1) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c1 ? static_cast<unsigned char>(text[i + 1]) : c);
            out += buf;
        } else if (length == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD
            i++;
            continue;
        } else {
            out.append(text, i, length);
        }
        i += length == 0 ? 1 : length;
    }
    out += '"';
    return out;
}

EventLog::~EventLog()
{
    if (file_) std::fclose(file_);
}

bool EventLog::open(const std::string &path, std::string &error)
{
    path_ = path;
    file_ = std::fopen(path.c_str(), "ae");
    if (!file_) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Counts what the file already held, so that the cap covers it too.
    std::fseek(file_, 0, SEEK_END);
    size_ = std::ftell(file_);
    return true;
}

bool EventLog::rotate()
{
    std::fclose(file_);
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    file_ = std::fopen(path_.c_str(), "ae");
    size_ = 0;
    // On failure `file_` is null, so later writes return early and the destructor closes nothing.
    return file_ != nullptr;
}

void EventLog::write(int stream, const std::string &remote, const std::string &fields)
{
    if (!file_) return;
    const std::string line = "{\"time\":" + json_quote(utc_timestamp()) +
                             ",\"stream\":" + std::to_string(stream) + ",\"remote\":" + json_quote(remote) +
                             "," + fields + "}\n";
    const auto length = static_cast<long>(line.size());
    // With a cap of 100 and 80 bytes held, a 20-byte line still fits and a 21-byte one rotates; an
    // empty file is not rotated.
    if (size_ > 0 && size_ + length > max_bytes_ && !rotate()) return;
    if (length > max_bytes_) return; // cannot happen with the texts cut; never more than the cap
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += length;
    std::fflush(file_);
}

} // namespace raop_receiver
