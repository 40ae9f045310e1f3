// SPDX-License-Identifier: MIT
// log_lines: the one log capture of the tests: the log lines of every receiver, connection server
// or RTP session of the process, as "<level> <message>", gathered by a log callback (which has no
// context pointer), with a cap so that floods of per-connection lines stay small. Header only.
#ifndef RAOP_TESTS_LOG_LINES_H
#define RAOP_TESTS_LOG_LINES_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace log_lines
{

// A clock for logger_set_clock on which each reading is a second after the one before, so that
// the logger's repeat limit lets every line through: for tests that wait for or count particular
// log lines.
inline uint64_t clock_without_repeat_limit()
{
    static std::atomic<uint64_t> now{0};
    return now += 1000;
}

class Log
{
  public:
    static constexpr size_t max_lines = 100000;

    static void callback(int level, const char *message)
    {
        std::lock_guard lock(mutex());
        if (lines().size() < max_lines) lines().push_back(std::to_string(level) + " " + message);
    }
    // The lines so far, which are then forgotten.
    static std::vector<std::string> take()
    {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }
    static void clear() { take(); }
    // True when one line is exactly `line`.
    static bool contains(const std::string &line)
    {
        std::lock_guard lock(mutex());
        for (const auto &l : lines())
            if (l == line) return true;
        return false;
    }
    // The lines that hold `text` somewhere.
    static int count(const std::string &text)
    {
        std::lock_guard lock(mutex());
        int n = 0;
        for (const auto &l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    // True when a line of `level` is exactly `message`.
    static bool logged(int level, const std::string &message)
    {
        return contains(std::to_string(level) + " " + message);
    }
    // True when a line of `level` starts with `prefix`.
    static bool logged_prefix(int level, const std::string &prefix)
    {
        const std::string start = std::to_string(level) + " " + prefix;
        std::lock_guard lock(mutex());
        for (const auto &l : lines())
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
    // The messages (without their level) that start with `prefix`, of any level.
    static std::vector<std::string> messages_starting(const std::string &prefix)
    {
        std::lock_guard lock(mutex());
        std::vector<std::string> found;
        for (const auto &l : lines()) {
            const std::string message = l.substr(l.find(' ') + 1);
            if (message.rfind(prefix, 0) == 0) found.push_back(message);
        }
        return found;
    }

  private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

} // namespace log_lines

#endif
