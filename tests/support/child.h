// SPDX-License-Identifier: MIT
// child: a program run as a child process for tests: standard output to a file or to a pipe that
// a thread drains, standard error to a file (the same file as standard output when both paths are
// equal), standard input from /dev/null. The destructor kills and reaps a child still running.
#ifndef RAOP_TESTS_CHILD_H
#define RAOP_TESTS_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support
{

class Child
{
  public:
    struct Setup {
        std::vector<std::string> argv; // argv[0] is the program's path
        std::vector<std::string> env;  // "NAME=value" sets NAME, "NAME" alone removes it
        std::string stdout_path;       // empty: a pipe, whose bytes out() returns
        std::string stderr_path;
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit Child(const Setup &setup);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void signal(int sig);
    // True once the child has ended (it is reaped then).
    bool ended();
    // The exit status of the child, waiting up to `limit`; -1 when it was ended by a signal, or
    // when it was still running at the limit (it is killed then).
    int wait(std::chrono::milliseconds limit);
    // True when wait() had to kill the child at its limit.
    bool killed_at_limit() const { return killed_at_limit_; }
    // Everything the child wrote to its standard output pipe (complete once it has ended).
    std::vector<uint8_t> out();

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    bool killed_at_limit_ = false;
    std::thread reader_;
    std::mutex out_mutex_;
    std::vector<uint8_t> out_;
};

} // namespace support

#endif
