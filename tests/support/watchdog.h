// SPDX-License-Identifier: MIT
// watchdog: a time limit on a step that may deadlock. A Watchdog that is still alive when its
// time is up prints what did not finish and aborts the process, so that a deadlock fails the test
// at once instead of holding ctest until its own timeout. No test framework is used here.
#ifndef RAOP_TESTS_WATCHDOG_H
#define RAOP_TESTS_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace support
{

class Watchdog
{
  public:
    // Aborts the process unless destroyed within `limit`; `what` names the step in the message.
    Watchdog(std::string what, std::chrono::milliseconds limit);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

// Runs `step` on this thread under a Watchdog of `limit`, and returns what it returns.
template <typename Step> auto bounded(const std::string &what, std::chrono::milliseconds limit, Step &&step)
{
    Watchdog watchdog(what, limit);
    return step();
}

} // namespace support

#endif
