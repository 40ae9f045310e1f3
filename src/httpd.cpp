// SPDX-License-Identifier: MIT
// httpd: the connection server. One thread (worker_thread) polls the wake-up pipe, the IPv4 and
// IPv6 listening sockets and a fixed table of clients; each pass accepts while the table has room,
// reads every ready client into its http_request, and hands each complete request to the owner's
// conn_request before the next one is parsed (pipelined requests are answered in order). A client
// whose answers stay unsent for SEND_TIMEOUT is dropped, so one slow reader cannot stall the rest.
// Nothing here knows RTSP methods.
#include "httpd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>

#include "netutils.h"
#include "worker_thread.h"

namespace
{

constexpr int LISTEN_BACKLOG = 5;
constexpr int RECEIVE_BUFFER_SIZE = 1024;
constexpr int ADDRESS_BUFFER_SIZE = 128;
// One second and five milliseconds: how long a pass waits for input at most.
constexpr int WAIT_TIMEOUT_MS = 1005;
// A client that leaves the answers to one received chunk unsent for this long in all is dropped,
// so it can't stall the others.
constexpr std::chrono::milliseconds SEND_TIMEOUT{1000};
// The wake-up pipe, then both listening sockets, then the clients.
constexpr int FIXED_POLL_ENTRIES = 3;
constexpr short READY_EVENTS = POLLIN | POLLHUP | POLLERR;

// accept() errors that concern only the pending client (it went away, or its network did): that
// client is lost, the server goes on.
constexpr int CLIENT_GONE_ERRORS[] = {EINTR,     ECONNABORTED, EPROTO,       ENETDOWN,   ENOPROTOOPT,
                                      EHOSTDOWN, ENONET,       EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};

} // namespace

struct httpd_connection_t {
    int connected;
    int socket;
    void *conn;
    http_request_t *request;
    int poll_index; // entry in the current pass's poll set, or -1
};

struct httpd_s {
    logger_t *logger = nullptr;
    httpd_callbacks_t callbacks = {};
    int use_rtsp = 0;
    int max_connections = 0;
    int open_connections = 0;
    std::unique_ptr<httpd_connection_t[]> connections;
    std::unique_ptr<pollfd[]> poll_set;

    worker_thread thread;

    int listen_fd4 = -1;
    int listen_fd6 = -1;
    // httpd_stop writes a byte to wake_write; wake_read is part of every wait of the server thread.
    int wake_read = -1;
    int wake_write = -1;

    ~httpd_s()
    {
        if (wake_read >= 0) close(wake_read);
        if (wake_write >= 0) close(wake_write);
    }
};

namespace
{

bool is_ready(const httpd_t *httpd, int poll_index)
{
    return poll_index >= 0 && (httpd->poll_set[poll_index].revents & READY_EVENTS);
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
    connection->request = nullptr;
    httpd->callbacks.conn_destroy(connection->conn);
    shutdown(connection->socket, SHUT_WR);
    close(connection->socket);
    connection->connected = 0;
    connection->socket = -1;
    connection->conn = nullptr;
    httpd->open_connections--;
}

// Result -1: accept failed; 0: the client was dropped; 1: accepted (or refused for want of room).
int accept_client(httpd_t *httpd, int listen_fd, bool ipv6)
{
    alignas(sockaddr_storage) unsigned char remote_buffer[ADDRESS_BUFFER_SIZE] = {};
    alignas(sockaddr_storage) unsigned char local_buffer[ADDRESS_BUFFER_SIZE] = {};
    auto *remote_address = reinterpret_cast<sockaddr *>(remote_buffer);
    auto *local_address = reinterpret_cast<sockaddr *>(local_buffer);
    socklen_t remote_size = sizeof(remote_buffer);
    socklen_t local_size = sizeof(local_buffer);

    int fd = accept(listen_fd, remote_address, &remote_size);
    if (fd < 0) {
        for (int error : CLIENT_GONE_ERRORS) {
            if (errno == error) return 0;
        }
        return -1;
    }
    if (getsockname(fd, local_address, &local_size) < 0) {
        close(fd);
        return 0;
    }
    logger_log(httpd->logger, LOGGER_INFO, "Accepted %s client on socket %d", ipv6 ? "IPv6" : "IPv4", fd);

    int local_len = 0;
    int remote_len = 0;
    const unsigned char *local = netutils_get_address(local_address, &local_len);
    const unsigned char *remote = netutils_get_address(remote_address, &remote_len);

    httpd_connection_t *connection = nullptr;
    for (int i = 0; i < httpd->max_connections && !connection; i++) {
        if (!httpd->connections[i].connected) connection = &httpd->connections[i];
    }
    if (!connection) {
        logger_log(httpd->logger, LOGGER_INFO, "Max connections reached");
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return 1;
    }

    void *conn = httpd->callbacks.conn_init(httpd->callbacks.opaque, local, local_len, remote, remote_len);
    if (!conn) {
        logger_log(httpd->logger, LOGGER_WARNING, "Connection refused for socket %d", fd);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return 1;
    }
    httpd->open_connections++;
    connection->socket = fd;
    connection->connected = 1;
    connection->conn = conn;
    connection->request = nullptr;
    connection->poll_index = -1;
    return 1;
}

using send_clock = std::chrono::steady_clock;

// Sends without blocking and waits for room while `*deadline` allows; the deadline is set at the
// first wait of a chunk's answers and shared by all of them, so a client that takes its answers a
// little at a time can't hold the server longer than SEND_TIMEOUT either. False when the time ran
// out and the client must be dropped.
bool send_response(httpd_t *httpd, int fd, const char *data, int length, send_clock::time_point *deadline)
{
    int sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            logger_log(httpd->logger, LOGGER_INFO, "Error in sending data");
            return true;
        }
        const auto now = send_clock::now();
        if (*deadline == send_clock::time_point::max()) *deadline = now + SEND_TIMEOUT;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        pollfd writable = {fd, POLLOUT, 0};
        if (left <= 0 || poll(&writable, 1, static_cast<int>(left)) == 0) {
            logger_log(httpd->logger, LOGGER_INFO, "Send timed out for socket %d", fd);
            return false;
        }
    }
    return true;
}

// Hands the complete request to the handler and sends its response. False when the connection
// was removed.
bool answer_request(httpd_t *httpd, httpd_connection_t *connection, send_clock::time_point *deadline)
{
    http_response_t *response = nullptr;
    httpd->callbacks.conn_request(connection->conn, connection->request, &response);
    http_request_destroy(connection->request);
    connection->request = nullptr;
    if (!response) {
        logger_log(httpd->logger, LOGGER_INFO, "Didn't get response");
        return true;
    }
    int length = 0;
    const char *data = http_response_get_data(response, &length);
    bool delivered = send_response(httpd, connection->socket, data, length, deadline);
    http_response_destroy(response);
    if (!delivered) remove_connection(httpd, connection);
    return delivered;
}

void new_request(httpd_t *httpd, httpd_connection_t *connection)
{
    connection->request = http_request_init(httpd->use_rtsp);
    RAOP_ASSERT("httpd", connection->request);
}

// One chunk from a ready client. A chunk may end one request and hold the next ones (pipelining):
// each request object takes the bytes of its own message, and the rest goes to the next one.
void receive_from(httpd_t *httpd, httpd_connection_t *connection)
{
    char buffer[RECEIVE_BUFFER_SIZE];
    if (!connection->request) new_request(httpd, connection);

    logger_log(httpd->logger, LOGGER_DEBUG, "Receiving on socket %d", connection->socket);
    ssize_t received = recv(connection->socket, buffer, sizeof(buffer), 0);
    if (received <= 0) {
        logger_log(httpd->logger, LOGGER_INFO, "Connection closed for socket %d", connection->socket);
        remove_connection(httpd, connection);
        return;
    }

    int length = static_cast<int>(received);
    int offset = 0;
    auto deadline = send_clock::time_point::max();
    for (;;) {
        int used = http_request_add_data(connection->request, buffer + offset, length - offset);
        if (http_request_has_error(connection->request)) {
            logger_log(httpd->logger, LOGGER_INFO, "Error in parsing: %s",
                       http_request_get_error_name(connection->request));
            remove_connection(httpd, connection);
            return;
        }
        if (!http_request_is_complete(connection->request)) return;
        if (!answer_request(httpd, connection, &deadline)) return;
        offset += used;
        if (used <= 0 || offset >= length) return;
        new_request(httpd, connection);
    }
}

// Fills the poll set for one pass. The listening sockets take part only while the table has
// room; otherwise new clients wait in the listen backlog.
nfds_t build_poll_set(httpd_t *httpd, int *index4, int *index6)
{
    pollfd *set = httpd->poll_set.get();
    nfds_t count = 0;
    set[count++] = {httpd->wake_read, POLLIN, 0};
    *index4 = -1;
    *index6 = -1;
    if (httpd->open_connections < httpd->max_connections) {
        *index4 = static_cast<int>(count);
        set[count++] = {httpd->listen_fd4, POLLIN, 0};
        if (httpd->listen_fd6 >= 0) {
            *index6 = static_cast<int>(count);
            set[count++] = {httpd->listen_fd6, POLLIN, 0};
        }
    }
    for (int i = 0; i < httpd->max_connections; i++) {
        httpd_connection_t *connection = &httpd->connections[i];
        connection->poll_index = -1;
        if (!connection->connected) continue;
        connection->poll_index = static_cast<int>(count);
        set[count++] = {connection->socket, POLLIN, 0};
    }
    return count;
}

void drain_wake_pipe(httpd_t *httpd)
{
    char bytes[16];
    while (read(httpd->wake_read, bytes, sizeof(bytes)) > 0) {
    }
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
    nfds_t count = build_poll_set(httpd, &index4, &index6);
    int ready = poll(httpd->poll_set.get(), count, WAIT_TIMEOUT_MS);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return true;
    if (ready < 0) {
        logger_log(httpd->logger, LOGGER_INFO, "Error in select");
        return false;
    }
    if (is_ready(httpd, 0)) {
        // A stop (or a wake-up left from an earlier one): check the run state first.
        drain_wake_pipe(httpd);
        return true;
    }
    if (is_ready(httpd, index4)) {
        int result = accept_client(httpd, httpd->listen_fd4, false);
        if (result < 0) return false;
        if (result == 0) return true;
    }
    if (is_ready(httpd, index6)) {
        int result = accept_client(httpd, httpd->listen_fd6, true);
        if (result < 0) return false;
        if (result == 0) return true;
    }
    for (int i = 0; i < httpd->max_connections; i++) {
        httpd_connection_t *connection = &httpd->connections[i];
        if (connection->connected && is_ready(httpd, connection->poll_index)) receive_from(httpd, connection);
    }
    return true;
}

void server_thread(httpd_t *httpd)
{
    while (serve_pass(httpd)) {
    }
    for (int i = 0; i < httpd->max_connections; i++) {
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
    httpd->connections.reset(new (std::nothrow) httpd_connection_t[max_connections]());
    httpd->poll_set.reset(new (std::nothrow) pollfd[max_connections + FIXED_POLL_ENTRIES]());
    if (!httpd->connections || !httpd->poll_set) return nullptr;
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) < 0) return nullptr;
    httpd->wake_read = wake[0];
    httpd->wake_write = wake[1];

    httpd->logger = logger;
    httpd->callbacks = *callbacks;
    httpd->use_rtsp = use_rtsp;
    httpd->max_connections = max_connections;
    return httpd.release();
}

int httpd_start(httpd_t *httpd, unsigned short *port)
{
    RAOP_ASSERT("httpd", httpd);
    RAOP_ASSERT("httpd", port);
    checked_lock lock(httpd->thread.mutex());
    if (!httpd->thread.can_start()) return 0;

    httpd->listen_fd4 = netutils_init_socket(port, 0, 0);
    if (httpd->listen_fd4 < 0) {
        logger_log(httpd->logger, LOGGER_ERR, "Error initialising socket %d", errno);
        return -1;
    }
    httpd->listen_fd6 = netutils_init_socket(port, 1, 0);
    if (httpd->listen_fd6 < 0) {
        logger_log(httpd->logger, LOGGER_WARNING, "Error initialising IPv6 socket %d", errno);
        logger_log(httpd->logger, LOGGER_WARNING, "Continuing without IPv6 support");
    }
    if (listen(httpd->listen_fd4, LISTEN_BACKLOG) < 0) {
        logger_log(httpd->logger, LOGGER_ERR, "Error listening to IPv4 socket");
        close_listeners(httpd);
        return -2;
    }
    if (httpd->listen_fd6 >= 0 && listen(httpd->listen_fd6, LISTEN_BACKLOG) < 0) {
        logger_log(httpd->logger, LOGGER_ERR, "Error listening to IPv6 socket");
        close_listeners(httpd);
        return -2;
    }
    logger_log(httpd->logger, LOGGER_INFO, "Initialized server socket(s)");

    if (!httpd->thread.start([httpd] { server_thread(httpd); })) {
        close_listeners(httpd);
        logger_log(httpd->logger, LOGGER_ERR, "Error creating server thread");
        return -3;
    }
    return 1;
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
