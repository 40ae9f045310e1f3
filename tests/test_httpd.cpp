// SPDX-License-Identifier: MIT
// The connection server over real loopback sockets: request assembly, pipelining, connection
// ends, the table limit, slow readers, refused clients, a channel switched on by an answer, start
// and stop.
#include "httpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netutils.h"

#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/rtsp_peer.h"

namespace
{

using namespace std::chrono_literals;

constexpr int big_body_size = 1 << 20;

using log_lines::Log;
using rtsp_peer::Client;
using support::connect_loopback;
using support::eventually;

bool ipv6_loopback_available()
{
    return support::ipv6_loopback_available();
}

std::string request(int cseq, const std::string &url = "*", const std::string &body = "")
{
    std::string text = (body.empty() ? "OPTIONS " : "SET_PARAMETER ") + url + " RTSP/1.0\r\n";
    text += "CSeq: " + std::to_string(cseq) + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The units of a test channel: a length byte (1 to 200) and that many bytes XOR 0x5A. A unit
// whose length byte is `bad_unit` cannot be decoded.
constexpr unsigned char bad_unit = 0xFF;
constexpr size_t request_unit = 16;
constexpr size_t answer_unit = 200;

std::string to_units(const std::string &plain, size_t unit_size)
{
    std::string wire;
    for (size_t at = 0; at < plain.size(); at += unit_size) {
        const std::string piece = plain.substr(at, unit_size);
        wire += static_cast<char>(piece.size());
        for (char c : piece)
            wire += static_cast<char>(c ^ 0x5A);
    }
    return wire;
}

// The plaintext of the whole units at the front of `wire`, which loses them (an incomplete unit
// stays); nullopt at a unit that cannot be decoded.
std::optional<std::string> take_units(std::string &wire)
{
    std::string plain;
    size_t at = 0;
    while (at < wire.size()) {
        const auto length = static_cast<unsigned char>(wire[at]);
        if (length == 0 || length > answer_unit) return std::nullopt;
        if (wire.size() - at - 1 < length) break;
        for (size_t i = 1; i <= length; i++)
            plain += static_cast<char>(wire[at + i] ^ 0x5A);
        at += 1 + length;
    }
    wire.erase(0, at);
    return plain;
}

// A handler's channel in those units; its encode fails once `fail_encode` is set.
class UnitChannel : public httpd_channel
{
  public:
    bool decode(const char *bytes, size_t length, std::string &plaintext) override
    {
        held_.append(bytes, length);
        const std::optional<std::string> plain = take_units(held_);
        if (plain) plaintext += *plain;
        return plain.has_value();
    }
    bool encode(const char *answer, size_t length, std::string &wire) override
    {
        if (fail_encode) return false;
        wire += to_units(std::string(answer, length), answer_unit);
        return true;
    }
    bool fail_encode = false;

  private:
    std::string held_;
};

class Server;

// One connection as the test's callbacks see it.
struct Conn {
    Server *server;
    int id;
    int remote_len;
    unsigned char remote[16];
    bool stream = false;  // set by a request for /stream
    bool waiting = false; // a request for /wait is answered once `release` is set
    std::string wait_cseq;
    bool paired = false; // set by a request for /pair or /wait-pair: its answer switches `channel` on
    // Made only then: copying a Conn without one makes no dynamic type check, which UBSan fails
    // to make while descriptors run out (the descriptor exhaustion test).
    std::shared_ptr<UnitChannel> channel; // its encode fails after a request for /fail-encode
};

struct Handled {
    int conn;
    std::string method, url, cseq, body;
};

// A server with recording callbacks; its log lines go to log_lines::Log.
class Server
{
  public:
    // With `streams`, connections that asked for /stream hold a stream, and the table's rules
    // for idle connections and newcomers apply.
    explicit Server(int max_connections = 8, bool streams = false)
    {
        EXPECT_EQ(current, nullptr) << "one server at a time";
        current = this;
        Log::clear();
        logger_ = logger_init();
        logger_set_callback(logger_, Log::callback);
        logger_set_clock(logger_, log_lines::clock_without_repeat_limit); // waits for log lines
        httpd_callbacks_t callbacks = {};
        callbacks.opaque = this;
        callbacks.conn_init = conn_init;
        callbacks.conn_request = conn_request;
        callbacks.conn_destroy = conn_destroy;
        callbacks.conn_pending = conn_pending;
        callbacks.conn_replied = conn_replied;
        callbacks.conn_wait = conn_wait;
        callbacks.conn_channel = conn_channel;
        if (streams) {
            callbacks.conn_state = conn_state;
            callbacks.conn_refuse = conn_refuse;
        }
        httpd_ = httpd_init(logger_, &callbacks, max_connections, 1);
    }
    ~Server()
    {
        httpd_destroy(httpd_);
        logger_destroy(logger_);
        current = nullptr;
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    httpd_start_result start(unsigned short wanted = 0)
    {
        port = wanted;
        return httpd_start(httpd_, &port);
    }
    httpd_t *httpd() { return httpd_; }
    logger_t *logger() { return logger_; }

    std::vector<std::string> log_lines(const std::string &prefix) { return Log::messages_starting(prefix); }
    int count_log(const std::string &prefix) { return static_cast<int>(log_lines(prefix).size()); }
    std::vector<Handled> handled()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    std::vector<int> destroyed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroyed_;
    }
    Conn last_conn()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_conn_;
    }
    // The handler's calls in order: "request N" for conn_request of CSeq N, "replied A" for
    // conn_replied, with the count A of answers that `watched` (a client's socket) had received
    // by then, unread, and "channel" for a conn_channel that switched a channel on.
    std::vector<std::string> sequence()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sequence_;
    }
    std::atomic<int> watched{-1};

    unsigned short port = 0;
    std::atomic<int> inits{0};    // conn_init calls, refused ones included
    std::atomic<int> refuse{0};   // conn_init returns null this many times
    std::atomic<int> requests{0}; // conn_request calls
    std::atomic<bool> release{false};
    std::atomic<int> refused{0};       // conn_refuse calls
    std::atomic<int> state_queries{0}; // conn_state calls: a few each pass of the server thread
    std::atomic<int> parked_asks{0};   // conn_wait calls that made a request wait
    std::atomic<int> channel_asks{0};  // conn_channel calls

  private:
    static void *conn_init(void *opaque, const unsigned char *, int, const unsigned char *remote,
                           int remote_len)
    {
        auto *self = static_cast<Server *>(opaque);
        int id = self->inits++;
        if (self->refuse > 0) {
            self->refuse--;
            return nullptr;
        }
        auto *conn = new Conn{self, id, remote_len, {}, false, false, {}, false, {}};
        std::memcpy(conn->remote, remote, static_cast<size_t>(remote_len));
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->last_conn_ = *conn;
        return conn;
    }

    // Answers with the request's CSeq; the URL /big gets a 1 MiB body, /silent no response, and
    // /hold waits until `release` is set; /wait and /wait-pair are answered by conn_pending.
    static void conn_request(void *opaque, http_request_t *request, http_response_t **response)
    {
        auto *conn = static_cast<Conn *>(opaque);
        Server *self = conn->server;
        const char *cseq = http_request_get_header(request, "CSeq");
        int datalen = 0;
        const char *data = http_request_get_data(request, &datalen);
        Handled item = {conn->id, http_request_get_method(request), http_request_get_url(request),
                        cseq ? cseq : "", std::string(data ? data : "", static_cast<size_t>(datalen))};
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->handled_.push_back(item);
            self->sequence_.push_back("request " + item.cseq);
        }
        self->requests++;
        if (item.url == "/silent") return;
        if (item.url == "/hold") eventually([self] { return self->release.load(); });
        if (item.url == "/slow") std::this_thread::sleep_for(1ms);
        if (item.url == "/stream") conn->stream = true;
        if (item.url == "/pair" || item.url == "/wait-pair") conn->paired = true;
        if (item.url == "/fail-encode" && conn->channel) conn->channel->fail_encode = true;
        if (item.url == "/wait" || item.url == "/wait-pair") {
            conn->waiting = true;
            conn->wait_cseq = item.cseq;
            return;
        }
        *response = answer(conn, item.cseq);
        if (item.url == "/big") {
            std::string body(big_body_size, 'b');
            http_response_finish(*response, body.data(), big_body_size);
        } else {
            http_response_finish(*response, nullptr, 0);
        }
    }

    static http_response_t *answer(Conn *conn, const std::string &cseq, int status = 200)
    {
        http_response_t *response = http_response_init("RTSP/1.0", status, status == 200 ? "OK" : "Busy");
        http_response_add_header(response, "CSeq", cseq.c_str());
        http_response_add_header(response, "X-Conn", std::to_string(conn->id).c_str());
        return response;
    }

    static int conn_pending(void *opaque, http_response_t **response)
    {
        auto *conn = static_cast<Conn *>(opaque);
        if (!conn->waiting) return 0;
        if (!conn->server->release) return 1;
        conn->waiting = false;
        *response = answer(conn, conn->wait_cseq);
        http_response_finish(*response, nullptr, 0);
        return 0;
    }

    // A request for /park waits unread until `release` is set.
    static int conn_wait(void *opaque, http_request_t *request)
    {
        auto *conn = static_cast<Conn *>(opaque);
        const char *url = http_request_get_url(request);
        if (!url || std::strcmp(url, "/park") != 0 || conn->server->release) return 0;
        conn->server->parked_asks++;
        return 20;
    }

    static void conn_replied(void *opaque)
    {
        Server *self = static_cast<Conn *>(opaque)->server;
        int answers = 0;
        if (self->watched >= 0) {
            char buffer[4096];
            const ssize_t n = recv(self->watched, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
            const std::string seen(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            for (size_t at = seen.find("RTSP/1.0 "); at != std::string::npos;
                 at = seen.find("RTSP/1.0 ", at + 1))
                answers++;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sequence_.push_back("replied " + std::to_string(answers));
    }

    static httpd_channel *conn_channel(void *opaque)
    {
        auto *conn = static_cast<Conn *>(opaque);
        conn->server->channel_asks++;
        if (!conn->paired) return nullptr;
        conn->channel = std::make_shared<UnitChannel>();
        std::lock_guard<std::mutex> lock(conn->server->mutex_);
        conn->server->sequence_.push_back("channel");
        return conn->channel.get();
    }

    static int conn_state(void *opaque)
    {
        auto *conn = static_cast<Conn *>(opaque);
        conn->server->state_queries++;
        return conn->stream ? HTTPD_CONN_STREAM : 0;
    }

    static void conn_refuse(void *opaque, http_request_t *request, http_response_t **response)
    {
        auto *conn = static_cast<Conn *>(opaque);
        conn->server->refused++;
        const char *cseq = http_request_get_header(request, "CSeq");
        *response = answer(conn, cseq ? cseq : "", 453);
        http_response_finish(*response, nullptr, 0);
    }

    static void conn_destroy(void *opaque)
    {
        auto *conn = static_cast<Conn *>(opaque);
        {
            std::lock_guard<std::mutex> lock(conn->server->mutex_);
            conn->server->destroyed_.push_back(conn->id);
        }
        delete conn;
    }

    static inline Server *current = nullptr;
    logger_t *logger_ = nullptr;
    httpd_t *httpd_ = nullptr;
    std::mutex mutex_;
    std::vector<Handled> handled_;
    std::vector<int> destroyed_;
    std::vector<std::string> sequence_;
    Conn last_conn_ = {};
};

std::string cseq_of(const std::optional<std::string> &response)
{
    if (!response) return "(none)";
    size_t at = response->find("CSeq: ");
    return at == std::string::npos ? "(no CSeq)"
                                   : response->substr(at + 6, response->find("\r\n", at) - at - 6);
}

// The tests that run over both families; each starts its own server.
class HttpdFamily : public ::testing::TestWithParam<int>
{
  protected:
    void SetUp() override
    {
        if (GetParam() == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    }
    Server &start(int max_connections = 8)
    {
        server_ = std::make_unique<Server>(max_connections);
        EXPECT_EQ(server_->start(), httpd_start_result::started);
        return *server_;
    }
    std::unique_ptr<Server> server_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, HttpdFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int> &family) {
                             return family.param == AF_INET ? "IPv4" : "IPv6";
                         });

TEST_P(HttpdFamily, RequestSplitOverSegmentsIsHandledOnceAtItsLastByte)
{
    Server &server = start();
    Client client(GetParam(), server.port);
    const std::string text = request(7, "/split", "body!");
    const size_t cuts[] = {0, 3, 20, 33, text.size() - 2, text.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); i++) {
        int received = server.count_log("Receiving on socket");
        client.send_raw(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
        if (i + 2 < std::size(cuts)) {
            ASSERT_TRUE(eventually([&] { return server.count_log("Receiving on socket") > received; }));
            EXPECT_EQ(server.requests, 0) << "handled before piece " << i + 1 << " of the request arrived";
        }
    }
    EXPECT_EQ(cseq_of(client.read_message()), "7");
    std::vector<Handled> handled = server.handled();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].method, "SET_PARAMETER");
    EXPECT_EQ(handled[0].url, "/split");
    EXPECT_EQ(handled[0].body, "body!");

    // The connection's addresses reach conn_init as raw loopback bytes.
    Conn conn = server.last_conn();
    if (GetParam() == AF_INET) {
        ASSERT_EQ(conn.remote_len, 4);
        EXPECT_EQ(std::memcmp(conn.remote, "\x7f\0\0\x01", 4), 0);
    } else {
        ASSERT_EQ(conn.remote_len, 16);
        EXPECT_EQ(std::memcmp(conn.remote, &in6addr_loopback, 16), 0);
    }
}

TEST_P(HttpdFamily, MalformedRequestLineClosesTheConnectionWithoutReply)
{
    Server &server = start();
    for (const char *text : {"BREW * RTSP/1.0\r\n\r\n", "OPTIONS * FTP/1.0\r\n\r\n", "OPTIONS\r\n\r\n"}) {
        SCOPED_TRACE(text);
        Client client(GetParam(), server.port);
        client.send_raw(text);
        EXPECT_TRUE(client.ended_by_peer());
    }
    EXPECT_EQ(server.requests, 0);
    EXPECT_TRUE(eventually([&] { return server.destroyed().size() == 3; }));
    EXPECT_EQ(server.count_log("Error in parsing: HPE_"), 3);
}

TEST_P(HttpdFamily, PipelinedRequestsAreAllAnsweredInOrder)
{
    Server &server = start();
    const std::string first = request(1), second = request(2, "/with-body", "hello"),
                      third = request(3, "/last");
    const std::string stream = first + second + third;
    const size_t end1 = first.size(), end2 = end1 + second.size();
    // The whole stream in one chunk, then two chunks cut next to and inside each request.
    const size_t cuts[] = {0,        1,        end1 / 2, end1 - 1, end1,     end1 + 1,         end1 + 10,
                           end2 - 5, end2 - 3, end2 - 1, end2,     end2 + 1, stream.size() - 1};
    Client client(GetParam(), server.port);
    int expected = 0;
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        if (cut > 0) {
            int received = server.count_log("Receiving on socket");
            client.send_raw(stream.substr(0, cut));
            ASSERT_TRUE(eventually([&] { return server.count_log("Receiving on socket") > received; }));
        }
        client.send_raw(stream.substr(cut));
        for (const char *cseq : {"1", "2", "3"})
            ASSERT_EQ(cseq_of(client.read_message()), cseq);
        expected += 3;
    }
    std::vector<Handled> handled = server.handled();
    ASSERT_EQ(handled.size(), static_cast<size_t>(expected));
    for (size_t i = 0; i < handled.size(); i += 3) {
        EXPECT_EQ(handled[i].url, "*");
        EXPECT_EQ(handled[i + 1].url, "/with-body");
        EXPECT_EQ(handled[i + 1].body, "hello");
        EXPECT_EQ(handled[i + 2].url, "/last");
        EXPECT_EQ(handled[i + 2].body, "");
    }
}

// conn_replied comes once per answer, when the answer is in the client's socket already (so the
// work there delays no answer), and before the connection's next request is handled; for a held
// answer, once it has gone out.
TEST_P(HttpdFamily, RepliedComesAfterEachAnswerHasGoneOutAndBeforeTheNextRequest)
{
    Server &server = start();
    Client client(GetParam(), server.port);
    server.watched = client.fd();
    client.send_raw(request(1) + request(2, "/with-body", "hello") + request(3));
    ASSERT_TRUE(eventually([&] { return server.sequence().size() == 6; }));
    EXPECT_EQ(server.sequence(), (std::vector<std::string>{"request 1", "replied 1", "request 2", "replied 2",
                                                           "request 3", "replied 3"}));
    for (const char *cseq : {"1", "2", "3"})
        ASSERT_EQ(cseq_of(client.read_message()), cseq);

    // A held answer: nothing is told while it waits, and the pipelined request after it waits too.
    client.send_raw(request(4, "/wait") + request(5));
    ASSERT_TRUE(eventually([&] { return server.sequence().size() == 7; }));
    server.release = true;
    ASSERT_TRUE(eventually([&] { return server.sequence().size() == 10; }));
    const std::vector<std::string> sequence = server.sequence();
    EXPECT_EQ(std::vector<std::string>(sequence.begin() + 6, sequence.end()),
              (std::vector<std::string>{"request 4", "replied 1", "request 5", "replied 2"}));
    for (const char *cseq : {"4", "5"})
        ASSERT_EQ(cseq_of(client.read_message()), cseq);
    server.watched = -1;
}

// The accepted socket of a client, found among this process's descriptors by its two ports.
int accepted_socket(unsigned short server_port, int client_fd)
{
    sockaddr_storage mine = {};
    socklen_t length = sizeof mine;
    if (getsockname(client_fd, reinterpret_cast<sockaddr *>(&mine), &length) < 0) return -1;
    auto port_of = [](const sockaddr_storage &address) {
        return address.ss_family == AF_INET
                   ? ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port)
                   : ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    };
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_storage local = {}, peer = {};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        if (fd == client_fd || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) < 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) < 0)
            continue;
        if (port_of(local) == server_port && port_of(peer) == port_of(mine)) return fd;
    }
    return -1;
}

// Every client connection is kept alive (a sender that vanished is noticed) and sends each
// answer at once (TCP_NODELAY), options it takes from the listening socket.
TEST_P(HttpdFamily, ClientSocketsAreKeptAliveAndSendWithoutDelay)
{
    Server &server = start();
    Client client(GetParam(), server.port);
    client.send_raw(request(1));
    ASSERT_EQ(cseq_of(client.read_message()), "1");
    const int accepted = accepted_socket(server.port, client.fd());
    ASSERT_GE(accepted, 0);
    const struct {
        int level, name, value;
        const char *what;
    } expected[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                    {IPPROTO_TCP, TCP_KEEPIDLE, 20, "TCP_KEEPIDLE"},
                    {IPPROTO_TCP, TCP_KEEPINTVL, 10, "TCP_KEEPINTVL"},
                    {IPPROTO_TCP, TCP_KEEPCNT, 3, "TCP_KEEPCNT"},
                    {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"}};
    for (const auto &option : expected) {
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(accepted, option.level, option.name, &value, &length), 0) << option.what;
        EXPECT_EQ(value, option.value) << option.what;
    }
}

TEST_P(HttpdFamily, ClosingClientCausesOneDestroyAndFreesItsEntry)
{
    Server &single = start(1);
    {
        Client first(GetParam(), single.port);
        first.send_raw(request(1));
        ASSERT_EQ(cseq_of(first.read_message()), "1");
    }
    ASSERT_TRUE(eventually([&] { return !single.destroyed().empty(); }));
    EXPECT_EQ(single.count_log("Connection closed for socket"), 1);

    Client second(GetParam(), single.port);
    second.send_raw(request(2));
    EXPECT_EQ(cseq_of(second.read_message()), "2");
    EXPECT_EQ(single.destroyed(), std::vector<int>{0});
}

TEST(Httpd, HandlerWithoutResponseKeepsTheConnectionOpen)
{
    Server server;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client client(AF_INET, server.port);
    client.send_raw(request(1, "/silent") + request(2));
    EXPECT_EQ(cseq_of(client.read_message()), "2");
    EXPECT_EQ(server.count_log("Didn't get response"), 1);
    EXPECT_TRUE(server.destroyed().empty());
}

// What one recv takes from `fd`, after a moment for loopback to deliver what was sent.
std::string receive_once(int fd)
{
    std::this_thread::sleep_for(50ms);
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

// The CSeqs of the messages (without bodies) in `text`, in order; "(rest)" for bytes after the last.
std::vector<std::string> cseqs_in(std::string text)
{
    std::vector<std::string> cseqs;
    for (size_t end = text.find("\r\n\r\n"); end != std::string::npos; end = text.find("\r\n\r\n")) {
        cseqs.push_back(cseq_of(text.substr(0, end + 4)));
        text.erase(0, end + 4);
    }
    if (!text.empty()) cseqs.push_back("(rest)");
    return cseqs;
}

// The CSeqs of the messages in the test channel's units `wire`; "(cut unit)" when it does not end
// at the end of a unit.
std::vector<std::string> cseqs_in_units(std::string wire)
{
    const std::optional<std::string> plain = take_units(wire);
    if (!plain) return {"(bad unit)"};
    std::vector<std::string> cseqs = cseqs_in(*plain);
    if (!wire.empty()) cseqs.push_back("(cut unit)");
    return cseqs;
}

int replies(Server &server)
{
    const std::vector<std::string> sequence = server.sequence();
    return static_cast<int>(std::count_if(sequence.begin(), sequence.end(), [](const std::string &call) {
        return call.rfind("replied", 0) == 0;
    }));
}

// The answer that switches the channel on goes out plain; from then on requests come and answers
// go in the channel's units, each answer whole in one piece. So whether the switching answer came
// at once or was pending, and whether the first encoded requests came in the same write as the
// switching one or after its answer, cut across writes.
TEST(Httpd, AnswerSwitchesItsConnectionToTheChannelBothWays)
{
    const struct {
        const char *url;
        bool together;
    } cases[] = {{"/pair", false}, {"/pair", true}, {"/wait-pair", false}, {"/wait-pair", true}};
    using cseqs = std::vector<std::string>;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) +
                     (c.together ? ", encoded requests with it" : ", encoded requests after it"));
        Server server;
        ASSERT_EQ(server.start(), httpd_start_result::started);
        Client client(AF_INET, server.port);
        client.send_raw(request(1));
        ASSERT_EQ(cseq_of(client.read_message()), "1");

        const std::string third = to_units(request(3, "/after", "in units"), request_unit);
        const std::string fourth = to_units(request(4), request_unit);
        client.send_raw(request(2, c.url) + (c.together ? third + fourth : ""));
        if (std::strcmp(c.url, "/wait-pair") == 0) {
            ASSERT_TRUE(eventually([&] { return server.requests == 2; }));
            server.release = true;
        }
        if (c.together) {
            ASSERT_TRUE(eventually([&] { return replies(server) == 4; }));
            std::string wire = receive_once(client.fd());
            const size_t end = wire.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(cseqs_in(wire.substr(0, end + 4)), cseqs{"2"});
            EXPECT_EQ(cseqs_in_units(wire.substr(end + 4)), (cseqs{"3", "4"}));
        } else {
            ASSERT_TRUE(eventually([&] { return replies(server) == 2; }));
            EXPECT_EQ(cseqs_in(receive_once(client.fd())), cseqs{"2"});
            // After a length byte, inside a unit, at the end of one, after the next length byte.
            const size_t cuts[] = {0, 1, 9, 17, 18, 40, third.size() - 1, third.size()};
            for (size_t i = 0; i + 1 < std::size(cuts); i++) {
                const int received = server.count_log("Receiving on socket");
                client.send_raw(third.substr(cuts[i], cuts[i + 1] - cuts[i]));
                if (i + 2 == std::size(cuts)) break;
                ASSERT_TRUE(eventually([&] { return server.count_log("Receiving on socket") > received; }));
                EXPECT_EQ(server.requests, 2)
                    << "handled before piece " << i + 1 << " of the request arrived";
            }
            ASSERT_TRUE(eventually([&] { return replies(server) == 3; }));
            EXPECT_EQ(cseqs_in_units(receive_once(client.fd())), cseqs{"3"});
            client.send_raw(fourth);
            ASSERT_TRUE(eventually([&] { return replies(server) == 4; }));
            EXPECT_EQ(cseqs_in_units(receive_once(client.fd())), cseqs{"4"});
        }
        const std::vector<Handled> handled = server.handled();
        ASSERT_EQ(handled.size(), 4u);
        EXPECT_EQ(handled[2].url, "/after");
        EXPECT_EQ(handled[2].body, "in units");
        // Asked after the first two answers only: a connection keeps its channel.
        EXPECT_EQ(server.channel_asks, 2);
        EXPECT_EQ(server.sequence(), (cseqs{"request 1", "replied 0", "request 2", "channel", "replied 0",
                                            "request 3", "replied 0", "request 4", "replied 0"}));
    }
}

// A channel that cannot decode what came, or refuses an answer, ends its connection at once:
// nothing more of it is handled or sent, and its handler hears of the end.
TEST(Httpd, ChannelThatFailsEndsItsConnection)
{
    const std::string undecodable = std::string(1, static_cast<char>(bad_unit)) + "not a unit";
    const struct {
        const char *what;
        std::string with_switch, after_answer; // sent with the switching request, after its answer
        int handled;
        const char *log;
    } cases[] = {
        {"undecodable bytes after the switch", "", to_units(request(2), request_unit) + undecodable, 1,
         "Channel refused the input"},
        {"undecodable bytes with the switching request", undecodable, "", 1, "Channel refused the input"},
        {"an answer the channel refuses", "", to_units(request(2, "/fail-encode"), request_unit), 2,
         "Channel refused an answer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        ASSERT_EQ(server.start(), httpd_start_result::started);
        Client client(AF_INET, server.port);
        client.send_raw(request(1, "/pair") + c.with_switch);
        ASSERT_EQ(cseq_of(client.read_message()), "1");
        if (!c.after_answer.empty()) client.send_raw(c.after_answer);
        EXPECT_TRUE(client.ended_by_peer());
        EXPECT_TRUE(eventually([&] { return server.destroyed() == std::vector<int>{0}; }));
        EXPECT_EQ(server.requests, c.handled);
        EXPECT_EQ(server.count_log(c.log), 1);
    }
}

TEST(Httpd, FullTableLeavesTheNextClientInTheBacklog)
{
    Server server(1);
    ASSERT_EQ(server.start(), httpd_start_result::started);
    auto first = std::make_unique<Client>(AF_INET, server.port);
    first->send_raw(request(1));
    ASSERT_EQ(cseq_of(first->read_message()), "1");

    Client waiting(AF_INET, server.port);
    waiting.send_raw(request(2));
    EXPECT_FALSE(waiting.read_message(300ms)) << "answered while the table was full";
    EXPECT_EQ(server.inits, 1);

    first.reset();
    EXPECT_EQ(cseq_of(waiting.read_message()), "2");
    EXPECT_EQ(server.inits, 2);
    EXPECT_EQ(server.count_log("Max connections reached"), 0);
}

TEST(Httpd, IPv4AndIPv6ClientsReadyForOneFreeEntryServeTheFirstAndCloseTheSecond)
{
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    Server server(1);
    ASSERT_EQ(server.start(), httpd_start_result::started);
    if (server.count_log("Continuing without IPv6 support") > 0) GTEST_SKIP() << "server runs without IPv6";
    auto holder = std::make_unique<Client>(AF_INET, server.port);
    holder->send_raw(request(1));
    ASSERT_EQ(cseq_of(holder->read_message()), "1");

    // Both wait in their backlogs; the entry frees up when the holder leaves.
    Client client4(AF_INET, server.port);
    Client client6(AF_INET6, server.port);
    holder.reset();
    EXPECT_TRUE(client6.ended_by_peer());
    client4.send_raw(request(2));
    EXPECT_EQ(cseq_of(client4.read_message()), "2");
    EXPECT_EQ(server.count_log("Max connections reached"), 1);
}

TEST(Httpd, RefusedConnectionIsClosedAndTakesNoEntry)
{
    Server server(1);
    server.refuse = 1;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client refused(AF_INET, server.port);
    EXPECT_TRUE(refused.ended_by_peer());

    Client accepted(AF_INET, server.port);
    accepted.send_raw(request(5));
    EXPECT_EQ(cseq_of(accepted.read_message()), "5");
    EXPECT_EQ(server.inits, 2);
    EXPECT_EQ(server.count_log("Connection refused for socket"), 1);
    EXPECT_TRUE(server.destroyed().empty()) << "conn_destroy called for a refused client";
}

TEST(Httpd, ClientThatNeverReadsIsDroppedWithoutBlockingOthers)
{
    Server server;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    // Many 1 MiB responses that the client never takes: far more than the socket buffers hold.
    Client stuck(AF_INET, server.port, 4096);
    std::string burst;
    for (int i = 0; i < 32; i++)
        burst += request(i, "/big");
    stuck.send_raw(burst);
    ASSERT_TRUE(eventually([&] { return server.requests > 0; }));

    Client other(AF_INET, server.port);
    other.send_raw(request(100));
    EXPECT_EQ(cseq_of(other.read_message(10000ms)), "100");
    ASSERT_TRUE(eventually([&] { return !server.destroyed().empty(); }));
    EXPECT_EQ(server.destroyed(), std::vector<int>{0});
    EXPECT_EQ(server.count_log("Send timed out for socket"), 1);
    // While its answers waited, nothing more was read from it: most of its burst went unhandled.
    EXPECT_LT(server.requests, 32 + 1);
}

TEST(Httpd, ClientThatResetsBeforeItsResponsesLeavesTheServerRunning)
{
    Server server;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client leaving(AF_INET, server.port);
    leaving.send_raw(request(1, "/hold") + request(2));
    ASSERT_TRUE(eventually([&] { return server.requests == 1; }));
    leaving.reset_now();
    server.release = true;
    // The response goes to a reset socket, which must not raise a signal that ends the process;
    // the connection closes, and the request queued behind is dropped with it.
    ASSERT_TRUE(eventually([&] { return server.destroyed().size() == 1; }));
    EXPECT_EQ(server.requests, 1);
    EXPECT_EQ(server.count_log("Error in sending data"), 1);

    Client next(AF_INET, server.port);
    next.send_raw(request(3));
    EXPECT_EQ(cseq_of(next.read_message()), "3");
}

TEST(Httpd, StopRemovesConnectionsClosesListenersAndAllowsRestart)
{
    bool with_ipv6 = ipv6_loopback_available();
    Server server;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    unsigned short port = server.port;
    EXPECT_NE(port, 0);
    unsigned short other = 0;
    EXPECT_EQ(httpd_start(server.httpd(), &other), httpd_start_result::already_running)
        << "a running server started again";
    EXPECT_EQ(httpd_is_running(server.httpd()), 1);

    std::vector<std::unique_ptr<Client>> clients;
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !with_ipv6) continue;
        clients.push_back(std::make_unique<Client>(family, port));
        clients.back()->send_raw(request(family));
        ASSERT_EQ(cseq_of(clients.back()->read_message()), std::to_string(family));
    }
    httpd_stop(server.httpd());
    EXPECT_EQ(httpd_is_running(server.httpd()), 0);
    EXPECT_EQ(server.destroyed().size(), clients.size()) << "stop returned before removing connections";
    EXPECT_EQ(server.count_log("Removing connection for socket"), static_cast<int>(clients.size()));
    EXPECT_EQ(server.count_log("Exiting HTTP thread"), 1);
    for (auto &client : clients)
        EXPECT_TRUE(client->ended_by_peer());
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !with_ipv6) continue;
        EXPECT_EQ(connect_loopback(family, port), -1) << "listener of family " << family << " still open";
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    httpd_stop(server.httpd()); // a second stop does nothing

    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client again(AF_INET, server.port);
    again.send_raw(request(3));
    EXPECT_EQ(cseq_of(again.read_message()), "3");
}

TEST(Httpd, StartFailsWhenTheIPv4PortIsTakenAndGoesOnWithoutIPv6)
{
    // IPv4 port taken by another listener: -1, nothing left open.
    unsigned short port = 0;
    int taken4 = netutils_init_socket(&port, 0, 0);
    ASSERT_GE(taken4, 0);
    ASSERT_EQ(listen(taken4, 1), 0);
    {
        Server server;
        EXPECT_EQ(server.start(port), httpd_start_result::socket_failed);
        EXPECT_EQ(httpd_is_running(server.httpd()), 0);
        EXPECT_EQ(server.count_log("Error initialising socket"), 1);
    }
    close(taken4);

    // IPv6 port taken: the server runs on IPv4 alone. The number must be free on IPv4, where a
    // connection of another process may hold it (the start would then fail for that reason).
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6";
    int taken6 = -1;
    for (int tries = 0; tries < 20 && taken6 < 0; tries++) {
        port = 0;
        taken6 = netutils_init_socket(&port, 1, 0);
        if (taken6 >= 0 && !support::port_free(AF_INET, SOCK_STREAM, port)) {
            close(taken6);
            taken6 = -1;
        }
    }
    ASSERT_GE(taken6, 0);
    ASSERT_EQ(listen(taken6, 1), 0);
    Server server;
    ASSERT_EQ(server.start(port), httpd_start_result::started);
    EXPECT_EQ(server.count_log("Error initialising IPv6 socket"), 1);
    EXPECT_EQ(server.count_log("Continuing without IPv6 support"), 1);
    Client client(AF_INET, port);
    client.send_raw(request(1));
    EXPECT_EQ(cseq_of(client.read_message()), "1");
    httpd_stop(server.httpd());
    close(taken6);
}

// A log callback may ask whether the server runs, on any line (raop.h lets a host's callback call
// raop_is_running at any time): httpd_start logs once it has let go of the server's lock, on the
// way to a start and to each failure it logs. Each start runs on a thread of its own and must
// return within the deadline.
TEST(Httpd, StartLogsNothingWhileItHoldsTheServersLock)
{
    unsigned short taken_port = 0;
    const int taken = netutils_init_socket(&taken_port, 0, 0);
    ASSERT_GE(taken, 0);
    ASSERT_EQ(listen(taken, 1), 0);
    const struct {
        const char *name;
        unsigned short port;
        httpd_start_result result;
        const char *line; // logged by that start
    } cases[] = {
        {"start", 0, httpd_start_result::started, "Initialized server socket(s)"},
        {"IPv4 port taken", taken_port, httpd_start_result::socket_failed, "Error initialising socket"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Left behind, with the thread, when the start never returns.
        auto server = std::make_unique<Server>();
        logger_set_context_callback(
            server->logger(),
            [](void *httpd, int level, const char *message) {
                httpd_is_running(static_cast<httpd_t *>(httpd));
                Log::callback(level, message);
            },
            server->httpd());
        auto done = std::make_shared<std::promise<httpd_start_result>>();
        std::future<httpd_start_result> result = done->get_future();
        std::thread starter([raw = server.get(), port = c.port, done] { done->set_value(raw->start(port)); });
        if (result.wait_for(5s) != std::future_status::ready) {
            starter.detach();
            server.release();
            ADD_FAILURE() << "httpd_start did not return: it logged while holding the server's lock";
            continue;
        }
        starter.join();
        EXPECT_EQ(result.get(), c.result);
        EXPECT_EQ(server->count_log(c.line), 1);
        httpd_stop(server->httpd());
    }
    close(taken);
}

TEST(Httpd, DescriptorsAboveTheSelectLimitAreServed)
{
    // The server's sockets all land above FD_SETSIZE, where a select set could not hold them.
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, FD_SETSIZE + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Every descriptor below FD_SETSIZE is taken (the last one taken is the first above it).
    std::vector<int> fillers;
    do {
        fillers.push_back(dup(0));
    } while (fillers.back() >= 0 && fillers.back() < FD_SETSIZE);
    if (fillers.back() < 0) fillers.pop_back();
    if (fillers.empty() || fillers.back() < FD_SETSIZE - 1) {
        for (int fd : fillers)
            close(fd);
        GTEST_SKIP() << "could not fill the descriptors below FD_SETSIZE";
    }
    {
        Server server;
        ASSERT_EQ(server.start(), httpd_start_result::started);
        Client client(AF_INET, server.port);
        client.send_raw(request(1));
        EXPECT_EQ(cseq_of(client.read_message()), "1");
        std::vector<std::string> accepted = server.log_lines("Accepted IPv4 client on socket ");
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_GT(std::stoi(accepted[0].substr(accepted[0].rfind(' '))), FD_SETSIZE);
    }
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Httpd, NinetyNineClientsAreServedAndTheHundredthWaitsForAFreeEntry)
{
    constexpr int clients = 99;
    constexpr int rounds = 10;
    Server server(clients);
    ASSERT_EQ(server.start(), httpd_start_result::started);
    std::vector<std::unique_ptr<Client>> connected;
    for (int i = 0; i < clients; i++) {
        connected.push_back(std::make_unique<Client>(AF_INET, server.port));
        ASSERT_TRUE(eventually([&] { return server.inits == i + 1; }));
    }
    for (int round = 0; round < rounds; round++) {
        for (auto &client : connected)
            client->send_raw(request(round));
        for (auto &client : connected)
            ASSERT_EQ(cseq_of(client->read_message()), std::to_string(round));
    }
    EXPECT_EQ(server.requests, clients * rounds);

    Client hundredth(AF_INET, server.port);
    hundredth.send_raw(request(1000));
    EXPECT_FALSE(hundredth.read_message(300ms));
    connected.front().reset();
    EXPECT_EQ(cseq_of(hundredth.read_message()), "1000");
    EXPECT_EQ(server.inits, clients + 1);
}

TEST(Httpd, PendingAnswerHoldsOnlyItsOwnConnectionAndKeepsItsRequestsInOrder)
{
    Server server;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client waiting(AF_INET, server.port);
    waiting.send_raw(request(1, "/wait") + request(2));
    ASSERT_TRUE(eventually([&] { return server.requests == 1; }));

    Client other(AF_INET, server.port);
    for (int cseq = 10; cseq < 13; cseq++) {
        other.send_raw(request(cseq));
        EXPECT_EQ(cseq_of(other.read_message()), std::to_string(cseq));
    }
    // The request behind the pending one was not taken yet.
    EXPECT_EQ(server.requests, 4);
    server.release = true;
    EXPECT_EQ(cseq_of(waiting.read_message()), "1");
    EXPECT_EQ(cseq_of(waiting.read_message()), "2");
    EXPECT_EQ(server.requests, 5);
}

TEST(Httpd, PipelinedFloodTakesOneRequestAPassAndDoesNotDelayAnotherClient)
{
    Server server;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    constexpr int flood_size = 300;
    std::string flood;
    for (int i = 0; i < flood_size; i++)
        flood += request(i, "/slow");
    Client flooding(AF_INET, server.port);
    Client other(AF_INET, server.port);
    flooding.send_raw(flood);
    ASSERT_TRUE(eventually([&] { return server.requests > 0; }));

    const int before = server.requests;
    other.send_raw(request(1000));
    ASSERT_EQ(cseq_of(other.read_message()), "1000");
    const std::vector<Handled> handled = server.handled();
    auto at = std::find_if(handled.begin(), handled.end(), [](const Handled &h) { return h.cseq == "1000"; });
    ASSERT_NE(at, handled.end());
    // The flood's requests still buffered waited while the other client's one was served.
    EXPECT_LE(at - handled.begin(), before + 3);
    for (int i = 0; i < flood_size; i++)
        ASSERT_EQ(cseq_of(flooding.read_message()), std::to_string(i));
}

// The rules of a full table when connections may hold streams: the connection idle longest
// without a stream gives way; with none that can, the newcomer's first request is refused.
TEST(Httpd, FullTableGivesTheIdlestConnectionWithoutAStreamAwayThenRefusesNewcomers)
{
    Server server(3, true);
    ASSERT_EQ(server.start(), httpd_start_result::started);
    std::vector<std::unique_ptr<Client>> clients;
    auto connect_and_ask = [&](const char *url) {
        clients.push_back(std::make_unique<Client>(AF_INET, server.port));
        const int cseq = static_cast<int>(clients.size()) - 1;
        clients.back()->send_raw(request(cseq, url));
        return cseq_of(clients.back()->read_message());
    };
    ASSERT_EQ(connect_and_ask("*"), "0");
    ASSERT_EQ(connect_and_ask("*"), "1");
    ASSERT_EQ(connect_and_ask("/stream"), "2");
    EXPECT_EQ(connect_and_ask("/stream"), "3");
    EXPECT_EQ(server.destroyed(), std::vector<int>{0}) << "the connection idle longest did not give way";
    EXPECT_EQ(connect_and_ask("/stream"), "4");
    EXPECT_EQ(server.destroyed(), (std::vector<int>{0, 1}));
    EXPECT_EQ(server.count_log("Connection on socket "), 2);

    // Every entry holds a stream: the newcomer hears it is refused, and is closed.
    auto answer = [&] {
        clients.push_back(std::make_unique<Client>(AF_INET, server.port));
        clients.back()->send_raw(request(99));
        return clients.back()->read_message();
    }();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("RTSP/1.0 453", 0), 0u) << *answer;
    EXPECT_TRUE(clients.back()->ended_by_peer());
    EXPECT_EQ(server.refused, 1);
    for (size_t i = 2; i < 5; i++) {
        clients[i]->send_raw(request(static_cast<int>(i) + 100));
        EXPECT_EQ(cseq_of(clients[i]->read_message()), std::to_string(i + 100));
    }
    EXPECT_EQ(server.destroyed().size(), 3u);
}

// A request that must wait is not handed on until its handler lets it (asked again as its time comes,
// nothing behind it read); meanwhile its connection may give way as one without a stream, and a
// client that leaves is let go at once.
TEST(Httpd, WaitingRequestStaysUnreadGivesWayAndEndsWithItsClient)
{
    Server server(2, true);
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client parked(AF_INET, server.port);
    parked.send_raw(request(1, "/park") + request(2));
    ASSERT_TRUE(eventually([&] { return server.parked_asks >= 3; })) << "not asked again as its time came";
    EXPECT_EQ(server.requests, 0);

    // The only other slot holds a stream: a newcomer takes the waiting connection's place.
    Client streaming(AF_INET, server.port);
    streaming.send_raw(request(10, "/stream"));
    ASSERT_EQ(cseq_of(streaming.read_message()), "10");
    Client newcomer(AF_INET, server.port);
    newcomer.send_raw(request(20));
    ASSERT_EQ(cseq_of(newcomer.read_message()), "20");
    EXPECT_TRUE(parked.ended_by_peer());
    EXPECT_EQ(server.requests, 2) << "the waiting request was handed on after all";

    // One that leaves while its request waits is removed without waiting for its handler.
    Client leaving(AF_INET, server.port);
    leaving.send_raw(request(30, "/park"));
    ASSERT_TRUE(eventually([&] { return server.parked_asks >= 5; }));
    const size_t gone = server.destroyed().size();
    leaving.close_now();
    ASSERT_TRUE(eventually([&] { return server.destroyed().size() == gone + 1; }));
    EXPECT_EQ(server.requests, 2);

    // Let go, a waiting request is handed on and answered, and the one behind it after it.
    Client released(AF_INET, server.port);
    released.send_raw(request(40, "/park") + request(41));
    ASSERT_TRUE(eventually([&] { return server.parked_asks >= 7; }));
    server.release = true;
    EXPECT_EQ(cseq_of(released.read_message()), "40");
    EXPECT_EQ(cseq_of(released.read_message()), "41");
}

TEST(Httpd, IdleConnectionWithoutAStreamIsClosedWhileStreamsAndKeepAlivesStay)
{
    Server server(8, true);
    httpd_set_idle_timeout(server.httpd(), 100);
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client idle(AF_INET, server.port);
    Client streaming(AF_INET, server.port);
    Client keeping_alive(AF_INET, server.port);
    streaming.send_raw(request(1, "/stream"));
    ASSERT_EQ(cseq_of(streaming.read_message()), "1");
    ASSERT_TRUE(eventually([&] { return server.inits == 3; }));
    auto closed = [&](int id) {
        const std::vector<int> gone = server.destroyed();
        return std::find(gone.begin(), gone.end(), id) != gone.end();
    };
    // The keep-alive client asks every few milliseconds; a second idle client connected after
    // the first was closed has to be closed too, so at least two idle times pass.
    std::unique_ptr<Client> second_idle;
    int cseq = 10;
    while (!second_idle || !closed(3)) {
        keeping_alive.send_raw(request(cseq));
        ASSERT_EQ(cseq_of(keeping_alive.read_message()), std::to_string(cseq));
        cseq++;
        if (closed(0) && !second_idle) second_idle = std::make_unique<Client>(AF_INET, server.port);
        std::this_thread::sleep_for(5ms);
        ASSERT_LT(cseq, 20000) << "an idle connection was never closed";
    }
    EXPECT_TRUE(idle.ended_by_peer());
    EXPECT_EQ(server.destroyed(), (std::vector<int>{0, 3}));
    EXPECT_EQ(server.count_log("Closing idle connection on socket "), 2);
    streaming.send_raw(request(2));
    EXPECT_EQ(cseq_of(streaming.read_message()), "2");
}

// A streaming connection is never closed for idleness, so its idle time passing must not make the
// server thread wake: it sleeps until something happens, as it did before the idle time.
TEST(Httpd, StreamingConnectionPastTheIdleTimeLeavesTheServerAsleep)
{
    Server server(8, true);
    httpd_set_idle_timeout(server.httpd(), 20);
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client streaming(AF_INET, server.port);
    streaming.send_raw(request(1, "/stream"));
    ASSERT_EQ(cseq_of(streaming.read_message()), "1");
    std::this_thread::sleep_for(50ms); // past the idle time
    const int before = server.state_queries;
    std::this_thread::sleep_for(500ms); // 25 idle times
    // A sleeping thread makes at most one pass in this time (its longest wait is about a second);
    // one that wakes at once for the past deadline makes thousands.
    EXPECT_LE(server.state_queries - before, 10);
    streaming.send_raw(request(2));
    EXPECT_EQ(cseq_of(streaming.read_message()), "2");
}

// The listening sockets of this process on `port`.
std::vector<int> listeners_on(unsigned short port)
{
    std::vector<int> found;
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_storage address = {};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t option_length = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0) continue;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) < 0 || !listening) continue;
        unsigned short bound = address.ss_family == AF_INET
                                   ? ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
        if (bound == port) found.push_back(fd);
    }
    return found;
}

TEST(Httpd, ServerThreadThatMustEndSaysSoAndNoLongerCountsAsRunning)
{
    Server server;
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client client(AF_INET, server.port);
    client.send_raw(request(1));
    ASSERT_EQ(cseq_of(client.read_message()), "1");
    // A listening socket shut down under the server makes accept fail for good.
    const std::vector<int> listeners = listeners_on(server.port);
    ASSERT_FALSE(listeners.empty());
    ASSERT_EQ(shutdown(listeners.front(), SHUT_RD), 0);
    ASSERT_TRUE(eventually([&] { return httpd_is_running(server.httpd()) == 0; }));
    EXPECT_EQ(server.count_log("Error accepting client, the server stops"), 1);
    EXPECT_TRUE(client.ended_by_peer());
    // It can be started again.
    ASSERT_EQ(server.start(), httpd_start_result::started);
    Client again(AF_INET, server.port);
    again.send_raw(request(2));
    EXPECT_EQ(cseq_of(again.read_message()), "2");
}

// Runs in a child process, which leaves by _Exit (its server thread still runs, so no static
// destructor may run): the descriptor limit leaves the server room for one client; the next
// one waits in the backlog while accept fails, and is served once the first has gone.
void serve_through_descriptor_exhaustion()
{
    Server server;
    if (server.start() != httpd_start_result::started) std::_Exit(2);
    // The clients' sockets are made before the limit drops; connecting needs no new descriptor.
    int first = socket(AF_INET, SOCK_STREAM, 0);
    int second = socket(AF_INET, SOCK_STREAM, 0);
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit tight = limit;
    tight.rlim_cur = static_cast<rlim_t>(std::max(first, second) + 1);
    setrlimit(RLIMIT_NOFILE, &tight);
    std::vector<int> fillers; // every free number below the limit
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        fillers.push_back(fd);
    tight.rlim_cur++; // exactly one descriptor free: the first client's
    setrlimit(RLIMIT_NOFILE, &tight);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connect_to = [&](int fd) {
        return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    };
    auto ask = [](int fd, int cseq) {
        const std::string text = request(cseq);
        if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return false;
        char buffer[512];
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        return n > 0 && std::string(buffer, static_cast<size_t>(n)).find("CSeq: " + std::to_string(cseq)) !=
                            std::string::npos;
    };
    if (!connect_to(first) || !ask(first, 1)) std::_Exit(4);
    if (!connect_to(second)) std::_Exit(5);
    if (!eventually([&] { return server.count_log("Error accepting client, pausing") == 1; })) std::_Exit(6);
    if (!ask(first, 2)) std::_Exit(7); // the server goes on serving
    close(first);
    if (!ask(second, 3)) std::_Exit(8);
    if (httpd_is_running(server.httpd()) != 1) std::_Exit(9);
    if (server.count_log("Error accepting client, pausing") != 1) std::_Exit(10);
    if (server.count_log("Accepting clients again") != 1) std::_Exit(11);
    std::fprintf(stderr, "served through exhaustion\n");
    std::_Exit(0);
}

TEST(HttpdDeathTest, AcceptWithoutDescriptorsPausesAndServiceGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_through_descriptor_exhaustion(), ::testing::ExitedWithCode(0),
                "served through exhaustion");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Runs in a fresh child process: with almost no address space left, the server thread's stack
// can't be mapped, and start must report failure and leave nothing open.
void start_without_room_for_a_thread()
{
    Server server;
    unsigned long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::exit(2);
    std::fclose(statm);
    rlimit limit = {};
    getrlimit(RLIMIT_AS, &limit);
    rlimit tight = limit;
    tight.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (256u << 10);
    setrlimit(RLIMIT_AS, &tight);
    const httpd_start_result result = server.start();
    setrlimit(RLIMIT_AS, &limit);

    unsigned short port = server.port;
    int rebound = netutils_init_socket(&port, 0, 0);
    if (result == httpd_start_result::thread_failed && httpd_is_running(server.httpd()) == 0 &&
        rebound >= 0 && server.count_log("Error creating server thread") == 1) {
        std::fprintf(stderr, "start refused cleanly\n");
        std::exit(0);
    }
    std::fprintf(stderr, "start result %d, running %d, rebind %d\n", static_cast<int>(result),
                 httpd_is_running(server.httpd()), rebound);
    std::exit(1);
}

TEST(HttpdDeathTest, ServerWhoseThreadCannotStartStaysStopped)
{
    if (sanitized) GTEST_SKIP() << "sanitizer runtimes need the address space this test takes away";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "start refused cleanly");
}

TEST(HttpdDeathTest, ContractViolationsNameTheCondition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    logger_t *logger = logger_init();
    httpd_callbacks_t callbacks = {};
    EXPECT_DEATH(httpd_init(logger, &callbacks, 0, 1), "httpd:[0-9]+: assertion failed: max_connections > 0");
    EXPECT_DEATH(httpd_init(logger, nullptr, 1, 1), "httpd:[0-9]+: assertion failed: callbacks");
    logger_destroy(logger);
}

} // namespace
