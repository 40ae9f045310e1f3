// SPDX-License-Identifier: MIT
// A sender at an IPv6 link-local address: the receiver's first timing requests, sent as soon as
// SETUP starts the stream and before any datagram of the sender has named its interface, leave
// through the interface the RTSP connection came in on. The receiver and the sender run in network
// namespaces of their own, one child process each, joined by a veth pair; in one case the
// receiver's namespace has a second veth pair whose fe80::/64 route is the one a send without a
// scope takes. Needs root (namespaces and veth interfaces); skipped otherwise.
#include "support/log_lines.h"
#include "support/receiver.h"
#include "support/recording_host.h"
#include "support/rtsp_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace
{

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The receiver's namespace: its interface to the sender, and the decoy pair.
const char *const to_sender = "to_sender";
const char *const sender_end = "sender"; // moved into the sender's namespace
const char *const decoy = "decoy";
const char *const decoy_peer = "decoy_peer";
const char *const receiver_address = "fe80::a";
const char *const sender_address = "fe80::b";
const char *const decoy_address = "fe80::c";
const std::string url = "rtsp://[fe80::a]/3413821438";
const std::string fmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";
constexpr auto request_wait = 1000ms; // the receiver sends its first request at once

// What a child tells the test, one whole message a write (smaller than PIPE_BUF).
struct Message {
    enum Kind : int { ok, skip, fail };
    Kind kind = fail;
    uint16_t port = 0;       // the receiver's RTSP port
    int timing_request = 0;  // the sender: 1 when a timing request came
    int other_datagrams = 0; // the sender: datagrams that were not a timing request
    char text[2048] = {};
};
static_assert(sizeof(Message) < PIPE_BUF);

Message message(Message::Kind kind, const std::string &text)
{
    Message m;
    m.kind = kind;
    std::snprintf(m.text, sizeof m.text, "%s", text.c_str());
    return m;
}

void send_message(int fd, const Message &m)
{
    [[maybe_unused]] ssize_t written = write(fd, &m, sizeof m);
}

// The next message on `fd` within `limit`; nullopt on timeout or when the writer is gone.
std::optional<Message> read_message(int fd, std::chrono::milliseconds limit)
{
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Message m;
    if (read(fd, &m, sizeof m) != static_cast<ssize_t>(sizeof m)) return std::nullopt;
    return m;
}

std::string find_ip()
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/ip").c_str(), X_OK) == 0) return dir + "/ip";
    return "";
}

// Runs `ip` with `args` in this process's network namespace. Its exit status (-1 when it could not
// run or did not end within 5 s), with its output in `output`.
int run_ip(const std::string &ip, const std::vector<std::string> &args, std::string &output)
{
    std::vector<std::string> argv{ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, ip.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output.clear();
    const auto deadline = clock_type::now() + 5s;
    while (spawned == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd pfd{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[512];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the commands in turn; the message of the first that fails, or nullopt when all succeed.
// The machine's limits are a `skip`: a namespace whose loopback cannot be brought up (no
// CAP_NET_ADMIN), a veth that cannot be made.
std::optional<Message> run_all(const std::string &ip, const std::vector<std::vector<std::string>> &commands)
{
    for (const auto &args : commands) {
        std::string output;
        if (run_ip(ip, args, output) == 0) continue;
        std::string line = "ip";
        for (const std::string &a : args)
            line += " " + a;
        const bool limit = (args.size() > 4 && args[1] == "add" && args[4] == "veth") ||
                           args == std::vector<std::string>{"link", "set", "lo", "up"};
        return message(limit ? Message::skip : Message::fail, line + " failed: " + output);
    }
    return std::nullopt;
}

// A descriptor, closed when it goes.
struct Fd {
    int fd;
    explicit Fd(int descriptor) : fd(descriptor) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

sockaddr_in6 link_local(const char *address, unsigned scope, uint16_t port)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &sin6.sin6_addr);
    sin6.sin6_scope_id = scope;
    sin6.sin6_port = htons(port);
    return sin6;
}

// One request on the RTSP connection `fd` (whose reads and writes are bounded by its timeouts);
// the answer's status, 0 when none came.
int rtsp_request(int fd, int cseq, const std::string &method, const std::string &headers,
                 const std::string &body = "")
{
    std::string request =
        method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return 0;
    std::string in;
    size_t end = std::string::npos;
    size_t length = 0;
    while (end == std::string::npos || in.size() < end + 4 + length) {
        char buffer[2048];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return 0;
        in.append(buffer, static_cast<size_t>(got));
        if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
            std::string head = in.substr(0, end);
            for (char &c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = head.find("\r\ncontent-length:");
            if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
    }
    int status = 0;
    return std::sscanf(in.c_str(), "RTSP/1.0 %d", &status) == 1 ? status : 0;
}

// The sender's side, in its own namespace: ANNOUNCE and SETUP naming a timing port, then a wait
// for the receiver's first timing request. It sends no datagram.
Message sender_dialogue(const std::string &ip, uint16_t receiver_port)
{
    if (auto failed =
            run_all(ip, {{"link", "set", "lo", "up"},
                         {"link", "set", sender_end, "addrgenmode", "none"},
                         {"addr", "add", std::string(sender_address) + "/64", "dev", sender_end, "nodad"},
                         {"link", "set", sender_end, "up"}}))
        return *failed;
    const unsigned scope = if_nametoindex(sender_end);
    const Fd udp(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 timing = link_local(sender_address, scope, 0);
    socklen_t timing_len = sizeof timing;
    if (scope == 0 || udp.fd < 0 || bind(udp.fd, reinterpret_cast<sockaddr *>(&timing), sizeof timing) != 0 ||
        getsockname(udp.fd, reinterpret_cast<sockaddr *>(&timing), &timing_len) != 0)
        return message(Message::fail, std::string("the sender's timing socket: ") + std::strerror(errno));
    const Fd tcp(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{2, 0};
    const sockaddr_in6 receiver = link_local(receiver_address, scope, receiver_port);
    if (tcp.fd < 0 || setsockopt(tcp.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(tcp.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        connect(tcp.fd, reinterpret_cast<const sockaddr *>(&receiver), sizeof receiver) != 0)
        return message(Message::fail, std::string("connecting to the receiver: ") + std::strerror(errno));
    const int announced = rtsp_request(tcp.fd, 1, "ANNOUNCE", "Content-Type: application/sdp\r\n",
                                       rtsp_peer::announce_body(fmtp, sender_address));
    const std::string transport = "Transport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;timing_port=" +
                                  std::to_string(ntohs(timing.sin6_port)) + "\r\n";
    const int set_up = announced == 200 ? rtsp_request(tcp.fd, 2, "SETUP", transport) : 0;
    if (set_up != 200)
        return message(Message::fail, "ANNOUNCE answered " + std::to_string(announced) + ", SETUP " +
                                          std::to_string(set_up));
    Message m = message(Message::ok, "");
    const auto start = clock_type::now();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + request_wait - clock_type::now());
        pollfd pfd{udp.fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        unsigned char datagram[2048];
        const ssize_t got = recv(udp.fd, datagram, sizeof datagram, 0);
        if (got == 32 && datagram[1] == 0xd2) {
            m.timing_request = 1;
            break;
        }
        m.other_datagrams++;
    }
    return m;
}

// The sender's child: a namespace of its own, told the test when made; then the dialogue once the
// receiver's port comes, and its outcome.
[[noreturn]] void sender_child(const std::string &ip, int report_fd, int port_fd)
{
    if (unshare(CLONE_NEWNET) != 0) {
        send_message(report_fd,
                     message(Message::skip, std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno)));
        _exit(0);
    }
    send_message(report_fd, message(Message::ok, ""));
    const std::optional<Message> go = read_message(port_fd, 10s);
    if (go && go->kind == Message::ok) send_message(report_fd, sender_dialogue(ip, go->port));
    _exit(0);
}

// The receiver's namespace: its veth to the sender (the other end moved to `sender_pid`'s
// namespace) and, with `with_decoy`, a second pair whose fe80::/64 route comes first. Then a check
// of where a send without a scope goes.
std::optional<Message> receiver_network(const std::string &ip, pid_t sender_pid, bool with_decoy)
{
    const std::string receiver_prefix = std::string(receiver_address) + "/64";
    if (auto failed = run_all(ip, {{"link", "set", "lo", "up"},
                                   {"link", "add", to_sender, "type", "veth", "peer", "name", sender_end},
                                   {"link", "set", sender_end, "netns", std::to_string(sender_pid)},
                                   {"link", "set", to_sender, "addrgenmode", "none"},
                                   {"addr", "add", receiver_prefix, "dev", to_sender, "nodad"},
                                   {"link", "set", to_sender, "up"}}))
        return failed;
    if (with_decoy) {
        if (auto failed =
                run_all(ip, {{"link", "add", decoy, "type", "veth", "peer", "name", decoy_peer},
                             {"link", "set", decoy, "addrgenmode", "none"},
                             {"link", "set", decoy_peer, "addrgenmode", "none"},
                             {"addr", "add", std::string(decoy_address) + "/64", "dev", decoy, "nodad"},
                             {"link", "set", decoy, "up"},
                             {"link", "set", decoy_peer, "up"},
                             {"-6", "route", "add", "fe80::/64", "dev", decoy, "metric", "1"}}))
            return failed;
    }
    std::string route;
    const std::string expected = std::string("dev ") + (with_decoy ? decoy : to_sender) + " ";
    if (run_ip(ip, {"-6", "route", "get", sender_address}, route) != 0 ||
        route.find(expected) == std::string::npos)
        return message(Message::fail, "a send to " + std::string(sender_address) +
                                          " without a scope should go by " + expected +
                                          "but the route is: " + route);
    return std::nullopt;
}

// The receiver's child: its network, a receiver on it, its port told the test; it stops when the
// test says so (or after 15 s), and tells the test its log lines about timing.
[[noreturn]] void receiver_child(const std::string &ip, int report_fd, int stop_fd, pid_t sender_pid,
                                 bool with_decoy)
{
    if (unshare(CLONE_NEWNET) != 0) {
        send_message(report_fd,
                     message(Message::skip, std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno)));
        _exit(0);
    }
    if (auto failed = receiver_network(ip, sender_pid, with_decoy)) {
        send_message(report_fd, *failed);
        _exit(0);
    }
    try {
        recording_host::Host host;
        support::Receiver receiver(host);
        Message ready = message(Message::ok, "");
        ready.port = receiver.port();
        send_message(report_fd, ready);
        pollfd pfd{stop_fd, POLLIN, 0};
        poll(&pfd, 1, 15000);
        receiver.stop();
        std::string lines;
        for (const std::string &line : log_lines::Log::take())
            if (line.find("Timing") != std::string::npos || line.find("timing") != std::string::npos)
                lines += line + "\n";
        send_message(report_fd, message(Message::ok, lines));
    } catch (const std::exception &e) {
        send_message(report_fd, message(Message::fail, std::string("the receiver: ") + e.what()));
    }
    _exit(0);
}

// A forked child, killed and reaped if still there when the test leaves.
struct Forked {
    pid_t pid = -1;
    Forked() = default;
    Forked(const Forked &) = delete;
    Forked &operator=(const Forked &) = delete;
    ~Forked()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // True when it ended by itself within `limit`.
    bool ended_within(std::chrono::milliseconds limit)
    {
        const auto deadline = clock_type::now() + limit;
        for (;;) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            if (clock_type::now() >= deadline) return false;
            poll(nullptr, 0, 5);
        }
    }
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_end(int which)
    {
        if (fds[which] >= 0) close(fds[which]);
        fds[which] = -1;
    }
};

struct route_case {
    const char *name;
    bool with_decoy; // another interface's fe80::/64 route is the one taken without a scope
};

void PrintTo(const route_case &c, std::ostream *out)
{
    *out << c.name;
}

class LinkLocalSender : public ::testing::TestWithParam<route_case>
{
};

TEST_P(LinkLocalSender, TheFirstTimingRequestsLeaveThroughTheInterfaceOfItsRtspConnection)
{
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces and veth interfaces need root";
    const std::string ip = find_ip();
    if (ip.empty()) GTEST_SKIP() << "no ip program (iproute2)";
    support::test_key(); // made once, before the children

    Pipe sender_report, sender_port, receiver_report, receiver_stop;
    std::fflush(nullptr);
    Forked sender;
    sender.pid = fork();
    ASSERT_GE(sender.pid, 0) << std::strerror(errno);
    if (sender.pid == 0) {
        sender_report.close_end(0);
        sender_port.close_end(1);
        receiver_report.close_end(0);
        receiver_report.close_end(1);
        receiver_stop.close_end(0);
        receiver_stop.close_end(1);
        sender_child(ip, sender_report.write_end(), sender_port.read_end());
    }
    sender_report.close_end(1);
    sender_port.close_end(0);
    const std::optional<Message> made = read_message(sender_report.read_end(), 5s);
    ASSERT_TRUE(made) << "the sender's namespace was not made";
    if (made->kind == Message::skip) GTEST_SKIP() << made->text;

    Forked receiver;
    receiver.pid = fork();
    ASSERT_GE(receiver.pid, 0) << std::strerror(errno);
    if (receiver.pid == 0) {
        sender_report.close_end(0);
        sender_port.close_end(1);
        receiver_report.close_end(0);
        receiver_stop.close_end(1);
        receiver_child(ip, receiver_report.write_end(), receiver_stop.read_end(), sender.pid,
                       GetParam().with_decoy);
    }
    receiver_report.close_end(1);
    receiver_stop.close_end(0);
    const std::optional<Message> ready = read_message(receiver_report.read_end(), 10s);
    ASSERT_TRUE(ready) << "the receiver's side did not report";
    if (ready->kind == Message::skip) GTEST_SKIP() << ready->text;
    ASSERT_EQ(ready->kind, Message::ok) << ready->text;

    send_message(sender_port.write_end(), *ready);
    const std::optional<Message> outcome = read_message(sender_report.read_end(), 10s);
    send_message(receiver_stop.write_end(), message(Message::ok, ""));
    const std::optional<Message> receiver_log = read_message(receiver_report.read_end(), 5s);
    ASSERT_TRUE(outcome) << "the sender did not report";
    ASSERT_EQ(outcome->kind, Message::ok) << outcome->text;
    EXPECT_TRUE(outcome->timing_request)
        << "no timing request reached the sender at " << sender_address << " within " << request_wait.count()
        << " ms (" << outcome->other_datagrams << " other datagrams); the receiver logged:\n"
        << (receiver_log ? receiver_log->text : "(nothing)");
    EXPECT_TRUE(receiver.ended_within(5s)) << "the receiver's child did not end";
    EXPECT_TRUE(sender.ended_within(5s)) << "the sender's child did not end";
}

INSTANTIATE_TEST_SUITE_P(Routes, LinkLocalSender,
                         ::testing::Values(route_case{"OneInterface", false},
                                           route_case{"AnotherInterfacesRouteFirst", true}),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
