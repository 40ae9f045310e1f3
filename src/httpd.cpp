// SPDX-License-Identifier: MIT
// httpd: the connection server. One thread (worker_thread) serves every client in passes: one
// poll over the wake-up pipe, the listening sockets and the clients, then at most one request per
// client, so that no client (a pipelined flood, a slow reader, one waiting for its answer) delays
// the others beyond the work of its own request. Answers are sent without blocking; what a client
// does not take waits in that client's queue, and while it waits nothing more is read from it; a
// client whose queue stays unsent for send_timeout is dropped. Nothing here knows RTSP methods.
#include "httpd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "netutils.h"
#include "worker_thread.h"

namespace
{

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Room for a burst of senders connecting at once (a full backlog drops SYNs: the client retries
// a second later).
constexpr int listen_backlog = 16;
// Clients accepted from one listening socket in one pass at most.
constexpr int accepts_per_pass = 8;
constexpr int receive_buffer_size = 16384;
constexpr int address_buffer_size = 128;
// One second and five milliseconds: how long a pass waits for input at most.
constexpr int wait_timeout_ms = 1005;
// A client whose queued answers are not all taken this long after they were queued is dropped.
constexpr milliseconds send_timeout{1000};
// After accept failed for want of descriptors or memory, new clients wait this long in the backlog.
constexpr milliseconds accept_pause{100};
constexpr milliseconds default_idle_timeout{30000};
// Entries beyond the table for newcomers that find it full of streams: each hears why it is turned
// away (conn_refuse) instead of nothing.
constexpr int refusal_entries = 4;
// The wake-up pipe, then both listening sockets, then the clients.
constexpr int fixed_poll_entries = 3;
constexpr short ready_events = POLLIN | POLLHUP | POLLERR;

// accept() errors that concern only the pending client (it went away, or its network did): that
// client is lost, the server goes on.
constexpr int client_gone_errors[] = {EINTR,     ECONNABORTED, EPROTO,       ENETDOWN,   ENOPROTOOPT,
                                      EHOSTDOWN, ENONET,       EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
// accept() errors of a system short of descriptors or memory: the server pauses accepting.
constexpr int exhaustion_errors[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM};

bool is_one_of(int error, const int *errors, size_t count)
{
    return std::find(errors, errors + count, error) != errors + count;
}

enum class accept_result { accepted, client_lost, none_waiting, paused, failed };

} // namespace

struct httpd_connection_t {
    bool connected = false;
    // Found the table full: its first request is answered by conn_refuse, then it closes.
    bool refusing = false;
    // Its last request's answer is still to come (conn_pending).
    bool pending = false;
    // Its complete request waits unread until `parked_until` (conn_wait).
    bool parked = false;
    clock_type::time_point parked_until;
    // Closes once its queued answers are sent.
    bool closing = false;
    int socket = -1;
    void *conn = nullptr;
    http_request_t *request = nullptr;
    // Received bytes (their plaintext, with a channel) past the end of the last complete request:
    // the next pipelined requests.
    std::string input;
    // The handler's transform of the connection's bytes both ways (conn_channel), once it gave one.
    httpd_channel *channel = nullptr;
    // Answers not yet taken by the client, from `output_sent` on, queued at `output_since`.
    std::string output;
    size_t output_sent = 0;
    clock_type::time_point output_since;
    // The accept, or the last complete request.
    clock_type::time_point last_active;
    int poll_index = -1; // entry in the current pass's poll set, or -1

    bool has_output() const { return output_sent < output.size(); }
    // Nothing stands in the way of its next request but the bytes themselves.
    bool can_take_request() const { return !pending && !parked && !has_output() && !closing; }
    // Waits for its own handler, not for the client: a close of the client is watched for.
    bool waiting() const { return pending || parked; }
};

struct httpd_s {
    logger_t *logger = nullptr;
    httpd_callbacks_t callbacks = {};
    int use_rtsp = 0;
    int max_connections = 0;
    int table_size = 0; // max_connections, and the refusal entries when conn_state is set
    milliseconds idle_timeout = default_idle_timeout;
    std::unique_ptr<httpd_connection_t[]> connections;
    std::unique_ptr<pollfd[]> poll_set;

    worker_thread thread;

    int listen_fd4 = -1;
    int listen_fd6 = -1;
    // No accepting before this time (after descriptors or memory ran out); `accept_starved` from
    // the first such failure to the next client accepted, so that a shortage is logged once.
    clock_type::time_point accept_paused_until;
    bool accept_starved = false;
    // httpd_stop writes a byte to wake_write; wake_read is part of every wait of the server thread.
    int wake_read = -1;
    int wake_write = -1;

    ~httpd_s()
    {
        if (wake_read >= 0) close(wake_read);
        if (wake_write >= 0) close(wake_write);
    }

    bool evicts() const { return callbacks.conn_state != nullptr; }
    bool has_stream(void *conn) const { return callbacks.conn_state(conn) & HTTPD_CONN_STREAM; }
};

namespace
{

bool is_ready(const httpd_t *httpd, int poll_index, short events = ready_events)
{
    return poll_index >= 0 && (httpd->poll_set[poll_index].revents & events);
}

// The options of every client connection, set once on the listening sockets, from which each
// accepted socket takes them (Linux copies them), instead of five system calls per client.
// Keepalive notices a client that vanished; answers go out whole in one send each, and one must
// not wait for the ACK of the last (TCP_NODELAY).
void set_client_options(int listen_fd)
{
    netutils_set_keepalive(listen_fd);
    const int one = 1;
    setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_listeners(httpd_t *httpd)
{
    if (httpd->listen_fd4 >= 0) close(httpd->listen_fd4);
    if (httpd->listen_fd6 >= 0) close(httpd->listen_fd6);
    httpd->listen_fd4 = -1;
    httpd->listen_fd6 = -1;
}

void remove_connection(httpd_t *httpd, httpd_connection_t *connection)
{
    http_request_destroy(connection->request);
    httpd->callbacks.conn_destroy(connection->conn);
    shutdown(connection->socket, SHUT_WR);
    close(connection->socket);
    *connection = httpd_connection_t();
}

int count_connected(const httpd_t *httpd, bool refusing)
{
    int count = 0;
    for (int i = 0; i < httpd->table_size; i++) {
        const httpd_connection_t &connection = httpd->connections[i];
        if (connection.connected && connection.refusing == refusing) count++;
    }
    return count;
}

httpd_connection_t *free_entry(httpd_t *httpd)
{
    for (int i = 0; i < httpd->table_size; i++) {
        if (!httpd->connections[i].connected) return &httpd->connections[i];
    }
    return nullptr;
}

// The entry a newcomer may take when the table is full: that of the connection idle longest
// among those without a stream (or, for a refusal entry, the oldest refusal), after removing it.
httpd_connection_t *make_room(httpd_t *httpd, bool refusing)
{
    httpd_connection_t *chosen = nullptr;
    for (int i = 0; i < httpd->table_size; i++) {
        httpd_connection_t *connection = &httpd->connections[i];
        if (!connection->connected || connection->refusing != refusing || connection->pending) continue;
        if (!refusing && httpd->has_stream(connection->conn)) continue;
        if (!chosen || connection->last_active < chosen->last_active) chosen = connection;
    }
    if (!chosen) return nullptr;
    logger_log(httpd->logger, LOGGER_INFO, "Connection on socket %d gives way to a new client",
               chosen->socket);
    remove_connection(httpd, chosen);
    return chosen;
}

// Finds the entry for a new client: a free one within the table's limit, else (with eviction)
// one made free, else a refusal entry. Null when there is none.
httpd_connection_t *entry_for_newcomer(httpd_t *httpd, bool *refusing)
{
    *refusing = false;
    if (count_connected(httpd, false) < httpd->max_connections) return free_entry(httpd);
    if (!httpd->evicts()) return nullptr;
    if (httpd_connection_t *entry = make_room(httpd, false)) return entry;
    *refusing = true;
    if (count_connected(httpd, true) < refusal_entries) return free_entry(httpd);
    return make_room(httpd, true);
}

bool receive_from(httpd_t *httpd, httpd_connection_t *connection);

accept_result accept_client(httpd_t *httpd, int listen_fd, bool ipv6)
{
    alignas(sockaddr_storage) unsigned char remote_buffer[address_buffer_size] = {};
    alignas(sockaddr_storage) unsigned char local_buffer[address_buffer_size] = {};
    auto *remote_address = reinterpret_cast<sockaddr *>(remote_buffer);
    auto *local_address = reinterpret_cast<sockaddr *>(local_buffer);
    socklen_t remote_size = sizeof(remote_buffer);
    socklen_t local_size = sizeof(local_buffer);

    int fd = accept4(listen_fd, remote_address, &remote_size, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return accept_result::none_waiting;
        if (is_one_of(error, client_gone_errors, std::size(client_gone_errors)))
            return accept_result::client_lost;
        char text[128];
        const char *reason = strerror_r(error, text, sizeof text);
        if (is_one_of(error, exhaustion_errors, std::size(exhaustion_errors))) {
            if (!httpd->accept_starved)
                logger_log(httpd->logger, LOGGER_ERR, "Error accepting client, pausing: %s", reason);
            httpd->accept_starved = true;
            return accept_result::paused;
        }
        logger_log(httpd->logger, LOGGER_ERR, "Error accepting client, the server stops: %s", reason);
        return accept_result::failed;
    }
    if (httpd->accept_starved) logger_log(httpd->logger, LOGGER_INFO, "Accepting clients again");
    httpd->accept_starved = false;
    if (getsockname(fd, local_address, &local_size) < 0) {
        close(fd);
        return accept_result::client_lost;
    }
    logger_log(httpd->logger, LOGGER_INFO, "Accepted %s client on socket %d", ipv6 ? "IPv6" : "IPv4", fd);

    int local_len = 0;
    int remote_len = 0;
    const unsigned char *local = netutils_get_address(local_address, &local_len);
    const unsigned char *remote = netutils_get_address(remote_address, &remote_len);

    bool refusing = false;
    httpd_connection_t *connection = entry_for_newcomer(httpd, &refusing);
    if (!connection) {
        logger_log(httpd->logger, LOGGER_INFO, "Max connections reached");
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return accept_result::accepted;
    }

    void *conn = httpd->callbacks.conn_init(httpd->callbacks.opaque, local, local_len, remote, remote_len);
    if (!conn) {
        logger_log(httpd->logger, LOGGER_WARNING, "Connection refused for socket %d", fd);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return accept_result::accepted;
    }
    if (httpd->callbacks.conn_remote_port) {
        unsigned short port = 0;
        if (remote_address->sa_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in *>(remote_buffer)->sin_port);
        else if (remote_address->sa_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6 *>(remote_buffer)->sin6_port);
        httpd->callbacks.conn_remote_port(conn, port);
    }
    if (httpd->callbacks.conn_remote_scope && remote_address->sa_family == AF_INET6) {
        const uint32_t scope = reinterpret_cast<sockaddr_in6 *>(remote_buffer)->sin6_scope_id;
        if (scope != 0) httpd->callbacks.conn_remote_scope(conn, scope);
    }
    // Keepalive and TCP_NODELAY come from the listening socket (set_client_options).
    connection->connected = true;
    connection->refusing = refusing;
    connection->socket = fd;
    connection->conn = conn;
    connection->last_active = clock_type::now();
    // A sender writes its first request right after connecting: read it now rather than a pass
    // later (nothing there yet is no harm).
    receive_from(httpd, connection);
    return accept_result::accepted;
}

// Sends what the client's queue holds without blocking. False when the connection was removed
// (the send failed, or the last answer before a close went out).
bool flush_output(httpd_t *httpd, httpd_connection_t *connection)
{
    while (connection->has_output()) {
        ssize_t n = send(connection->socket, connection->output.data() + connection->output_sent,
                         connection->output.size() - connection->output_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            connection->output_sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // The client is gone: what it still had queued, answers and requests, goes with it.
        logger_log(httpd->logger, LOGGER_INFO, "Error in sending data");
        remove_connection(httpd, connection);
        return false;
    }
    connection->output.clear();
    connection->output_sent = 0;
    if (connection->closing) {
        remove_connection(httpd, connection);
        return false;
    }
    return true;
}

// Appends received bytes to the connection's input, through its channel when it has one. False
// when the connection was removed.
bool add_input(httpd_t *httpd, httpd_connection_t *connection, const char *bytes, size_t length)
{
    try {
        if (!connection->channel) {
            connection->input.append(bytes, length);
            return true;
        }
        if (connection->channel->decode(bytes, length, connection->input)) return true;
        logger_log(httpd->logger, LOGGER_INFO, "Channel refused the input on socket %d", connection->socket);
    } catch (const std::bad_alloc &) {
        logger_log(httpd->logger, LOGGER_ERR, "Out of memory for input on socket %d", connection->socket);
    }
    remove_connection(httpd, connection);
    return false;
}

// Right after an answer was queued: the channel the handler puts between the connection and its
// socket from now on, if it has one for it. The bytes received after the request just answered
// came through that channel already, so they go through its decode. A connection that closes
// after this answer takes no channel. False when the connection was removed.
bool take_channel(httpd_t *httpd, httpd_connection_t *connection)
{
    if (connection->channel || connection->closing || !httpd->callbacks.conn_channel) return true;
    connection->channel = httpd->callbacks.conn_channel(connection->conn);
    if (!connection->channel || connection->input.empty()) return true;
    std::string received;
    received.swap(connection->input);
    return add_input(httpd, connection, received.data(), received.size());
}

// Queues the answer (if any; through the channel, as one piece) and sends what the client takes
// at once, then takes the channel the answer may have switched on. False when the connection was
// removed.
bool deliver(httpd_t *httpd, httpd_connection_t *connection, http_response_t *response)
{
    if (!response) {
        logger_log(httpd->logger, LOGGER_INFO, "Didn't get response");
        return flush_output(httpd, connection);
    }
    int length = 0;
    const char *data = http_response_get_data(response, &length);
    if (!connection->has_output()) connection->output_since = clock_type::now();
    const size_t queued = connection->output.size();
    bool encoded = true;
    try {
        if (connection->channel)
            encoded = connection->channel->encode(data, static_cast<size_t>(length), connection->output);
        else
            connection->output.append(data, static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        logger_log(httpd->logger, LOGGER_ERR, "Out of memory for an answer on socket %d", connection->socket);
        // The answers queued before this one still go out, but nothing of this one.
        connection->output.resize(queued);
        connection->closing = true;
    }
    http_response_destroy(response);
    if (!encoded) {
        logger_log(httpd->logger, LOGGER_INFO, "Channel refused an answer on socket %d", connection->socket);
        remove_connection(httpd, connection);
        return false;
    }
    return flush_output(httpd, connection) && take_channel(httpd, connection);
}

// Delivers the answer to a request, then tells the connection's handler (conn_replied), so that
// the answer goes out before the work it does not wait for. False when the connection was removed.
bool deliver_and_tell(httpd_t *httpd, httpd_connection_t *connection, http_response_t *response)
{
    if (!deliver(httpd, connection, response)) return false;
    if (httpd->callbacks.conn_replied) httpd->callbacks.conn_replied(connection->conn);
    return true;
}

// Hands the complete request to its handler and delivers the answer. False when the connection
// was removed.
bool answer_request(httpd_t *httpd, httpd_connection_t *connection)
{
    http_response_t *response = nullptr;
    connection->last_active = clock_type::now();
    if (connection->refusing) {
        if (httpd->callbacks.conn_refuse)
            httpd->callbacks.conn_refuse(connection->conn, connection->request, &response);
        connection->closing = true;
    } else {
        httpd->callbacks.conn_request(connection->conn, connection->request, &response);
    }
    http_request_destroy(connection->request);
    connection->request = nullptr;
    if (!response && !connection->closing && httpd->callbacks.conn_pending &&
        httpd->callbacks.conn_pending(connection->conn, &response)) {
        connection->pending = true;
        return true;
    }
    return deliver_and_tell(httpd, connection, response);
}

// Hands the complete request on, or parks it while its handler says it must wait. False when the
// connection was removed.
bool hand_on(httpd_t *httpd, httpd_connection_t *connection)
{
    if (httpd->callbacks.conn_wait) {
        const int wait = httpd->callbacks.conn_wait(connection->conn, connection->request);
        if (wait > 0) {
            connection->parked = true;
            connection->parked_until = clock_type::now() + milliseconds(wait);
            return true;
        }
    }
    connection->parked = false;
    return answer_request(httpd, connection);
}

// Asks a connection whose answer is pending whether it is ready.
bool resume_pending(httpd_t *httpd, httpd_connection_t *connection)
{
    http_response_t *response = nullptr;
    if (httpd->callbacks.conn_pending(connection->conn, &response)) return true;
    connection->pending = false;
    return deliver_and_tell(httpd, connection, response);
}

// Gives the client's received bytes to its request until the request completes (then it is
// answered, and the bytes after it wait for the next pass) or the bytes run out. False when the
// connection was removed.
bool parse_input(httpd_t *httpd, httpd_connection_t *connection)
{
    while (!connection->input.empty() && connection->can_take_request()) {
        if (!connection->request) {
            connection->request = http_request_init(httpd->use_rtsp);
            if (!connection->request) {
                logger_log(httpd->logger, LOGGER_ERR, "Out of memory for a request on socket %d",
                           connection->socket);
                remove_connection(httpd, connection);
                return false;
            }
        }
        const int length = static_cast<int>(std::min<size_t>(connection->input.size(), 1 << 20));
        int used = http_request_add_data(connection->request, connection->input.data(), length);
        if (http_request_has_error(connection->request)) {
            logger_log(httpd->logger, LOGGER_INFO, "Error in parsing: %s",
                       http_request_get_error_name(connection->request));
            remove_connection(httpd, connection);
            return false;
        }
        connection->input.erase(0, static_cast<size_t>(std::max(used, 0)));
        if (!http_request_is_complete(connection->request)) {
            if (used <= 0) break;
            continue;
        }
        return hand_on(httpd, connection);
    }
    return true;
}

// One chunk from a ready client. False when the connection was removed.
bool receive_from(httpd_t *httpd, httpd_connection_t *connection)
{
    char buffer[receive_buffer_size];
    logger_log(httpd->logger, LOGGER_DEBUG, "Receiving on socket %d", connection->socket);
    ssize_t received = recv(connection->socket, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (received <= 0) {
        logger_log(httpd->logger, LOGGER_INFO, "Connection closed for socket %d", connection->socket);
        remove_connection(httpd, connection);
        return false;
    }
    if (!add_input(httpd, connection, buffer, static_cast<size_t>(received))) return false;
    return parse_input(httpd, connection);
}

// The time rules of one connection: queued answers not taken in time, and (with conn_state) no
// complete request for the idle time without a stream; and a close its handler asked for. False when the
// connection was removed.
bool check_timers(httpd_t *httpd, httpd_connection_t *connection, clock_type::time_point now)
{
    if (connection->has_output() && now - connection->output_since >= send_timeout) {
        logger_log(httpd->logger, LOGGER_INFO, "Send timed out for socket %d", connection->socket);
        remove_connection(httpd, connection);
        return false;
    }
    if (!httpd->evicts()) return true;
    const int state = httpd->callbacks.conn_state(connection->conn);
    if (state & HTTPD_CONN_CLOSE) {
        logger_log(httpd->logger, LOGGER_INFO, "Closing connection on socket %d", connection->socket);
        remove_connection(httpd, connection);
        return false;
    }
    if (!connection->pending && now - connection->last_active >= httpd->idle_timeout &&
        (connection->refusing || !(state & HTTPD_CONN_STREAM))) {
        logger_log(httpd->logger, LOGGER_INFO, "Closing idle connection on socket %d", connection->socket);
        remove_connection(httpd, connection);
        return false;
    }
    return true;
}

// Fills the poll set for one pass and says how long it may wait. The listening sockets take part
// while a newcomer can be placed and accepting is not paused; otherwise new clients wait in the
// listen backlog. A client is read only when it can take its next request.
int build_poll_set(httpd_t *httpd, nfds_t *count, int *index4, int *index6)
{
    const auto now = clock_type::now();
    auto wake_at = now + milliseconds(wait_timeout_ms);
    pollfd *set = httpd->poll_set.get();
    *count = 0;
    set[(*count)++] = {httpd->wake_read, POLLIN, 0};
    *index4 = -1;
    *index6 = -1;
    const bool room = httpd->evicts() || count_connected(httpd, false) < httpd->max_connections;
    if (room && now >= httpd->accept_paused_until) {
        *index4 = static_cast<int>(*count);
        set[(*count)++] = {httpd->listen_fd4, POLLIN, 0};
        if (httpd->listen_fd6 >= 0) {
            *index6 = static_cast<int>(*count);
            set[(*count)++] = {httpd->listen_fd6, POLLIN, 0};
        }
    } else if (room) {
        wake_at = std::min(wake_at, httpd->accept_paused_until);
    }
    for (int i = 0; i < httpd->table_size; i++) {
        httpd_connection_t *connection = &httpd->connections[i];
        connection->poll_index = -1;
        if (!connection->connected) continue;
        short events = 0;
        if (connection->can_take_request()) {
            // Bytes of a pipelined request already here: no waiting this pass.
            if (!connection->input.empty()) wake_at = now;
            events |= POLLIN;
        }
        if (connection->has_output()) {
            events |= POLLOUT;
            wake_at = std::min(wake_at, connection->output_since + send_timeout);
        }
        if (connection->pending) wake_at = std::min(wake_at, now + milliseconds(HTTPD_PENDING_POLL_MS));
        if (connection->parked) wake_at = std::min(wake_at, connection->parked_until);
        // A client that leaves while it waits is let go at once.
        if (connection->waiting()) events |= POLLRDHUP;
        if (httpd->evicts()) {
            const int state = httpd->callbacks.conn_state(connection->conn);
            // Only a connection that check_timers may close for idleness has an idle deadline; a
            // streaming one past it would otherwise make every pass wake at once.
            if (!connection->pending && (connection->refusing || !(state & HTTPD_CONN_STREAM)))
                wake_at = std::min(wake_at, connection->last_active + httpd->idle_timeout);
            // Its handler wants it closed (another connection's stream took over): this pass.
            if (state & HTTPD_CONN_CLOSE) wake_at = now;
        }
        connection->poll_index = static_cast<int>(*count);
        set[(*count)++] = {connection->socket, events, 0};
    }
    const auto wait = std::chrono::ceil<milliseconds>(wake_at - now).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, wait_timeout_ms));
}

void drain_wake_pipe(httpd_t *httpd)
{
    char bytes[16];
    while (read(httpd->wake_read, bytes, sizeof(bytes)) > 0) {
    }
}

// Serves one client after the pass's poll: its queue first, then its answer if pending, then
// its next request from what is buffered or ready.
void serve_connection(httpd_t *httpd, httpd_connection_t *connection, clock_type::time_point now)
{
    if (is_ready(httpd, connection->poll_index, POLLOUT | POLLERR | POLLHUP) && connection->has_output()) {
        if (!flush_output(httpd, connection)) return;
    }
    if (connection->waiting() && is_ready(httpd, connection->poll_index, POLLRDHUP | POLLHUP | POLLERR)) {
        logger_log(httpd->logger, LOGGER_INFO, "Connection closed for socket %d", connection->socket);
        remove_connection(httpd, connection);
        return;
    }
    if (connection->pending && !resume_pending(httpd, connection)) return;
    if (!connection->connected) return;
    if (connection->parked && now >= connection->parked_until && !hand_on(httpd, connection)) return;
    if (!connection->connected) return;
    if (connection->can_take_request()) {
        if (!connection->input.empty()) {
            if (!parse_input(httpd, connection)) return;
        } else if (is_ready(httpd, connection->poll_index, POLLIN | POLLERR | POLLHUP)) {
            if (!receive_from(httpd, connection)) return;
        }
    }
    if (connection->connected) check_timers(httpd, connection, now);
}

// One pass of the server loop. False when the loop must end.
bool serve_pass(httpd_t *httpd)
{
    {
        checked_lock lock(httpd->thread.mutex());
        if (!httpd->thread.should_run()) return false;
    }
    int index4 = -1;
    int index6 = -1;
    nfds_t count = 0;
    const int timeout = build_poll_set(httpd, &count, &index4, &index6);
    int ready = poll(httpd->poll_set.get(), count, timeout);
    if (ready < 0 && errno != EINTR) {
        char text[128];
        logger_log(httpd->logger, LOGGER_ERR, "Error in poll, the server stops: %s",
                   strerror_r(errno, text, sizeof text));
        return false;
    }
    if (ready > 0 && is_ready(httpd, 0)) {
        // A stop (or a wake-up left from an earlier one): check the run state first.
        drain_wake_pipe(httpd);
        return true;
    }
    const struct {
        int index, fd;
        bool ipv6;
    } listeners[] = {{index4, httpd->listen_fd4, false}, {index6, httpd->listen_fd6, true}};
    for (const auto &listener : listeners) {
        if (ready <= 0 || !is_ready(httpd, listener.index)) continue;
        // The listening sockets don't block: take what waits, a few a pass.
        for (int i = 0; i < accepts_per_pass; i++) {
            if (i > 0 && !httpd->evicts() && count_connected(httpd, false) >= httpd->max_connections) break;
            const accept_result result = accept_client(httpd, listener.fd, listener.ipv6);
            if (result == accept_result::failed) return false;
            if (result == accept_result::paused)
                httpd->accept_paused_until = clock_type::now() + accept_pause;
            if (result != accept_result::accepted && result != accept_result::client_lost) break;
        }
    }
    const auto now = clock_type::now();
    for (int i = 0; i < httpd->table_size; i++) {
        httpd_connection_t *connection = &httpd->connections[i];
        // A connection accepted in this pass has no entry in its poll set yet.
        if (connection->connected && connection->poll_index >= 0) serve_connection(httpd, connection, now);
    }
    if (httpd->callbacks.served) httpd->callbacks.served(httpd->callbacks.opaque);
    return true;
}

void server_thread(httpd_t *httpd)
{
    while (serve_pass(httpd)) {
    }
    for (int i = 0; i < httpd->table_size; i++) {
        httpd_connection_t *connection = &httpd->connections[i];
        if (!connection->connected) continue;
        logger_log(httpd->logger, LOGGER_INFO, "Removing connection for socket %d", connection->socket);
        remove_connection(httpd, connection);
    }
    close_listeners(httpd);
    logger_log(httpd->logger, LOGGER_INFO, "Exiting HTTP thread");
}

} // namespace

httpd_t *httpd_init(logger_t *logger, httpd_callbacks_t *callbacks, int max_connections, int use_rtsp)
{
    RAOP_ASSERT("httpd", logger);
    RAOP_ASSERT("httpd", callbacks);
    RAOP_ASSERT("httpd", max_connections > 0);

    std::unique_ptr<httpd_t> httpd(new (std::nothrow) httpd_t());
    if (!httpd) return nullptr;
    httpd->callbacks = *callbacks;
    httpd->table_size = max_connections + (httpd->evicts() ? refusal_entries : 0);
    httpd->connections.reset(new (std::nothrow) httpd_connection_t[httpd->table_size]());
    httpd->poll_set.reset(new (std::nothrow) pollfd[httpd->table_size + fixed_poll_entries]());
    if (!httpd->connections || !httpd->poll_set) return nullptr;
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) < 0) return nullptr;
    httpd->wake_read = wake[0];
    httpd->wake_write = wake[1];

    httpd->logger = logger;
    httpd->use_rtsp = use_rtsp;
    httpd->max_connections = max_connections;
    return httpd.release();
}

void httpd_set_idle_timeout(httpd_t *httpd, int milliseconds)
{
    RAOP_ASSERT("httpd", httpd);
    RAOP_ASSERT("httpd", milliseconds > 0);
    checked_lock lock(httpd->thread.mutex());
    RAOP_ASSERT("httpd", httpd->thread.can_start());
    httpd->idle_timeout = std::chrono::milliseconds(milliseconds);
}

namespace
{

// The lines httpd_start logs, kept while it holds the thread's lock and logged once it has let go
// of it: a log callback may call httpd_is_running (raop_is_running), which takes that lock.
struct start_notes {
    struct line {
        int level;
        char text[64];
    };
    line lines[4];
    int count = 0;

    void add(int level, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        if (count == static_cast<int>(std::size(lines))) return;
        line &l = lines[count++];
        l.level = level;
        va_list args;
        va_start(args, format);
        std::vsnprintf(l.text, sizeof l.text, format, args);
        va_end(args);
    }
    void log(logger_t *logger) const
    {
        for (int i = 0; i < count; i++)
            logger_log(logger, lines[i].level, "%s", lines[i].text);
    }
};

httpd_start_result start_locked(httpd_t *httpd, unsigned short *port, start_notes &notes)
    REQUIRES(httpd->thread.mutex())
{
    if (!httpd->thread.can_start()) return httpd_start_result::already_running;

    httpd->listen_fd4 = netutils_init_socket(port, 0, 0);
    if (httpd->listen_fd4 < 0) {
        notes.add(LOGGER_ERR, "Error initialising socket %d", errno);
        return httpd_start_result::socket_failed;
    }
    httpd->listen_fd6 = netutils_init_socket(port, 1, 0);
    if (httpd->listen_fd6 < 0) {
        notes.add(LOGGER_WARNING, "Error initialising IPv6 socket %d", errno);
        notes.add(LOGGER_WARNING, "Continuing without IPv6 support");
    }
    if (listen(httpd->listen_fd4, listen_backlog) < 0) {
        notes.add(LOGGER_ERR, "Error listening to IPv4 socket");
        close_listeners(httpd);
        return httpd_start_result::listen_failed;
    }
    if (httpd->listen_fd6 >= 0 && listen(httpd->listen_fd6, listen_backlog) < 0) {
        notes.add(LOGGER_ERR, "Error listening to IPv6 socket");
        close_listeners(httpd);
        return httpd_start_result::listen_failed;
    }
    for (int fd : {httpd->listen_fd4, httpd->listen_fd6}) {
        if (fd < 0) continue;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        set_client_options(fd);
    }
    notes.add(LOGGER_INFO, "Initialized server socket(s)");

    httpd->accept_paused_until = {};
    httpd->accept_starved = false;
    if (!httpd->thread.start([httpd] { server_thread(httpd); })) {
        close_listeners(httpd);
        notes.add(LOGGER_ERR, "Error creating server thread");
        return httpd_start_result::thread_failed;
    }
    return httpd_start_result::started;
}

} // namespace

httpd_start_result httpd_start(httpd_t *httpd, unsigned short *port)
{
    RAOP_ASSERT("httpd", httpd);
    RAOP_ASSERT("httpd", port);
    start_notes notes;
    httpd_start_result result;
    {
        checked_lock lock(httpd->thread.mutex());
        result = start_locked(httpd, port, notes);
    }
    notes.log(httpd->logger);
    return result;
}

int httpd_is_running(httpd_t *httpd)
{
    RAOP_ASSERT("httpd", httpd);
    checked_lock lock(httpd->thread.mutex());
    return httpd->thread.is_running();
}

void httpd_stop(httpd_t *httpd)
{
    RAOP_ASSERT("httpd", httpd);
    httpd->thread.stop([httpd] {
        // A full pipe (bytes left from stops the thread never saw) wakes the thread just the same.
        const char wake = 0;
        [[maybe_unused]] ssize_t written = write(httpd->wake_write, &wake, 1);
    });
}

void httpd_destroy(httpd_t *httpd)
{
    if (!httpd) return;
    httpd_stop(httpd);
    delete httpd;
}
