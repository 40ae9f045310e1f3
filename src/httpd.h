// SPDX-License-Identifier: MIT
/* httpd: the TCP connection server under the RTSP dialogue. It owns its listening sockets (IPv4,
 * and IPv6 where available), one server thread and a fixed table of client connections; the
 * caller owns the logger and supplies the connection callbacks (three required, the others
 * optional), which all run on the server thread, one at a time. A connection's handler may put a
 * channel (httpd_channel, its own) between the socket and the requests and answers.
 * httpd_start, httpd_stop and httpd_is_running may be called from any thread. */
#ifndef RAOP_HTTPD_H
#define RAOP_HTTPD_H

#include <cstddef>
#include <string>

#include "contract.h"
#include "http_request.h"
#include "http_response.h"
#include "logger.h"

class httpd_channel;

#ifdef __cplusplus
extern "C" {
#endif

typedef struct httpd_s httpd_t;

/* Flags of conn_state: the connection holds a stream; its handler wants it closed. */
enum { HTTPD_CONN_STREAM = 1, HTTPD_CONN_CLOSE = 2 };

/* How often a pending answer (conn_pending) is asked for at least. */
enum { HTTPD_PENDING_POLL_MS = 5 };

/* The server copies this record at creation. The first four fields are required; the others
 * may be null, which leaves their feature off. */
typedef struct httpd_callbacks_s {
    void *opaque;
    /* A client was accepted. `local` and `remote` are raw address bytes (4 or 16; an IPv4 client
     * reached through IPv6 gives 4), valid only during the call. The result is the connection's
     * context; null refuses the client, whose socket is then closed without conn_destroy. */
    void *(*conn_init)(void *opaque, const unsigned char *local, int local_len, const unsigned char *remote,
                       int remote_len);
    /* One complete request. `*response` is null on entry; set it to a finished response (the
     * server takes it over and sends it) or leave it null. The request stays the server's. */
    void (*conn_request)(void *conn, http_request_t *request, http_response_t **response);
    /* The connection ended: the client left, its request could not be parsed, its responses could
     * not be delivered, it stayed idle, it gave way to a newcomer, or the server stopped. */
    void (*conn_destroy)(void *conn);
    /* Asked after a conn_request that left `*response` null: 1 while the answer is still to come
     * (the server reads nothing more from that client and asks again on each later pass, at least
     * every HTTPD_PENDING_POLL_MS), 0 once it is done, with the answer in `*response` or none. */
    int (*conn_pending)(void *conn, http_response_t **response);
    /* The connection's HTTPD_CONN_* flags, asked on every pass. When set, a connection without a
     * stream that completes no request for the idle time is closed, and when the table is full
     * the one idle longest without a stream and without a pending answer gives way to a newcomer;
     * with none to give way, the newcomer's first request goes to conn_refuse and the connection
     * closes after that answer. A client that closes while its answer is pending is noticed. */
    int (*conn_state)(void *conn);
    /* Answers the first request of a connection that found no room (conn_init was called for it). */
    void (*conn_refuse)(void *conn, http_request_t *request, http_response_t **response);
    /* Optional: the client's port (host byte order), told right after conn_init accepted it. */
    void (*conn_remote_port)(void *conn, unsigned short port);
    /* Optional: the scope (interface index) of an IPv6 client's address, told right after
     * conn_init accepted it when it is not 0 (a link-local client). */
    void (*conn_remote_scope)(void *conn, unsigned scope_id);
    /* Optional: asked for each complete request before conn_request: how many milliseconds it must
     * wait unread (0: hand it on now). While a request waits, nothing more is read from that
     * client, a close of the client is noticed at once, and with conn_state the connection may give
     * way to a newcomer as one without a stream does; once the time is up it is asked again. */
    int (*conn_wait)(void *conn, http_request_t *request);
    /* Optional: the answer to the connection's last request has been handed to its socket (or
     * queued, when the client does not take it at once). For work that the answer need not wait
     * for; it runs before anything more is read from that client. */
    void (*conn_replied)(void *conn);
    /* Optional: called with `opaque` at the end of every pass of the server thread (at least once a
     * second), for work of the handler's own that comes due with time. */
    void (*served)(void *opaque);
    /* Optional: asked right after each answer to a request is queued (and before conn_replied):
     * the channel the connection's bytes go through from then on, both ways, or null for none yet.
     * Once a connection has a channel it keeps it (not asked again); one that closes after the
     * answer (a refusal) is not asked. Bytes already received after the request that was just
     * answered are passed through the channel's decode too. */
    httpd_channel *(*conn_channel)(void *conn);
} httpd_callbacks_t;

/* A stopped server with room for `max_connections` (> 0) clients; request objects are made in
 * RTSP mode when `use_rtsp` is nonzero. Null when memory or the wake-up pipe can't be had. */
httpd_t *httpd_init(logger_t *logger, httpd_callbacks_t *callbacks, int max_connections, int use_rtsp);

/* How long a connection without a stream may complete no request before it is closed (only with
 * conn_state); 30 seconds unless set. Call while the server is stopped. */
void httpd_set_idle_timeout(httpd_t *httpd, int milliseconds);

/* What httpd_start did. */
enum class httpd_start_result {
    started,
    already_running, // not stopped: nothing changed
    socket_failed,   // the IPv4 socket can't be opened (the port is in use?)
    listen_failed,   // a socket can't listen
    thread_failed,   // the server thread can't be created
};

/* Opens the listening sockets on *port (host byte order, 0 lets the system choose; IPv6 on the
 * same number) and starts the server thread; *port receives the bound port. On failure no
 * socket stays open. */
httpd_start_result httpd_start(httpd_t *httpd, unsigned short *port);

/* 1 from a successful start until the end of the matching stop, else 0; also 0 once the server
 * thread ended by itself (it logs why at error level). */
int httpd_is_running(httpd_t *httpd);

/* Wakes and joins the server thread, which first removes every connection, then closes the
 * listening sockets. Does nothing when the server is not running. */
void httpd_stop(httpd_t *httpd);

/* Stops the server and frees it. Null is ignored. */
void httpd_destroy(httpd_t *httpd);

#ifdef __cplusplus
}
#endif

// A transform of one connection's bytes both ways (the encrypted channel after a pairing). It is
// the connection handler's: it lives until that connection's conn_destroy, and httpd calls it only
// on the server thread.
class httpd_channel
{
  public:
    virtual ~httpd_channel() = default;
    // Bytes read from the client: appends the plaintext they complete to `plaintext` (bytes of an
    // incomplete unit wait inside the channel). False: the connection is removed at once; nothing
    // more of it is parsed or answered (the channel logged why).
    virtual bool decode(const char *bytes, size_t length, std::string &plaintext) = 0;
    // One whole answer as the client must get it: appends the wire bytes to `wire`. False: the
    // connection ends (nothing of the answer is sent).
    virtual bool encode(const char *answer, size_t length, std::string &wire) = 0;
};

#endif
