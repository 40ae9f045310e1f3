// SPDX-License-Identifier: MIT
// stalled_stderr: standard error replaced by a pipe that is full and that nobody reads, as a
// terminal or a log reader that stopped draining; the test then starts a reader and collects what
// was written. Header only.
#ifndef RAOP_TESTS_STALLED_STDERR_H
#define RAOP_TESTS_STALLED_STDERR_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stalled_stderr
{

// Standard error as a pipe that nobody reads yet, filled to the brim. Restores standard error.
class StalledStderr
{
  public:
    StalledStderr()
    {
        if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
        fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        const int flags = fcntl(fds_[1], F_GETFL);
        fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '\n'); // empty lines, which finish() skips
        while (write(fds_[1], filler.data(), filler.size()) > 0 || errno == EINTR) {
        }
        while (write(fds_[1], "\n", 1) > 0 || errno == EINTR) {
        }
        fcntl(fds_[1], F_SETFL, flags);
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    ~StalledStderr()
    {
        restore();
        if (reader_.joinable()) reader_.join();
        close(fds_[0]);
    }
    StalledStderr(const StalledStderr &) = delete;
    StalledStderr &operator=(const StalledStderr &) = delete;

    // Starts reading everything written, until every writer has let go of the pipe.
    void start_reading()
    {
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fds_[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) text_.append(buffer, static_cast<size_t>(n));
        });
    }
    // Standard error as it was; returns the lines read, without the filler's empty ones. Waits until every
    // writer has let go of the pipe (a thread still inside a write finishes it first).
    std::vector<std::string> finish()
    {
        restore();
        reader_.join();
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
            if (end > start) lines.push_back(text_.substr(start, end - start));
        return lines;
    }

  private:
    void restore()
    {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[1]);
        saved_ = -1;
    }

    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

} // namespace stalled_stderr

#endif
