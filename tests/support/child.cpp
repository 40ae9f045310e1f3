// SPDX-License-Identifier: MIT
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// Runs a program through posix_spawn with its standard streams redirected, and follows it until it
// is reaped. The constructor builds the argument and environment arrays, spawns, and for piped
// output starts a thread that gathers bytes until end of file. ended() and wait() collect the exit
// status and set reaped_; after that no signal is sent, since the kernel may give the pid to
// another process. out_mutex_ guards the gathered bytes alone, so the pid and status need callers
// on a single thread.
extern char **environ;

namespace support
{

namespace
{

// The environment of this process with the changes of `changes` applied.
std::vector<std::string> environment(const std::vector<std::string> &changes)
{
    // Without a '=', find gives npos and substr keeps the whole entry, so a bare "NAME" in the
    // changes still matches "NAME=value".
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const std::string &c) { return name_of(c) == name_of(entry); });
        if (!changed) out.push_back(entry);
    }
    // With HOME=/a inherited, the change "HOME=/b" ends up as the only HOME, while "HOME" alone
    // was dropped above and adds nothing here.
    for (const auto &c : changes)
        if (c.find('=') != std::string::npos) out.push_back(c);
    return out;
}

} // namespace

Child::Child(const Setup &setup)
{
    // Modifiable copies, because posix_spawn takes char * arrays. Both vectors are complete before
    // pointers into their strings are taken, and they outlive the spawn.
    std::vector<std::string> args = setup.argv, env = environment(setup.env);
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.stdout_path.empty()) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // One open file for both when they name the same path, so that neither overwrites the other.
    if (!setup.stdout_path.empty() && setup.stderr_path == setup.stdout_path)
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or the reader would never see end of file and joining it
    // would hang.
    if (out_pipe[1] != -1) close(out_pipe[1]);
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    if (rc != 0) {
        if (out_pipe[0] != -1) close(out_pipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + setup.argv.at(0) + ": " + std::strerror(rc));
    }
    if (out_pipe[0] != -1) {
        reader_ = std::thread([this, fd = out_pipe[0]] {
            uint8_t buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                std::lock_guard<std::mutex> lock(out_mutex_);
                if (n > 0) out_.insert(out_.end(), buf, buf + n);
            }
            close(fd);
        });
    }
}

Child::~Child()
{
    if (!reaped_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
}

void Child::signal(int sig)
{
    if (!reaped_) kill(pid_, sig);
}

bool Child::ended()
{
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

int Child::wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checks once more, so a child that ended during the last sleep is not reported as killed.
    if (!ended()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        killed_at_limit_ = true;
        return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::vector<uint8_t> Child::out()
{
    // Joined before the lock is taken: the reader needs out_mutex_ to store each chunk, so joining
    // under it could deadlock.
    if (ended() && reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(out_mutex_);
    return out_;
}

} // namespace support
