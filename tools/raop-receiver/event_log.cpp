// SPDX-License-Identifier: MIT
#include "event_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace raop_receiver
{

namespace
{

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
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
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
    file_ = std::fopen(path.c_str(), "ae");
    if (!file_) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void EventLog::write(int stream, const std::string &remote, const std::string &fields)
{
    if (!file_) return;
    std::fprintf(file_, "{\"time\":%s,\"stream\":%d,\"remote\":%s,%s}\n", json_quote(utc_timestamp()).c_str(),
                 stream, json_quote(remote).c_str(), fields.c_str());
    std::fflush(file_);
}

} // namespace raop_receiver
