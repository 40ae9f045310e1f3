// SPDX-License-Identifier: MIT
// raop: the receiver. raop_init/raop_start make the connection server (httpd) and plug in the three
// connection callbacks at the end of this file; every RTSP request of a connection comes to
// handle_request on the server thread, which authenticates it, signs an Apple-Challenge and calls
// the method's handler from method_handlers. A connection holds at most one RTP session
// (raop_conn_t::raop_rtp): ANNOUNCE makes it, SETUP starts it, TEARDOWN, a new ANNOUNCE or the
// connection's end destroys it. Handlers answer with a status only where the sender must act on
// it; what they refuse otherwise is logged and answered 200 (docs/DESIGN.md, "RTSP failures").
#include "raop.h"

#include "digest.h"
#include "httpd.h"
#include "logger.h"
#include "netutils.h"
#include "raop_conn.h"
#include "raop_rtp.h"
#include "raop_stream.h"
#include "rsakey.h"
#include "sdp.h"
#include "utils.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

struct raop_s {
    raop_callbacks_t callbacks{};
    // Timed delivery (raop_set_timed_callbacks); set only while the receiver is stopped.
    bool timed = false;
    raop_timed_callbacks_t timed_callbacks{};
    logger_t *logger = nullptr;
    httpd_t *httpd = nullptr;
    rsakey_t *rsakey = nullptr;
    unsigned char hwaddr[6] = {};
    int hwaddrlen = 0;
    char password[65] = {};
    std::atomic<int> paced{1}; // streams started from now on hand out audio no faster than real time
};

namespace
{

struct raop_conn_t {
    raop_t *raop = nullptr;
    raop_rtp_t *raop_rtp = nullptr;
    raop_stream_t *stream = nullptr; // the session's
    std::unique_ptr<unsigned char[]> local;
    int local_len = 0;
    std::unique_ptr<unsigned char[]> remote;
    int remote_len = 0;
    unsigned short remote_port = 0; // 0: not known
    char nonce[33] = {};
};

constexpr const char *digest_realm = "AppleTV";
constexpr const char *public_methods =
    "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER";
constexpr const char *session_id = "EADFEDAB";
constexpr int aes_length = 16;
constexpr int max_min_latency = 44100 * 60;

// The response under construction: status and headers in the order they go on the wire.
struct reply {
    int code = 200;
    const char *reason = "OK";
    std::vector<std::pair<const char *, std::string>> headers;

    void add(const char *name, std::string value) { headers.emplace_back(name, std::move(value)); }
    void fail(int status, const char *text)
    {
        code = status;
        reason = text;
    }
};

// Text for a "%s" placeholder of a value that may be absent.
const char *text_or_null(const char *text)
{
    return text ? text : "(null)";
}

void log_address(logger_t *logger, const char *which, const unsigned char *a, int length)
{
    if (length == 4) {
        logger_log(logger, LOGGER_INFO, "%s: %d.%d.%d.%d", which, a[0], a[1], a[2], a[3]);
    } else if (length == 16) {
        logger_log(logger, LOGGER_INFO,
                   "%s: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", which, a[0],
                   a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14],
                   a[15]);
    }
}

void destroy_session(raop_conn_t *conn)
{
    if (!conn->raop_rtp) return;
    raop_rtp_stop(conn->raop_rtp);
    raop_rtp_destroy(conn->raop_rtp);
    conn->raop_rtp = nullptr;
    conn->stream = nullptr;
}

// Reads "<key><number>" at the start of `piece` into `port`; false when it does not match.
bool read_port(const char *piece, const char *key, unsigned short &port)
{
    size_t key_length = std::strlen(key);
    if (std::strncmp(piece, key, key_length) != 0) return false;
    const char *digits = piece + key_length;
    unsigned short value = 0;
    auto [end, error] = std::from_chars(digits, digits + std::strlen(digits), value);
    if (error != std::errc() || end == digits) return false;
    port = value;
    return true;
}

// The frames of a=min-latency: digits only, at most about a minute of audio; else none.
int read_min_latency(const char *text)
{
    if (!text) return 0;
    int value = 0;
    auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
    if (error != std::errc() || end == text || *end != '\0' || value < 0 || value > max_min_latency) return 0;
    return value;
}

int output_latency(const raop_t *raop)
{
    if (raop->timed && raop->timed_callbacks.output_latency > 0) return raop->timed_callbacks.output_latency;
    return raop_stream_default_output_latency;
}

// Gives the new session its stream: the host's callbacks, the sender's identity and latency.
void attach_stream(raop_conn_t *conn, const char *min_latency)
{
    raop_t *raop = conn->raop;
    raop_stream_config config;
    config.callbacks = raop->callbacks;
    config.timed = raop->timed;
    config.timed_callbacks = raop->timed_callbacks;
    if (conn->remote_len == 4 || conn->remote_len == 16) {
        config.sender.address_len = conn->remote_len;
        std::memcpy(config.sender.address, conn->remote.get(), static_cast<size_t>(conn->remote_len));
    }
    config.sender.port = conn->remote_port;
    config.min_latency = read_min_latency(min_latency);
    config.output_latency = output_latency(raop);
    auto *stream = new (std::nothrow) raop_stream_t(config);
    if (!stream) {
        destroy_session(conn);
        return;
    }
    conn->stream = stream;
    raop_rtp_set_stream(conn->raop_rtp, stream);
}

void handle_announce(raop_conn_t *conn, http_request_t *request, reply &)
{
    raop_t *raop = conn->raop;
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    if (!data) return;

    std::unique_ptr<sdp_t, decltype(&sdp_destroy)> sdp(sdp_init(data, datalen), &sdp_destroy);
    if (!sdp) return;
    const char *remote = sdp_get_connection(sdp.get());
    const char *fmtp = sdp_get_fmtp(sdp.get());
    const char *rsaaeskey = sdp_get_rsaaeskey(sdp.get());
    const char *aesiv = sdp_get_aesiv(sdp.get());
    logger_log(raop->logger, LOGGER_DEBUG, "connection: %s", text_or_null(remote));
    logger_log(raop->logger, LOGGER_DEBUG, "fmtp: %s", text_or_null(fmtp));
    // Both travel in clear in the SDP; the key is useless without the private key.
    logger_log(raop->logger, LOGGER_DEBUG, "rsaaeskey: %s", text_or_null(rsaaeskey));
    logger_log(raop->logger, LOGGER_DEBUG, "aesiv: %s", text_or_null(aesiv));

    // Neither key nor IV: the sender streams without encryption.
    const bool encrypted = rsaaeskey || aesiv;
    unsigned char aeskey[aes_length] = {};
    unsigned char aesiv_bytes[aes_length] = {};
    bool keys_usable = true;
    if (encrypted) {
        int aeskeylen = rsakey_decrypt(raop->rsakey, aeskey, aes_length, rsaaeskey);
        int aesivlen = rsakey_parseiv(raop->rsakey, aesiv_bytes, aes_length, aesiv);
        logger_log(raop->logger, LOGGER_DEBUG, "aeskeylen: %d", aeskeylen);
        logger_log(raop->logger, LOGGER_DEBUG, "aesivlen: %d", aesivlen);
        if (aeskeylen != aes_length || aesivlen != aes_length) {
            logger_log(raop->logger, LOGGER_ERR, "Refusing stream whose AES key or IV does not decode");
            keys_usable = false;
        }
    }

    destroy_session(conn);
    if (keys_usable && remote && fmtp) {
        conn->raop_rtp = raop_rtp_init(raop->logger, &raop->callbacks, remote, fmtp,
                                       encrypted ? aeskey : nullptr, encrypted ? aesiv_bytes : nullptr);
        // The stream's packets come from the RTSP peer, whatever address the SDP names.
        if (conn->raop_rtp) {
            raop_rtp_set_sender(conn->raop_rtp, conn->remote.get(), conn->remote_len);
            raop_rtp_set_paced(conn->raop_rtp, raop->paced);
        }
    }
    if (conn->raop_rtp) attach_stream(conn, sdp_get_min_latency(sdp.get()));
    OPENSSL_cleanse(aeskey, sizeof aeskey);
    OPENSSL_cleanse(aesiv_bytes, sizeof aesiv_bytes);
}

void handle_setup(raop_conn_t *conn, http_request_t *request, reply &answer)
{
    raop_t *raop = conn->raop;
    unsigned short control_rport = 0, timing_rport = 0;
    unsigned short control_lport = 0, timing_lport = 0, data_lport = 0;

    const char *transport = http_request_get_header(request, "Transport");
    if (!transport) {
        logger_log(raop->logger, LOGGER_ERR, "SETUP without Transport header");
        answer.fail(400, "Bad Request");
        return;
    }
    logger_log(raop->logger, LOGGER_INFO, "Transport: %s", transport);
    if (!conn->raop_rtp) {
        logger_log(raop->logger, LOGGER_ERR, "SETUP without an announced stream");
        answer.fail(455, "Method Not Valid in This State");
        return;
    }

    const bool use_udp = std::strncmp(transport, "RTP/AVP/TCP", 11) != 0;
    if (use_udp) {
        std::string copy = transport;
        char *cursor = copy.data();
        while (char *piece = utils_strsep(&cursor, ";")) {
            if (read_port(piece, "control_port=", control_rport))
                logger_log(raop->logger, LOGGER_DEBUG, "Found remote control port: %hu", control_rport);
            if (read_port(piece, "timing_port=", timing_rport))
                logger_log(raop->logger, LOGGER_DEBUG, "Found remote timing port: %hu", timing_rport);
        }
    }
    raop_rtp_start(conn->raop_rtp, use_udp, control_rport, timing_rport, &control_lport, &timing_lport,
                   &data_lport);

    char buffer[1024] = {};
    if (use_udp) {
        std::snprintf(
            buffer, sizeof buffer - 1,
            "RTP/AVP/UDP;unicast;mode=record;timing_port=%hu;events;control_port=%hu;server_port=%hu",
            timing_lport, control_lport, data_lport);
    } else {
        std::snprintf(buffer, sizeof buffer - 1,
                      "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=%u",
                      static_cast<unsigned>(data_lport));
    }
    logger_log(raop->logger, LOGGER_INFO, "Responding with %s", buffer);
    answer.add("Transport", buffer);
    answer.add("Session", session_id);
}

void handle_set_parameter(raop_conn_t *conn, http_request_t *request, reply &)
{
    raop_t *raop = conn->raop;
    const char *content_type = http_request_get_header(request, "Content-Type");
    if (!content_type) return;
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);

    if (std::strcmp(content_type, "text/parameters") == 0) {
        // The body as text: it ends at its first NUL, like any C string.
        const std::string text = data ? std::string(data, static_cast<size_t>(datalen)) : std::string();
        if (data && conn->raop_rtp && std::strncmp(text.c_str(), "volume: ", 8) == 0) {
            float volume = std::strtof(text.c_str() + 8, nullptr);
            raop_rtp_set_volume(conn->raop_rtp, volume);
        }
    } else if (std::strcmp(content_type, "image/jpeg") == 0) {
        logger_log(raop->logger, LOGGER_INFO, "Got image data of %d bytes", datalen);
        if (conn->raop_rtp) raop_rtp_set_coverart(conn->raop_rtp, data, datalen);
    } else if (std::strcmp(content_type, "application/x-dmap-tagged") == 0) {
        logger_log(raop->logger, LOGGER_INFO, "Got metadata of %d bytes", datalen);
        if (conn->raop_rtp) raop_rtp_set_metadata(conn->raop_rtp, data, datalen);
    }
}

void handle_flush(raop_conn_t *conn, http_request_t *request, reply &)
{
    int next_seq = -1;
    const char *rtpinfo = http_request_get_header(request, "RTP-Info");
    if (rtpinfo) {
        logger_log(conn->raop->logger, LOGGER_INFO, "Flush with RTP-Info: %s", rtpinfo);
        if (std::strncmp(rtpinfo, "seq=", 4) == 0) {
            // Digits up to the first other character; a number too large for a sequence number
            // keeps a value outside 0 to 65535, which flushes the whole buffer.
            long value = 0;
            for (const char *p = rtpinfo + 4; *p >= '0' && *p <= '9'; p++)
                value = value > 65535 ? value : value * 10 + (*p - '0');
            next_seq = static_cast<int>(value);
        }
    }
    if (conn->raop_rtp) raop_rtp_flush(conn->raop_rtp, next_seq);
}

void handle_teardown(raop_conn_t *conn, http_request_t *, reply &answer)
{
    answer.add("Connection", "close");
    destroy_session(conn);
}

// Some senders connect the interleaved TCP stream right after SETUP and treat the answer to
// RECORD as the sign that it is up; answering before the stream was accepted races their set-up.
// So RECORD on a TCP session waits for the data connection first, once and briefly.
constexpr int record_wait_ms = 200;

void handle_record(raop_conn_t *conn, http_request_t *, reply &answer)
{
    if (conn->raop_rtp) raop_rtp_wait_connected(conn->raop_rtp, record_wait_ms);
    if (!conn->stream) return;
    conn->stream->record();
    answer.add("Audio-Latency", std::to_string(output_latency(conn->raop)));
}

void handle_options(raop_conn_t *, http_request_t *, reply &answer)
{
    answer.add("Public", public_methods);
}

struct method_handler {
    const char *method;
    void (*handle)(raop_conn_t *conn, http_request_t *request, reply &answer);
};

// Methods with work of their own; every other method is answered with the plain 200.
constexpr method_handler method_handlers[] = {
    {"OPTIONS", handle_options}, {"ANNOUNCE", handle_announce},
    {"SETUP", handle_setup},     {"SET_PARAMETER", handle_set_parameter},
    {"FLUSH", handle_flush},     {"TEARDOWN", handle_teardown},
    {"RECORD", handle_record},
};

http_response_t *build_response(const reply &answer)
{
    http_response_t *response = http_response_init("RTSP/1.0", answer.code, answer.reason);
    if (!response) return nullptr;
    for (const auto &[name, value] : answer.headers)
        http_response_add_header(response, name, value.c_str());
    http_response_finish(response, nullptr, 0);
    return response;
}

void handle_request(raop_conn_t *conn, http_request_t *request, http_response_t **response)
{
    raop_t *raop = conn->raop;
    const char *method = http_request_get_method(request);
    const char *cseq = http_request_get_header(request, "CSeq");
    if (!method || !cseq) return;
    const char *url = http_request_get_url(request);
    if (!url) url = "";

    reply answer;
    bool refused = false;
    if (raop->password[0]) {
        const char *authorization = http_request_get_header(request, "Authorization");
        if (authorization) {
            // Not the header itself: with the nonce, its Digest response lets anyone who reads
            // the log test password guesses offline.
            logger_log(raop->logger, LOGGER_DEBUG, "Our nonce: %s", conn->nonce);
            logger_log(raop->logger, LOGGER_DEBUG, "Authorization: %zu bytes", std::strlen(authorization));
        }
        if (digest_is_valid(digest_realm, raop->password, conn->nonce, method, url, authorization)) {
            logger_log(raop->logger, LOGGER_DEBUG, "AUTHENTICATION SUCCESS!");
        } else {
            refused = true;
            answer.fail(401, "Unauthorized");
            answer.add("WWW-Authenticate",
                       std::string("Digest realm=\"") + digest_realm + "\", nonce=\"" + conn->nonce + "\"");
        }
    }
    answer.add("CSeq", cseq);
    answer.add("Apple-Jack-Status", "connected; type=analog");

    const char *challenge = http_request_get_header(request, "Apple-Challenge");
    if (challenge && !refused) {
        char signature[512] = {};
        rsakey_sign(raop->rsakey, signature, sizeof signature, challenge, conn->local.get(), conn->local_len,
                    raop->hwaddr, raop->hwaddrlen);
        answer.add("Apple-Response", signature);
        logger_log(raop->logger, LOGGER_DEBUG, "Got challenge: %s", challenge);
        logger_log(raop->logger, LOGGER_DEBUG, "Got response: %s", signature);
    }

    if (!refused) {
        for (const auto &handler : method_handlers) {
            if (std::strcmp(method, handler.method) == 0) {
                handler.handle(conn, request, answer);
                break;
            }
        }
    }

    *response = build_response(answer);
    logger_log(raop->logger, LOGGER_DEBUG, "Got request %s with URL %s", method, url);
}

void *conn_init(void *opaque, const unsigned char *local, int local_len, const unsigned char *remote,
                int remote_len)
{
    auto *raop = static_cast<raop_t *>(opaque);
    auto *conn = new (std::nothrow) raop_conn_t();
    if (!conn) return nullptr;
    conn->raop = raop;
    log_address(raop->logger, "Local", local, local_len);
    log_address(raop->logger, "Remote", remote, remote_len);

    conn->local.reset(new (std::nothrow) unsigned char[static_cast<size_t>(local_len)]);
    RAOP_ASSERT("raop", conn->local);
    conn->remote.reset(new (std::nothrow) unsigned char[static_cast<size_t>(remote_len)]);
    RAOP_ASSERT("raop", conn->remote);
    if (local_len > 0) std::memcpy(conn->local.get(), local, static_cast<size_t>(local_len));
    if (remote_len > 0) std::memcpy(conn->remote.get(), remote, static_cast<size_t>(remote_len));
    conn->local_len = local_len;
    conn->remote_len = remote_len;

    digest_generate_nonce(conn->nonce, sizeof conn->nonce);
    return conn;
}

void conn_request(void *opaque, http_request_t *request, http_response_t **response)
{
    try {
        handle_request(static_cast<raop_conn_t *>(opaque), request, response);
    } catch (...) {
        // Out of memory while building the answer: the request goes unanswered.
    }
}

void conn_destroy(void *opaque)
{
    auto *conn = static_cast<raop_conn_t *>(opaque);
    raop_rtp_destroy(conn->raop_rtp);
    delete conn;
}

// Releases what raop_init made, in the reverse order.
void release(raop_t *raop)
{
    httpd_destroy(raop->httpd);
    rsakey_destroy(raop->rsakey);
    if (raop->logger) logger_destroy(raop->logger);
    OPENSSL_cleanse(raop->password, sizeof raop->password);
    delete raop;
    netutils_cleanup();
}

} // namespace

raop_t *raop_init(int max_clients, raop_callbacks_t *callbacks, const char *pemkey)
{
    RAOP_ASSERT("raop", callbacks);
    RAOP_ASSERT("raop", pemkey);
    RAOP_ASSERT("raop", max_clients > 0);
    RAOP_ASSERT("raop", max_clients < 100);

    if (netutils_init() < 0) return nullptr;
    if (!callbacks->audio_open || !callbacks->audio_write || !callbacks->audio_close) {
        netutils_cleanup();
        return nullptr;
    }
    auto *raop = new (std::nothrow) raop_t();
    if (!raop) {
        netutils_cleanup();
        return nullptr;
    }
    raop->logger = logger_init();

    httpd_callbacks_t httpd_cbs = {};
    httpd_cbs.opaque = raop;
    httpd_cbs.conn_init = conn_init;
    httpd_cbs.conn_request = conn_request;
    httpd_cbs.conn_destroy = conn_destroy;
    raop->httpd = httpd_init(raop->logger, &httpd_cbs, max_clients, 1);
    raop->callbacks = *callbacks;
    if (raop->httpd) raop->rsakey = rsakey_init_pem(pemkey);
    if (!raop->httpd || !raop->rsakey) {
        release(raop);
        return nullptr;
    }
    return raop;
}

raop_t *raop_init_from_keyfile(int max_clients, raop_callbacks_t *callbacks, const char *keyfile)
{
    RAOP_ASSERT("raop", keyfile);
    char *pemstr = nullptr;
    int length = utils_read_file(&pemstr, keyfile);
    if (length < 0) return nullptr;
    raop_t *raop = raop_init(max_clients, callbacks, pemstr);
    OPENSSL_cleanse(pemstr, static_cast<size_t>(length));
    std::free(pemstr);
    return raop;
}

void raop_destroy(raop_t *raop)
{
    if (!raop) return;
    raop_stop(raop);
    release(raop);
}

void raop_set_paced(raop_t *raop, int paced)
{
    RAOP_ASSERT("raop", raop);
    raop->paced = paced != 0;
}

int raop_is_running(raop_t *raop)
{
    RAOP_ASSERT("raop", raop);
    return httpd_is_running(raop->httpd);
}

void raop_set_log_level(raop_t *raop, int level)
{
    RAOP_ASSERT("raop", raop);
    logger_set_level(raop->logger, level);
}

void raop_set_log_callback(raop_t *raop, raop_log_callback_t callback)
{
    RAOP_ASSERT("raop", raop);
    logger_set_callback(raop->logger, callback);
}

int raop_start(raop_t *raop, unsigned short *port, const char *hwaddr, int hwaddrlen, const char *password)
{
    RAOP_ASSERT("raop", raop);
    RAOP_ASSERT("raop", port);
    RAOP_ASSERT("raop", hwaddr);

    if (hwaddrlen < 0 || hwaddrlen > 6) return -1;
    // The server thread reads the address and password: leave them alone while it runs.
    if (httpd_is_running(raop->httpd)) return 0;
    std::memset(raop->password, 0, sizeof raop->password);
    if (password) {
        size_t length = std::strlen(password);
        if (length > sizeof raop->password - 1) return -1;
        std::memcpy(raop->password, password, length);
    }
    std::memcpy(raop->hwaddr, hwaddr, static_cast<size_t>(hwaddrlen));
    raop->hwaddrlen = hwaddrlen;
    return httpd_start(raop->httpd, port);
}

int raop_set_timed_callbacks(raop_t *raop, const raop_timed_callbacks_t *callbacks)
{
    RAOP_ASSERT("raop", raop);
    if (httpd_is_running(raop->httpd)) return -2;
    if (!callbacks) {
        raop->timed = false;
        raop->timed_callbacks = {};
        return 0;
    }
    if (callbacks->size < sizeof(raop_timed_callbacks_t)) return -1;
    raop_timed_callbacks_t copy = *callbacks; // the fields of this version
    if (!copy.stream_open || copy.output_latency < 0) return -1;
    if (copy.delivery == RAOP_DELIVERY_PUSH) {
        if (!copy.audio_timed) return -1;
    } else if (copy.delivery != RAOP_DELIVERY_PULL) {
        return -1;
    }
    raop->timed_callbacks = copy;
    raop->timed = true;
    return 0;
}

void raop_stop(raop_t *raop)
{
    RAOP_ASSERT("raop", raop);
    httpd_stop(raop->httpd);
}

void *raop_conn_init(raop_t *raop, const unsigned char *local, int local_len, const unsigned char *remote,
                     int remote_len)
{
    RAOP_ASSERT("raop", raop);
    return conn_init(raop, local, local_len, remote, remote_len);
}

void raop_conn_request(void *conn, http_request_t *request, http_response_t **response)
{
    conn_request(conn, request, response);
}

void raop_conn_destroy(void *conn)
{
    conn_destroy(conn);
}
