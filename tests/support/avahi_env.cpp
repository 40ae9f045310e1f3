// SPDX-License-Identifier: MIT
#include "support/avahi_env.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace raop_test
{
namespace
{

// What a child failed at before exec, sent back over a close-on-exec pipe.
enum class Step : int { unshare = 1, mount_private, mount_run, mkdir_runtime, loopback, log, exec };

// Sent through the pipe as raw bytes, which works because parent and child are the same program
// image.
struct ChildError {
    Step step;
    int error;
};

// Gives the middle part of a failure message; callers put the program's name before it and the
// text of errno after it.
const char *step_text(Step step)
{
    switch (step) {
    case Step::unshare:
        return "creating a network and mount namespace";
    case Step::mount_private:
        return "making the mounts private";
    case Step::mount_run:
        return "mounting a private /run";
    case Step::mkdir_runtime:
        return "creating /run/avahi-daemon";
    case Step::loopback:
        return "bringing up the loopback interface";
    case Step::log:
        return "opening the log file";
    case Step::exec:
        return "starting the program";
    }
    return "?";
}

// Searches PATH first, then the usual system directories, since daemons often live in an sbin that
// a user's PATH lacks. Returns an empty string when nothing is found. The full path is needed
// because spawn uses execv, which does no search.
std::string find_program(const char *name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An unset PATH leaves an empty first entry, which would otherwise turn into a candidate
        // in the root directory.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Takes errno before any other call can change it. _exit skips the exit handlers and the stdio
// buffers copied from the test process, whose output would otherwise appear twice. The parent
// learns of the failure from the pipe, not from the exit status.
[[noreturn]] void child_fail(int fd, Step step)
{
    ChildError e{step, errno};
    ssize_t ignored = write(fd, &e, sizeof(e));
    (void)ignored;
    _exit(127);
}

// Only system calls between fork and exec: the test process may have threads.
void child_isolate(int fd)
{
    // Both namespaces must exist before the steps below, or those would change the mounts and the
    // network of the machine itself.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) child_fail(fd, Step::unshare);
    // A new mount namespace can still share mount events with the old one. Making everything
    // private first keeps the /run mount below from spreading back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail(fd, Step::mount_private);
    // The daemon keeps its pid file and socket under /run/avahi-daemon: a private /run keeps them
    // apart from any other daemon on the machine.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) child_fail(fd, Step::mount_run);
    // The fresh tmpfs is empty, so the daemon's directory has to be made again.
    if (mkdir("/run/avahi-daemon", 0755) != 0) child_fail(fd, Step::mkdir_runtime);
    // A new network namespace starts with its loopback interface down. The socket serves only as a
    // handle for the two ioctl calls.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    // Three bytes: the name and its terminating zero.
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) child_fail(fd, Step::loopback);
    // Adds the flag to those just read, so the interface's other flags stay as they were.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) child_fail(fd, Step::loopback);
    close(s);
}

// Starts argv[0] with standard output and error going to `log`; with `isolate`, in new network and
// mount namespaces. Returns the PID, or -1 with `error` filled.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, bool isolate, ChildError *error)
{
    // The argument array is built before the fork, because allocating memory in the child could
    // hang on a lock that another thread held. Its pointers refer to the strings in argv, which
    // outlive the call.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    // Close-on-exec is what reports success: a working exec closes the child's write end and the
    // parent reads end of file, while a failed step writes a ChildError first.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        *error = {Step::exec, errno};
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *error = {Step::exec, errno};
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipefd[0]);
        // Isolation comes first, so the log is opened in the child's own mount namespace; only
        // /run is replaced there, and a log under /tmp still lands in the shared directory.
        if (isolate) child_isolate(pipefd[1]);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            child_fail(pipefd[1], Step::log);
        execv(args[0], args.data());
        // Reached only when execv failed, as it does not return otherwise.
        child_fail(pipefd[1], Step::exec);
    }
    // The parent must drop its own write end, or the read below would never see end of file.
    close(pipefd[1]);
    ChildError e{};
    ssize_t n;
    do {
        n = read(pipefd[0], &e, sizeof(e));
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    // A whole record means the child failed before the program started. It is about to exit, so
    // the wait is short and leaves no zombie.
    if (n == static_cast<ssize_t>(sizeof(e))) {
        waitpid(pid, nullptr, 0);
        *error = e;
        return -1;
    }
    // The program has been started but need not be ready yet; callers poll for that.
    return pid;
}

// A true result also reaps the child, after which the system may reuse its PID. Callers must then
// forget the number rather than signal or wait for it again.
bool exited(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL after 3 s; always reaps the child.
void terminate(pid_t pid)
{
    // Covers the -1 that marks a daemon as not running. Passed to kill, -1 would signal every
    // process the user may signal, and 0 the whole process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 30; ++i) {
        if (exited(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // SIGKILL cannot be caught or ignored, so the wait that follows may block.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs a shell command (at most 5 s) and returns its standard output, or nullopt if it failed.
std::optional<std::string> capture(const std::string &command)
{
    // The command inherits this process's environment, so the tools reach the private bus through
    // DBUS_SYSTEM_BUS_ADDRESS. When the time runs out, timeout exits non-zero, which counts as a
    // failure below.
    std::string full = "timeout 5 " + command + " 2>/dev/null";
    FILE *pipe = popen(full.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    // Reads to end of file before pclose waits, as a command blocked on a full pipe would never
    // exit.
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), pipe)) > 0;)
        out.append(buf, n);
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// If the file cannot be opened the stream is already in a failed state and the write does nothing,
// so one test at the end covers both.
bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

// A file that does not exist gives an empty string, which suits a log that was never written.
std::string read_tail(const std::string &path, size_t max)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    return text.size() > max ? text.substr(text.size() - max) : text;
}

// avahi-browse -p escapes a character as \DDD (decimal) or as a backslash before it.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An ordinary character, or a lone backslash at the very end, is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
        } else if (i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            // For example, \032 becomes a blank. Values above 127 give single bytes, so a UTF-8
            // character comes back together from several escapes. The loop's own step covers the
            // fourth character.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
            i += 3;
        } else {
            out += s[++i];
        }
    }
    return out;
}

// The TXT field: entries in double quotes, separated by blanks.
std::vector<std::string> parse_txt(const std::string &field)
{
    std::vector<std::string> entries;
    size_t i = 0;
    while ((i = field.find('"', i)) != std::string::npos) {
        std::string raw;
        for (++i; i < field.size() && field[i] != '"'; ++i) {
            // Copies the backslash along with the character after it, so an escaped quote does not
            // end the entry. unescape removes the backslash afterwards.
            if (field[i] == '\\' && i + 1 < field.size()) raw += field[i++];
            raw += field[i];
        }
        entries.push_back(unescape(raw));
        // Steps over the closing quote, which find would otherwise take for the start of another
        // entry.
        ++i;
    }
    return entries;
}

} // namespace

// The PID keeps test processes that run at once apart. Two environments within one process would
// share the directory, and starting the second would delete the first one's files.
std::string AvahiEnv::directory()
{
    return "/tmp/raop-avahi-" + std::to_string(getpid());
}

std::string AvahiEnv::bus_address()
{
    return "unix:path=" + directory() + "/bus";
}

// Common end of all the start methods: anything but ready takes down whatever was already running.
// The logs must be read before stop(), which deletes them.
AvahiEnv::Outcome AvahiEnv::finish(Outcome outcome)
{
    if (outcome.status != Status::ready) {
        if (outcome.status == Status::failed) outcome.reason += "\n" + daemon_log();
        stop();
    }
    return outcome;
}

// The bus goes first, because avahi-daemon connects to it while starting.
AvahiEnv::Outcome AvahiEnv::start()
{
    Outcome outcome = start_bus_daemon();
    if (outcome.status == Status::ready) outcome = start_avahi_daemon();
    return finish(outcome);
}

// Leaves a bus with no avahi-daemon on it; start_daemon can add one later.
AvahiEnv::Outcome AvahiEnv::start_bus()
{
    return finish(start_bus_daemon());
}

AvahiEnv::Outcome AvahiEnv::start_daemon()
{
    if (bus_pid_ < 0) return {Status::failed, "start_daemon: the bus is not running"};
    // Calling this while the daemon runs changes nothing.
    if (avahi_pid_ >= 0) return {Status::ready, ""};
    // A failure here stops the bus as well, through finish.
    return finish(start_avahi_daemon());
}

// Bus, directory and configuration stay, so start_daemon can bring the daemon back.
void AvahiEnv::stop_daemon()
{
    terminate(avahi_pid_);
    avahi_pid_ = -1;
}

AvahiEnv::Outcome AvahiEnv::start_bus_daemon()
{
    const std::string bus_daemon = find_program("dbus-daemon");
    const std::string dbus_send = find_program("dbus-send");
    const std::string avahi_daemon = find_program("avahi-daemon");
    // All four programs are looked for before anything is created, so a machine without them
    // reports unavailable rather than failing halfway.
    if (bus_daemon.empty() || dbus_send.empty() || avahi_daemon.empty() ||
        find_program("avahi-browse").empty())
        return {Status::unavailable, "needs dbus-daemon, dbus-send, avahi-daemon and avahi-browse "
                                     "(packages dbus, avahi-daemon, avahi-utils)"};

    const std::string dir = directory();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored); // left by an earlier process with the same PID
    if (mkdir(dir.c_str(), 0700) != 0) return {Status::failed, "mkdir " + dir + ": " + std::strerror(errno)};
    // Set only once mkdir has succeeded, so stop() removes no directory that this object did not
    // make.
    dir_ = dir;

    const std::string socket_path = dir_ + "/bus";
    const std::string bus_conf = dir_ + "/bus.conf";
    const std::string avahi_conf = dir_ + "/avahi-daemon.conf";
    // The listen path must equal bus_address(). The open policy is needed because a system-type
    // bus otherwise refuses name ownership, and avahi-daemon has to own org.freedesktop.Avahi.
    bool written =
        write_file(bus_conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                             "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
                             "busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>system</type>\n"
                             "  <listen>unix:path=" +
                                 socket_path +
                                 "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow user=\"*\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\"/>\n"
                                 "    <allow receive_sender=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n");
    // Restricted to lo, the one interface that child_isolate brings up.
    written = written && write_file(avahi_conf, "[server]\n"
                                                "allow-interfaces=lo\n"
                                                "use-ipv4=yes\n"
                                                "use-ipv6=no\n"
                                                "enable-dbus=yes\n"
                                                "[wide-area]\n"
                                                "enable-wide-area=no\n"
                                                "[publish]\n"
                                                "publish-workstation=no\n"
                                                "publish-hinfo=no\n"
                                                "[reflector]\n"
                                                "enable-reflector=no\n");
    if (!written) return {Status::failed, "cannot write the configuration files in " + dir_};

    ChildError error{};
    // With --nofork the daemon remains our direct child, so the PID is the one to signal and reap.
    // It is not isolated, since the test process itself has to reach its socket.
    bus_pid_ = spawn({bus_daemon, "--config-file=" + bus_conf, "--nofork"}, dir_ + "/bus.log", false, &error);
    if (bus_pid_ < 0)
        return {Status::failed,
                std::string("dbus-daemon: ") + step_text(error.step) + ": " + std::strerror(error.error)};

    // The old value is saved once per start and stop cycle; a second save would store our own
    // address as the one to restore. An empty saved_bus_address_ means the variable was not set.
    if (!bus_address_set_) {
        const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (old) saved_bus_address_ = old;
        bus_address_set_ = true;
    }
    // Must happen before avahi-daemon or the command-line tools are started, as they find the bus
    // through the inherited variable.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address().c_str(), 1);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    // The socket file appearing is taken as the sign that the bus is up.
    while (access(socket_path.c_str(), F_OK) != 0) {
        if (exited(bus_pid_)) {
            // exited() has already reaped it, so stop() must not signal this PID.
            bus_pid_ = -1;
            return {Status::failed, "dbus-daemon exited at start-up"};
        }
        if (clock::now() > deadline) return {Status::failed, "dbus-daemon did not create its socket in 10 s"};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {Status::ready, ""};
}

AvahiEnv::Outcome AvahiEnv::start_avahi_daemon()
{
    const std::string avahi_daemon = find_program("avahi-daemon");
    const std::string dbus_send = find_program("dbus-send");
    const std::string avahi_conf = dir_ + "/avahi-daemon.conf";
    ChildError error{};
    // Started in its own namespaces, it still reaches the bus, because a socket with a path
    // belongs to the file system and not to a network namespace.
    avahi_pid_ = spawn(
        {avahi_daemon, "-f", avahi_conf, "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
        dir_ + "/avahi.log", true, &error);
    if (avahi_pid_ < 0) {
        std::string reason =
            std::string("avahi-daemon: ") + step_text(error.step) + ": " + std::strerror(error.error);
        // The machine may forbid namespaces or mounts (an unprivileged container): nothing to test then.
        bool refused = error.step != Step::exec && error.step != Step::log &&
                       (error.error == EPERM || error.error == EACCES || error.error == EINVAL ||
                        error.error == ENOSYS || error.error == EROFS);
        // For example, unshare failing with EPERM gives unavailable, while execv failing with
        // EACCES gives failed, as the exec step is excluded.
        return {refused ? Status::unavailable : Status::failed, reason};
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    const std::string get_state = dbus_send + " --system --print-reply --dest=org.freedesktop.Avahi / "
                                              "org.freedesktop.Avahi.Server.GetState";
    for (;;) {
        std::optional<std::string> reply = capture(get_state);
        // State 2 is Avahi's "running"; while the server is still registering its host name it
        // reports 1. Until the daemon is on the bus the call fails and reply is empty.
        if (reply && reply->find("int32 2") != std::string::npos) return {Status::ready, ""};
        if (exited(avahi_pid_)) {
            avahi_pid_ = -1;
            return {Status::failed, "avahi-daemon exited at start-up"};
        }
        // One query may itself take up to 5 s, so the wait can end somewhat later than the
        // deadline.
        if (clock::now() > deadline) return {Status::failed, "avahi-daemon was not running after 10 s"};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Undoes the start in reverse: avahi-daemon, bus, environment variable, directory. Each part is
// marked as gone, so calling it again or after a partial start does no harm.
void AvahiEnv::stop()
{
    stop_daemon();
    terminate(bus_pid_);
    bus_pid_ = -1;
    if (bus_address_set_) {
        if (saved_bus_address_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus_address_->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        bus_address_set_ = false;
        saved_bus_address_.reset();
    }
    // Both daemons have ended by now, so nothing writes to the directory while it is deleted.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

std::optional<std::vector<BrowsedService>> AvahiEnv::browse(const std::string &type) const
{
    // -r resolve, -t terminate, -p parsable, -c answer from the cache at once.
    std::optional<std::string> out = capture(find_program("avahi-browse") + " -rtpc " + type);
    // No value means the command failed, whereas an empty list means it ran and found nothing;
    // wait_for relies on the difference.
    if (!out) return std::nullopt;
    std::vector<BrowsedService> services;
    std::stringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        if (line.rfind("=;", 0) != 0) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        // Splits off only the nine fields before the TXT data. That data may itself contain
        // semicolons, so it is taken whole from `start`, which by then points just past the ninth
        // separator.
        for (int i = 0; i < 9; ++i) {
            size_t end = line.find(';', start);
            if (end == std::string::npos) break;
            fields.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        // Too few separators: the line is skipped, as `start` would not point at the TXT data.
        if (fields.size() != 9) continue;
        BrowsedService service;
        service.name = unescape(fields[3]);
        service.port = std::atoi(fields[8].c_str());
        service.txt = parse_txt(line.substr(start));
        services.push_back(service);
    }
    return services;
}

bool AvahiEnv::wait_for(const std::string &type, const std::string &name, bool present, double seconds,
                        BrowsedService *entry) const
{
    // The time is checked after each attempt, so at least one browse is made even with seconds at
    // 0, and a slow browse can run past the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // A failed browse proves nothing either way, so waiting for a service to vanish is not
        // satisfied by it.
        if (std::optional<std::vector<BrowsedService>> services = browse(type)) {
            bool listed = false;
            for (const BrowsedService &s : *services) {
                if (s.name != name) continue;
                listed = true;
                // With several matching lines the last one wins. The entry is also filled when
                // waiting for absence, so it may hold data after a false result.
                if (entry) *entry = s;
            }
            if (listed == present) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string AvahiEnv::daemon_log() const
{
    // No directory exists before a start or after stop(), so there are no logs to read.
    if (dir_.empty()) return "";
    return "avahi-daemon log:\n" + read_tail(dir_ + "/avahi.log", 2000) + "\ndbus-daemon log:\n" +
           read_tail(dir_ + "/bus.log", 1000);
}

} // namespace raop_test
