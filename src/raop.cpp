// SPDX-License-Identifier: MIT
// raop: the receiver. raop_init/raop_start make the connection server (httpd) and plug in its
// connection callbacks; every RTSP request of a connection comes to handle_request on the server
// thread, which authenticates it, signs an Apple-Challenge and dispatches it through method_table.
// A connection holds at most one RTP session (raop_conn_t::raop_rtp): ANNOUNCE makes it, SETUP
// starts it, TEARDOWN, a new ANNOUNCE, a take-over or the connection's end destroys it; a stream
// the host ended (raop_stream_end) closes its connection (conn_state). A request
// the receiver refuses is answered with an error status at once (the rule above method_table;
// docs/DESIGN.md, "RTSP failures"). Answers that must wait (RECORD for its data connection, answers
// to an address that guessed passwords) are held and given out by conn_pending, never slept for;
// work that an answer need not wait for (the UDP sockets after ANNOUNCE, the receive thread after
// SETUP) comes once it has gone out, in conn_replied.
// AirPlay 2 takes the same road behind a door of its own: POST /pair-setup pairs the connection
// (ap2_session: pairing, the encrypted channel httpd puts in front of the connection, the event
// listener), then SETUP in property lists (ap2_plist) makes and keys the same RTP session; the rest
// of the dialogue is AirPlay 1's.
#include "raop.h"

#include "address_book.h"
#include "ap2_plist.h"
#include "ap2_session.h"
#include "c_ptr.h"
#include "digest.h"
#include "httpd.h"
#include "logger.h"
#include "netutils.h"
#include "raop_conn.h"
#include "raop_identity.h"
#include "raop_rtp.h"
#include "raop_stream.h"
#include "rsakey.h"
#include "sdp.h"
#include "utils.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct raop_conn_t;

// What each source address may do (stream starts, guesses, pacing bursts) is remembered for at most
// this many addresses at once (address_book).
constexpr size_t book_addresses = RAOP_GUESS_ADDRESSES;
// A session counts as playing, for a second sender and for the slots, once its sender's audio
// came, or while it is young: `announce_grace` after its ANNOUNCE without a SETUP, `setup_grace`
// after its SETUP or RECORD.
constexpr seconds announce_grace{10};
constexpr seconds setup_grace{5};
// Wrong passwords are summed up in one line at most this often.
constexpr seconds failure_summary_time{10};
// Addresses told apart in one summary at most.
constexpr size_t failure_summary_addresses = 4096;

// Wrong passwords since the last summary line.
struct failure_summary {
    unsigned count = 0;
    std::set<std::string> addresses;
    clock_type::time_point since = clock_type::now();
};

} // namespace

struct raop_s {
    raop_callbacks_t callbacks{};
    // Timed delivery (raop_set_timed_callbacks); set only while the receiver is stopped.
    bool timed = false;
    raop_timed_callbacks_t timed_callbacks{};
    raop_coverart_callback_t coverart_callback = nullptr; // set only while the receiver is stopped
    logger_t *logger = nullptr;
    httpd_t *httpd = nullptr;
    rsakey_t *rsakey = nullptr;
    unsigned char hwaddr[6] = {};
    int hwaddrlen = 0;
    char password[65] = {};
    std::atomic<int> paced{1}; // streams started from now on hand out audio no faster than real time
    std::atomic<bool> answer_challenges{true}; // Apple-Challenge is answered

    // The server thread's own (or the raop_conn_* caller's).
    std::vector<raop_conn_t *> conns;
    address_book addresses{book_addresses};
    failure_summary failures;
    // Streams an address starts in a row, and how often one more comes back (tests raise them).
    int stream_burst = address_entry::stream_burst;
    milliseconds stream_refill = address_entry::stream_refill;

    std::mutex host_lock; // guards the host's second-sender callback
    raop_second_sender_callback_t second_sender = nullptr;
    void *second_sender_host = nullptr;

    // AirPlay 2 pairing, set only while the receiver is stopped (raop_identity.h): the PIN the
    // host set (empty: none) and the long-term identity, made here unless the host gives its own.
    char pairing_pin[17] = {};
    identity long_term = [] {
        std::optional<identity> made = identity::generate();
        if (!made) throw std::bad_alloc(); // raop_init then says memory ran out
        return std::move(*made);
    }();
};

namespace
{

struct raop_conn_t {
    raop_t *raop = nullptr;
    raop_rtp_t *raop_rtp = nullptr;
    raop_stream_t *stream = nullptr; // the session's
    unsigned char local[16] = {};
    int local_len = 0;
    unsigned char remote[16] = {};
    int remote_len = 0;
    unsigned short remote_port = 0;           // of the RTSP connection; 0 when not known
    unsigned remote_scope = 0;                // of a link-local IPv6 sender's address; 0 otherwise
    std::string address;                      // the remote address as text, for log lines and the host
    std::shared_ptr<address_entry> entry;     // what its address may still do
    std::optional<pace_pool::hold> pace_hold; // while the connection has a session
    char nonce[33] = {};                      // made by authenticate when a password first asks for it
    bool authenticated = false;
    // The stream's data arrives over TCP: RECORD is answered once that connection is up.
    bool tcp_data = false;
    // Another connection's stream took over: httpd closes this connection.
    bool close_requested = false;
    // The last ANNOUNCE or SETUP was refused: RECORD is refused too, until a stream is set up.
    bool stream_refused = false;
    // The session's ANNOUNCE, and its last SETUP or RECORD (none yet: nullopt): while young, a
    // session counts as playing before its audio comes.
    clock_type::time_point announced;
    std::optional<clock_type::time_point> set_up;
    // An answer held back until `pending_until` (or, for RECORD over TCP, until the data
    // connection is up, whichever comes first).
    struct held_answer;
    std::unique_ptr<held_answer> pending;
    // Work that the last answer did not wait for, done once it has gone out (conn_replied): the
    // UDP sockets of a stream just announced (its SETUP then finds them open), the receive thread
    // of a stream just set up (its sockets hold what comes meanwhile).
    bool open_after_reply = false;
    struct receive_start {
        int use_udp;
        unsigned short control_rport, timing_rport;
    };
    std::optional<receive_start> start_after_reply;
    // The AirPlay 2 side, from the connection's first POST /pair-setup on.
    std::unique_ptr<ap2_session> ap2;
};

// ---------------------------------------------------------------------------------------------
// Statuses and answers

enum class status {
    ok,
    bad_request,
    unauthorized,
    unsupported_media_type,
    not_found,
    not_enough_bandwidth,
    method_not_valid_in_this_state,
    internal_server_error,
    not_implemented,
};

struct status_row {
    status name;
    int code;
    const char *reason;
};

constexpr status_row status_table[] = {
    {status::ok, 200, "OK"},
    {status::bad_request, 400, "Bad Request"},
    {status::unauthorized, 401, "Unauthorized"},
    {status::not_found, 404, "Not Found"},
    {status::unsupported_media_type, 415, "Unsupported Media Type"},
    {status::not_enough_bandwidth, 453, "Not Enough Bandwidth"},
    {status::method_not_valid_in_this_state, 455, "Method Not Valid in This State"},
    {status::internal_server_error, 500, "Internal Server Error"},
    {status::not_implemented, 501, "Not Implemented"},
};

const status_row &row_of(status name)
{
    for (const status_row &row : status_table) {
        if (row.name == name) return row;
    }
    return status_table[0];
}

// The response under construction: status and headers in the order they go on the wire.
struct reply {
    status result = status::ok;
    std::vector<std::pair<const char *, std::string>> headers;
    // The handler holds the answer back: for RECORD over TCP, until the data connection is up.
    bool wait_for_data = false;
    // A refused SETUP left the running stream as it was.
    bool stream_kept = false;
    // No answer at all: the connection closes without one.
    bool silent = false;
    std::string content_type; // of the body, when there is one
    std::vector<uint8_t> body;

    void add(const char *name, std::string value) { headers.emplace_back(name, std::move(value)); }
    void fail(status name) { result = name; }
    bool failed() const { return result != status::ok; }
};

struct raop_conn_t::held_answer {
    reply answer;
    clock_type::time_point until;
};

http_response_t *build_response(const reply &answer)
{
    const status_row &row = row_of(answer.result);
    http_response_t *response = http_response_init("RTSP/1.0", row.code, row.reason);
    if (!response) return nullptr;
    for (const auto &[name, value] : answer.headers)
        http_response_add_header(response, name, value.c_str());
    if (!answer.body.empty()) http_response_add_header(response, "Content-Type", answer.content_type.c_str());
    http_response_finish(response, reinterpret_cast<const char *>(answer.body.data()),
                         static_cast<int>(answer.body.size()));
    return response;
}

// ---------------------------------------------------------------------------------------------
// Helpers

constexpr const char *digest_realm = "AppleTV";
constexpr const char *session_id = "EADFEDAB";
constexpr int aes_length = 16;
constexpr int max_min_latency = 44100 * 60;
// Some senders connect the interleaved TCP stream right after SETUP and treat the answer to
// RECORD as the sign that it is up; answering before the stream was accepted races their set-up.
// So RECORD on a TCP session is answered once the data connection is up, or after this long.
constexpr milliseconds record_wait{200};
// An AirPlay 2 FLUSH at most this many packets behind the stream's next one, or this many ahead of
// it (about a second of packets not read yet), drops nothing (see handle_flush).
constexpr int flush_behind = 256;
constexpr int flush_ahead = 128;

// Sample rates taken from senders: the rates sound devices play.
constexpr unsigned long playable_rates[] = {22050, 32000, 44100, 48000, 88200, 96000};

// Text for a "%s" placeholder of a value that may be absent.
const char *text_or_null(const char *text)
{
    return text ? text : "(null)";
}

std::string address_text(const unsigned char *a, int length)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (length == 4 || length == 16) inet_ntop(length == 4 ? AF_INET : AF_INET6, a, text, sizeof text);
    return text;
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

std::string address_key(const raop_conn_t *conn)
{
    return std::string(reinterpret_cast<const char *>(conn->remote), static_cast<size_t>(conn->remote_len));
}

void destroy_session(raop_conn_t *conn)
{
    if (!conn->raop_rtp) return;
    raop_rtp_stop(conn->raop_rtp);
    raop_rtp_destroy(conn->raop_rtp);
    conn->raop_rtp = nullptr;
    conn->stream = nullptr;
    conn->pace_hold.reset();
    conn->tcp_data = false;
    conn->open_after_reply = false;
    conn->start_after_reply.reset();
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

// Gives the new session its stream: the host's callbacks, the sender's identity, protocol and
// latency.
void attach_stream(raop_conn_t *conn, const char *min_latency, int protocol)
{
    raop_t *raop = conn->raop;
    raop_stream_config config;
    config.callbacks = raop->callbacks;
    config.timed = raop->timed;
    config.timed_callbacks = raop->timed_callbacks;
    if (conn->remote_len == 4 || conn->remote_len == 16) {
        config.sender.address_len = conn->remote_len;
        std::memcpy(config.sender.address, conn->remote, static_cast<size_t>(conn->remote_len));
    }
    config.sender.port = conn->remote_port;
    config.protocol = protocol;
    config.min_latency = read_min_latency(min_latency);
    config.output_latency = output_latency(raop);
    raop_stream_t *stream = nullptr;
    try {
        stream = new raop_stream_t(config); // its timeline allocates as it is made
    } catch (const std::bad_alloc &) {
    }
    if (!stream) {
        destroy_session(conn);
        return;
    }
    conn->stream = stream;
    raop_rtp_set_stream(conn->raop_rtp, stream);
}

// ---------------------------------------------------------------------------------------------
// Handlers. The rule they follow: a request that the receiver refuses, or cannot act on, is
// answered at once with an error status (4xx for what the sender sent or the state it is in, 5xx
// for the receiver's own failure) and a log line; it is never answered 200 to fail later. A
// request that only informs or asks (OPTIONS, GET_PARAMETER, SET_PARAMETER, FLUSH, RECORD or
// TEARDOWN without a stream, POST /feedback) is answered 200: senders use them as keep-alives.
// RECORD after a refused ANNOUNCE or SETUP is refused too (455); a method or path the receiver
// does not serve is answered 501 or 404.

// The connection's address may start another stream: its budget, shared by all the address's
// connections, refills with time.
bool take_stream_budget(raop_conn_t *conn)
{
    return conn->entry->take_stream(clock_type::now(), conn->raop->stream_burst, conn->raop->stream_refill);
}

// Whether the connection's session counts as playing: its sender's audio came, or it is young.
bool counts_as_playing(const raop_conn_t *conn, clock_type::time_point now)
{
    if (!conn->raop_rtp) return false;
    if (raop_rtp_audio_started(conn->raop_rtp)) return true;
    if (conn->set_up) return now - *conn->set_up < setup_grace;
    return now - conn->announced < announce_grace;
}

// Asks the host, while another connection's stream plays, whether this one may start; on
// take-over, the others' streams end and their connections close. False when refused.
bool second_sender_allowed(raop_conn_t *conn)
{
    raop_t *raop = conn->raop;
    raop_second_sender_callback_t callback = nullptr;
    void *host = nullptr;
    {
        std::lock_guard<std::mutex> lock(raop->host_lock);
        callback = raop->second_sender;
        host = raop->second_sender_host;
    }
    if (!callback) return true;
    raop_conn_t *playing = nullptr;
    const auto now = clock_type::now();
    for (raop_conn_t *other : raop->conns) {
        if (other != conn && !other->close_requested && counts_as_playing(other, now)) {
            playing = other;
            break;
        }
    }
    if (!playing) return true;
    const int decision = callback(host, conn->address.c_str(), playing->address.c_str());
    if (decision == RAOP_SECOND_SENDER_REFUSE) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing a stream from %s while %s plays",
                   conn->address.c_str(), playing->address.c_str());
        return false;
    }
    if (decision == RAOP_SECOND_SENDER_TAKE_OVER) {
        for (raop_conn_t *other : raop->conns) {
            if (other == conn || !other->raop_rtp) continue;
            logger_log(raop->logger, LOGGER_INFO, "Stream from %s gives way to %s", other->address.c_str(),
                       conn->address.c_str());
            destroy_session(other);
            other->close_requested = true;
        }
    }
    return true;
}

// A new stream from the connection: within its address's stream budget and the host's choice
// when another sender plays; otherwise the answer is 453 (the refusal logged).
bool may_start_stream(raop_conn_t *conn, reply &answer)
{
    if (!take_stream_budget(conn)) {
        logger_log(conn->raop->logger, LOGGER_WARNING, "Refusing stream: %s opened too many in a row",
                   conn->address.c_str());
        answer.fail(status::not_enough_bandwidth);
        return false;
    }
    if (!second_sender_allowed(conn)) {
        answer.fail(status::not_enough_bandwidth);
        return false;
    }
    return true;
}

// The format is one this receiver plays, 16-bit stereo at a rate of playable_rates: ALAC (its fmtp,
// with an AppleLossless rtpmap or none) or L16 (an rtpmap "L16/<rate>/2"). Then `buffer_format` is
// what raop_rtp_init takes as its fmtp: the fmtp for ALAC; for L16 "L16/<rate>/<channels>
// <frames per packet>" (raop_buffer.h: RAOP_BUFFER_PCM_FORMAT), with the frames per packet of an
// ALAC fmtp beside it (senders send one with L16 too), else 352. Otherwise the refusal is logged
// and its status returned.
status format_playable(raop_t *raop, const char *rtpmap, const char *fmtp, std::string &buffer_format)
{
    constexpr unsigned long l16_frames_per_packet = 352;
    // Encoding names compare without regard to case.
    auto same_name = [](const char *a, const char *b) { return strcasecmp(a, b) == 0; };
    auto rate_playable = [](unsigned long rate) {
        return std::find(std::begin(playable_rates), std::end(playable_rates), rate) !=
               std::end(playable_rates);
    };

    sdp_rtpmap_t map = {};
    if (rtpmap && sdp_parse_rtpmap(rtpmap, &map) < 0) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing stream whose format does not read: %s", rtpmap);
        return status::unsupported_media_type;
    }
    sdp_alac_format_t format = {};
    const bool fmtp_read = fmtp && sdp_parse_alac_format(fmtp, &format) == 0;
    if (rtpmap && same_name(map.encoding, "L16")) {
        if (map.channels != 2 || !rate_playable(map.rate)) {
            logger_log(raop->logger, LOGGER_WARNING, "Refusing stream format: L16, %lu channels, %lu Hz",
                       map.channels, map.rate);
            return status::unsupported_media_type;
        }
        const unsigned long frames = fmtp_read ? format.frame_length : l16_frames_per_packet;
        buffer_format = "L16/" + std::to_string(map.rate) + "/" + std::to_string(map.channels) + " " +
                        std::to_string(frames);
        return status::ok;
    }
    if (rtpmap && !same_name(map.encoding, "AppleLossless")) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing stream format: %s", rtpmap);
        return status::unsupported_media_type;
    }
    if (!fmtp) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing stream without connection or format line");
        return status::bad_request;
    }
    if (!fmtp_read) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing stream whose format does not read: %s", fmtp);
        return status::unsupported_media_type;
    }
    if (format.bit_depth != 16 || format.channels != 2 || !rate_playable(format.sample_rate)) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing stream format: %lu-bit, %lu channels, %lu Hz",
                   format.bit_depth, format.channels, format.sample_rate);
        return status::unsupported_media_type;
    }
    buffer_format = fmtp;
    return status::ok;
}

// Makes the connection's RTP session for a stream of `buffer_format` (raop_rtp_init's fmtp) and
// its stream; conn->raop_rtp stays null when either can't be made.
void make_session(raop_conn_t *conn, const char *remote, const std::string &buffer_format,
                  const unsigned char *aeskey, const unsigned char *aesiv, const char *min_latency,
                  int protocol)
{
    raop_t *raop = conn->raop;
    conn->raop_rtp =
        raop_rtp_init(raop->logger, &raop->callbacks, remote, buffer_format.c_str(), aeskey, aesiv);
    if (!conn->raop_rtp) return;
    // The stream's packets come from the RTSP peer, whatever address the SDP names.
    raop_rtp_set_sender(conn->raop_rtp, conn->remote, conn->remote_len);
    raop_rtp_set_sender_scope(conn->raop_rtp, conn->remote_scope);
    raop_rtp_set_paced(conn->raop_rtp, raop->paced);
    // A burst ahead of real time is the address's, whatever its connections.
    raop_rtp_set_pace_pool(conn->raop_rtp, conn->entry->pace);
    conn->pace_hold.emplace(conn->entry->pace);
    raop_rtp_set_coverart_callback(conn->raop_rtp, raop->coverart_callback);
    attach_stream(conn, min_latency, protocol);
}

void handle_announce(raop_conn_t *conn, http_request_t *request, reply &answer)
{
    raop_t *raop = conn->raop;
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    if (!data) {
        logger_log(raop->logger, LOGGER_WARNING, "ANNOUNCE without a session description");
        answer.fail(status::bad_request);
        return;
    }

    c_ptr<sdp_t, sdp_destroy> sdp(sdp_init(data, datalen));
    if (!sdp) {
        logger_log(raop->logger, LOGGER_ERR, "Out of memory for a session description");
        answer.fail(status::internal_server_error);
        return;
    }
    const char *remote = sdp_get_connection(sdp.get());
    const char *rtpmap = sdp_get_rtpmap(sdp.get());
    const char *fmtp = sdp_get_fmtp(sdp.get());
    const char *rsaaeskey = sdp_get_rsaaeskey(sdp.get());
    const char *aesiv = sdp_get_aesiv(sdp.get());
    logger_log(raop->logger, LOGGER_DEBUG, "connection: %s", text_or_null(remote));
    logger_log(raop->logger, LOGGER_DEBUG, "rtpmap: %s", text_or_null(rtpmap));
    logger_log(raop->logger, LOGGER_DEBUG, "fmtp: %s", text_or_null(fmtp));
    // Both travel in clear in the SDP; the key is useless without the private key.
    logger_log(raop->logger, LOGGER_DEBUG, "rsaaeskey: %s", text_or_null(rsaaeskey));
    logger_log(raop->logger, LOGGER_DEBUG, "aesiv: %s", text_or_null(aesiv));

    // A new ANNOUNCE ends the connection's stream, whatever becomes of the new one.
    destroy_session(conn);
    if (!remote || (!rtpmap && !fmtp)) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing stream without connection or format line");
        answer.fail(status::bad_request);
        return;
    }
    std::string buffer_format;
    const status playable = format_playable(raop, rtpmap, fmtp, buffer_format);
    if (playable != status::ok) {
        answer.fail(playable);
        return;
    }

    // Neither key nor IV: the sender streams without encryption.
    const bool encrypted = rsaaeskey || aesiv;
    unsigned char aeskey[aes_length] = {};
    unsigned char aesiv_bytes[aes_length] = {};
    if (encrypted) {
        int aeskeylen = rsakey_decrypt(raop->rsakey, aeskey, aes_length, rsaaeskey);
        int aesivlen = rsakey_parseiv(raop->rsakey, aesiv_bytes, aes_length, aesiv);
        logger_log(raop->logger, LOGGER_DEBUG, "aeskeylen: %d", aeskeylen);
        logger_log(raop->logger, LOGGER_DEBUG, "aesivlen: %d", aesivlen);
        if (aeskeylen != aes_length || aesivlen != aes_length) {
            logger_log(raop->logger, LOGGER_ERR, "Refusing stream whose AES key or IV does not decode");
            answer.fail(status::bad_request);
        }
    }
    if (!answer.failed()) may_start_stream(conn, answer);
    if (!answer.failed()) {
        make_session(conn, remote, buffer_format, encrypted ? aeskey : nullptr,
                     encrypted ? aesiv_bytes : nullptr, sdp_get_min_latency(sdp.get()),
                     RAOP_PROTOCOL_AIRPLAY1);
        if (!conn->raop_rtp) {
            logger_log(raop->logger, LOGGER_WARNING, "Refusing stream the session can't be made for");
            answer.fail(status::bad_request);
        } else {
            conn->open_after_reply = true;
            conn->announced = clock_type::now();
            conn->set_up.reset();
        }
    }
    OPENSSL_cleanse(aeskey, sizeof aeskey);
    OPENSSL_cleanse(aesiv_bytes, sizeof aesiv_bytes);
}

void handle_ap2_setup(raop_conn_t *conn, http_request_t *request, reply &answer);

void handle_setup(raop_conn_t *conn, http_request_t *request, reply &answer)
{
    raop_t *raop = conn->raop;
    const char *content_type = http_request_get_header(request, "Content-Type");
    if (content_type && strcasecmp(content_type, "application/x-apple-binary-plist") == 0) {
        handle_ap2_setup(conn, request, answer);
        return;
    }
    unsigned short control_rport = 0, timing_rport = 0;
    unsigned short control_lport = 0, timing_lport = 0, data_lport = 0;

    const char *transport = http_request_get_header(request, "Transport");
    if (!transport) {
        logger_log(raop->logger, LOGGER_ERR, "SETUP without Transport header");
        answer.fail(status::bad_request);
        return;
    }
    logger_log(raop->logger, LOGGER_INFO, "Transport: %s", transport);
    if (!conn->raop_rtp) {
        logger_log(raop->logger, LOGGER_ERR, "SETUP without an announced stream");
        answer.fail(status::method_not_valid_in_this_state);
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
    // The sockets now, for the ports of the answer (ANNOUNCE's answer may have opened them);
    // the receive thread once the answer has gone out.
    const raop_rtp_open_result opened =
        raop_rtp_open(conn->raop_rtp, use_udp, &control_lport, &timing_lport, &data_lport);
    if (opened == raop_rtp_open_result::failed) {
        logger_log(raop->logger, LOGGER_ERR, "Refusing SETUP: the stream's sockets can't be opened");
        answer.fail(status::internal_server_error);
        return;
    }
    // A SETUP again on a running stream hears the ports it runs on; it cannot move the stream to
    // the other transport.
    if (opened == raop_rtp_open_result::other_running) {
        logger_log(raop->logger, LOGGER_ERR, "Refusing SETUP over %s: the stream runs over %s",
                   use_udp ? "UDP" : "TCP", use_udp ? "TCP" : "UDP");
        answer.fail(status::method_not_valid_in_this_state);
        answer.stream_kept = true;
        return;
    }
    if (opened == raop_rtp_open_result::opened) {
        conn->start_after_reply = raop_conn_t::receive_start{use_udp, control_rport, timing_rport};
        conn->tcp_data = !use_udp;
    }
    conn->set_up = clock_type::now();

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
    answer.add("Audio-Jack-Status", "connected; type=analog");
    answer.add("Session", session_id);
}

// ---------------------------------------------------------------------------------------------
// AirPlay 2: a transient pairing, then requests and answers in the encrypted channel, SETUP in
// binary property lists (first the session: its timing and event ports; then the stream: a
// realtime ALAC stream whose packets are sealed with its key). RECORD, FLUSH, SET_PARAMETER and
// OPTIONS are the handlers above and below, as for AirPlay 1.

constexpr const char *plist_type = "application/x-apple-binary-plist";
// The ALAC format of an AirPlay 2 realtime stream, which names only its frames per packet and
// rate: the parameters of the encoder senders use.
constexpr const char *ap2_alac_format = "96 %u 0 16 40 10 14 2 255 0 0 %u";
// Tries at ports whose answer holds no CRLF (one in some thirty thousand holds one).
constexpr int reply_tries = 8;

std::span<const uint8_t> body_of(http_request_t *request)
{
    int length = 0;
    const char *data = http_request_get_data(request, &length);
    if (!data || length <= 0) return {};
    return {reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(length)};
}

void count_guess(raop_conn_t *conn);

// Whether the pairing PIN is a secret (the host's password or its own PIN), so that its wrong
// proofs count as guesses: raop_pairing_pin's rule, without making the PIN.
bool pin_is_secret(const raop_t *raop)
{
    return raop->password[0] != '\0' ||
           (raop->pairing_pin[0] != '\0' && pair_setup::default_pin != raop->pairing_pin);
}

void handle_pair_setup(raop_conn_t *conn, http_request_t *request, reply &answer)
{
    raop_t *raop = conn->raop;
    if (!conn->ap2)
        conn->ap2 = std::make_unique<ap2_session>(raop->logger, conn->address, raop_pairing_pin(raop));
    ap2_session::pairing_answer paired = conn->ap2->pair(body_of(request));
    const bool good = paired.event == pair_setup_event::salt_sent || paired.event == pair_setup_event::paired;
    logger_log(raop->logger, good ? LOGGER_INFO : LOGGER_WARNING, "Pair-setup from %s: %s",
               conn->address.c_str(), pair_setup_event_name(paired.event));
    if (paired.event == pair_setup_event::wrong_proof && pin_is_secret(raop)) count_guess(conn);
    if (paired.event == pair_setup_event::paired) {
        // The pairing proved the PIN, which is the password when the receiver has one.
        conn->authenticated = true;
        conn->entry->authenticated = clock_type::now();
    }
    if (paired.close) conn->close_requested = true;
    answer.silent = paired.silent;
    answer.result = paired.status == 200   ? status::ok
                    : paired.status == 400 ? status::bad_request
                                           : status::internal_server_error;
    answer.content_type = "application/octet-stream";
    answer.body = std::move(paired.body);
}

// Other pairing and authentication paths: pair-verify (of a persistent pairing), PIN pairing, MFi
// and FairPlay are not served. Each is refused as a path not served (404) with a line that names
// it, never with an empty 200.
bool refuse_pairing_path(raop_conn_t *conn, const char *url, reply &answer)
{
    static constexpr const char *paths[] = {"/pair-verify", "/pair-pin-start", "/fp-setup",    "/fp-setup2",
                                            "/auth-setup",  "/pair-add",       "/pair-remove", "/pair-list"};
    for (const char *path : paths) {
        if (std::strcmp(url, path) != 0) continue;
        logger_log(conn->raop->logger, LOGGER_WARNING,
                   "Refusing POST %s from %s: only transient pair-setup is served", url,
                   conn->address.c_str());
        answer.fail(status::not_found);
        return true;
    }
    return false;
}

// The connection's address in the SDP connection form raop_rtp_init reads.
std::string connection_value(const raop_conn_t *conn)
{
    return std::string(conn->remote_len == 16 ? "IN IP6 " : "IN IP4 ") + conn->address;
}

std::string ap2_buffer_format(uint32_t frames_per_packet, uint32_t rate)
{
    char text[64];
    std::snprintf(text, sizeof text, ap2_alac_format, static_cast<unsigned>(frames_per_packet),
                  static_cast<unsigned>(rate));
    return text;
}

// SETUP's session part: a new session, as ANNOUNCE is for AirPlay 1. Its RTP session is made now, for
// a stream at the usual format (SETUP's stream part makes it again for another), with its UDP
// sockets open, so that the answer names the receiver's timing port.
void setup_ap2_session(raop_conn_t *conn, const ap2_session_setup &setup, reply &answer)
{
    raop_t *raop = conn->raop;
    ap2_session &ap2 = *conn->ap2;
    if (setup.timing_protocol != "NTP") {
        logger_log(raop->logger, LOGGER_WARNING,
                   "Refusing SETUP from %s: timing protocol \"%s\" is not served", conn->address.c_str(),
                   setup.timing_protocol.c_str());
        answer.fail(status::bad_request);
        return;
    }
    destroy_session(conn);
    ap2.events.close();
    ap2.set_up = false;
    if (!may_start_stream(conn, answer)) return;
    make_session(conn, connection_value(conn).c_str(), ap2_buffer_format(352, 44100), nullptr, nullptr,
                 nullptr, RAOP_PROTOCOL_AIRPLAY2);
    if (!conn->raop_rtp) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing stream the session can't be made for");
        answer.fail(status::internal_server_error);
        return;
    }
    conn->announced = clock_type::now();
    conn->set_up.reset();
    for (int tries = 0; tries < reply_tries; tries++) {
        unsigned short timing_lport = 0;
        if (!ap2.events.open(conn->local, conn->local_len, conn->remote_scope) ||
            raop_rtp_open(conn->raop_rtp, 1, nullptr, &timing_lport, nullptr) ==
                raop_rtp_open_result::failed) {
            logger_log(raop->logger, LOGGER_ERR, "Refusing SETUP: the session's sockets can't be opened");
            break;
        }
        std::optional<std::vector<uint8_t>> body = ap2_session_reply(ap2.events.port(), timing_lport);
        if (!body) break;
        if (ap2_has_crlf(*body)) continue; // other ports for the event listener
        ap2.set_up = true;
        ap2.sender_timing_port = setup.timing_port;
        answer.content_type = plist_type;
        answer.body = std::move(*body);
        logger_log(raop->logger, LOGGER_INFO, "AirPlay 2 session from %s: event port %hu, timing port %hu",
                   conn->address.c_str(), ap2.events.port(), timing_lport);
        return;
    }
    destroy_session(conn);
    ap2.events.close();
    answer.fail(status::internal_server_error);
}

// SETUP's stream part: a realtime ALAC stream in the session set up before.
void setup_ap2_stream(raop_conn_t *conn, const ap2_stream_setup &stream, reply &answer)
{
    raop_t *raop = conn->raop;
    ap2_session &ap2 = *conn->ap2;
    if (!ap2.set_up) {
        logger_log(raop->logger, LOGGER_ERR, "Refusing SETUP of a stream from %s: no session is set up",
                   conn->address.c_str());
        answer.fail(status::method_not_valid_in_this_state);
        return;
    }
    constexpr uint32_t realtime = 96;
    constexpr uint32_t alac = 2;
    if (stream.type != realtime || (stream.compression != 0 && stream.compression != alac) || !stream.shk) {
        logger_log(raop->logger, LOGGER_WARNING,
                   "Refusing SETUP of a stream from %s: type %u, compression %u%s (only realtime ALAC with a "
                   "key is played)",
                   conn->address.c_str(), static_cast<unsigned>(stream.type),
                   static_cast<unsigned>(stream.compression), stream.shk ? "" : ", no key");
        answer.fail(status::unsupported_media_type);
        return;
    }
    std::string buffer_format;
    const std::string fmtp = ap2_buffer_format(stream.frames_per_packet, stream.sample_rate);
    const status playable = format_playable(raop, nullptr, fmtp.c_str(), buffer_format);
    if (playable != status::ok) {
        answer.fail(playable);
        return;
    }
    // A stream after the last one's TEARDOWN, or a SETUP of a stream again once it runs, is a stream
    // start as any other (a running session takes no new key).
    const bool running = conn->raop_rtp && raop_rtp_open(conn->raop_rtp, 1, nullptr, nullptr, nullptr) ==
                                               raop_rtp_open_result::running;
    if ((!conn->raop_rtp || running) && !may_start_stream(conn, answer)) return;
    if (!conn->raop_rtp || running || stream.frames_per_packet != 352 || stream.sample_rate != 44100) {
        // None, or one made for another format than this: the RTP session (again; the timing port
        // the session's answer named was the sender's to ignore).
        destroy_session(conn);
        make_session(conn, connection_value(conn).c_str(), buffer_format, nullptr, nullptr, nullptr,
                     RAOP_PROTOCOL_AIRPLAY2);
        if (!conn->raop_rtp) {
            logger_log(raop->logger, LOGGER_WARNING, "Refusing stream the session can't be made for");
            answer.fail(status::internal_server_error);
            return;
        }
    }
    raop_rtp_set_audio_key(conn->raop_rtp, stream.shk->data());
    for (int tries = 0; tries < reply_tries; tries++) {
        unsigned short control_lport = 0, data_lport = 0;
        const raop_rtp_open_result opened =
            raop_rtp_open(conn->raop_rtp, 1, &control_lport, nullptr, &data_lport);
        if (opened == raop_rtp_open_result::failed || opened == raop_rtp_open_result::other_running) {
            logger_log(raop->logger, LOGGER_ERR, "Refusing SETUP: the stream's sockets can't be opened");
            break;
        }
        const ap2_stream_reply_entry entry{stream.type, data_lport, control_lport};
        std::optional<std::vector<uint8_t>> body = ap2_streams_reply(std::span(&entry, 1));
        if (!body) break;
        if (ap2_has_crlf(*body) && opened == raop_rtp_open_result::opened) {
            // Other ports: the sockets of the other transport close these, then new ones open.
            raop_rtp_open(conn->raop_rtp, 0, nullptr, nullptr, nullptr);
            continue;
        }
        if (opened == raop_rtp_open_result::opened)
            conn->start_after_reply =
                raop_conn_t::receive_start{1, stream.control_port, ap2.sender_timing_port};
        conn->set_up = clock_type::now();
        answer.content_type = plist_type;
        answer.body = std::move(*body);
        logger_log(
            raop->logger, LOGGER_INFO,
            "AirPlay 2 stream from %s: realtime ALAC, %u frames a packet at %u Hz; data port %hu, control "
            "port %hu",
            conn->address.c_str(), static_cast<unsigned>(stream.frames_per_packet),
            static_cast<unsigned>(stream.sample_rate), data_lport, control_lport);
        return;
    }
    answer.fail(status::internal_server_error);
}

void handle_ap2_setup(raop_conn_t *conn, http_request_t *request, reply &answer)
{
    raop_t *raop = conn->raop;
    if (!conn->ap2 || !conn->ap2->paired()) {
        logger_log(raop->logger, LOGGER_WARNING,
                   "Refusing SETUP in a property list from %s: the connection is not paired",
                   conn->address.c_str());
        answer.fail(status::method_not_valid_in_this_state);
        return;
    }
    auto parsed = ap2_parse_setup(body_of(request));
    if (const auto *error = std::get_if<ap2_plist_error>(&parsed)) {
        logger_log(raop->logger, LOGGER_WARNING, "Refusing SETUP from %s: %s", conn->address.c_str(),
                   error->what.c_str());
        answer.fail(status::bad_request);
        return;
    }
    const ap2_setup &setup = std::get<ap2_setup>(parsed);
    if (setup.session) setup_ap2_session(conn, *setup.session, answer);
    if (!answer.failed() && !setup.streams.empty()) setup_ap2_stream(conn, setup.streams.front(), answer);
}

void handle_setpeers(raop_conn_t *conn, http_request_t *request, reply &answer)
{
    auto parsed = ap2_parse_peers(body_of(request));
    if (const auto *error = std::get_if<ap2_plist_error>(&parsed)) {
        logger_log(conn->raop->logger, LOGGER_WARNING, "Refusing SETPEERS from %s: %s", conn->address.c_str(),
                   error->what.c_str());
        answer.fail(status::bad_request);
        return;
    }
    logger_log(conn->raop->logger, LOGGER_DEBUG, "SETPEERS from %s: %zu peers", conn->address.c_str(),
               std::get<std::vector<std::string>>(parsed).size());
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
    } else if (std::strncmp(content_type, "image/", 6) == 0) {
        logger_log(raop->logger, LOGGER_INFO, "Got image data of %d bytes (%s)", datalen, content_type);
        if (conn->raop_rtp) raop_rtp_set_coverart(conn->raop_rtp, content_type, data, datalen);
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
    if (!conn->raop_rtp) return;
    // An AirPlay 2 sender flushes at the packet it sends next after each progress update, with
    // audio going on: a FLUSH near where the stream is (its packets in flight not read yet, or a
    // few read already) is taken as a mark and not passed on: the host's queue and the timeline
    // stay. A FLUSH far from it flushes as for AirPlay 1.
    const int reached = conn->ap2 ? raop_rtp_next_seq(conn->raop_rtp) : -1;
    const int ahead = static_cast<int16_t>(static_cast<uint16_t>(next_seq - reached));
    if (reached >= 0 && next_seq >= 0 && next_seq <= 0xffff && ahead >= -flush_behind &&
        ahead <= flush_ahead) {
        logger_log(conn->raop->logger, LOGGER_INFO, "FLUSH at seq=%d from %s: the stream is there already",
                   next_seq, conn->address.c_str());
        return;
    }
    raop_rtp_flush(conn->raop_rtp, next_seq);
}

void handle_teardown(raop_conn_t *conn, http_request_t *request, reply &answer)
{
    if (conn->ap2 && conn->ap2->paired()) {
        // A body names the streams that end; without one the whole session does.
        auto parsed = ap2_parse_teardown(body_of(request));
        if (const auto *error = std::get_if<ap2_plist_error>(&parsed)) {
            logger_log(conn->raop->logger, LOGGER_WARNING, "Refusing TEARDOWN from %s: %s",
                       conn->address.c_str(), error->what.c_str());
            answer.fail(status::bad_request);
            return;
        }
        destroy_session(conn);
        if (std::get<std::vector<uint32_t>>(parsed).empty()) {
            conn->ap2->events.close();
            conn->ap2->set_up = false;
        }
        return;
    }
    answer.add("Connection", "close");
    destroy_session(conn);
}

void handle_record(raop_conn_t *conn, http_request_t *, reply &answer)
{
    if (conn->stream_refused) {
        logger_log(conn->raop->logger, LOGGER_ERR, "Refusing RECORD from %s: its stream was refused",
                   conn->address.c_str());
        answer.fail(status::method_not_valid_in_this_state);
        return;
    }
    if (conn->raop_rtp && conn->tcp_data && !raop_rtp_wait_connected(conn->raop_rtp, 0))
        answer.wait_for_data = true;
    if (!conn->stream) return;
    conn->set_up = clock_type::now();
    raop_rtp_record(conn->raop_rtp);
    conn->stream->record();
    answer.add("Audio-Latency", std::to_string(output_latency(conn->raop)));
}

void handle_options(raop_conn_t *conn, http_request_t *request, reply &answer);

using handler = void (*)(raop_conn_t *conn, http_request_t *request, reply &answer);

struct method_row {
    const char *name;
    handler handle;  // null: the plain 200 answer
    bool public_row; // listed in the Public header of the answer to OPTIONS
};

// The RTSP dialogue, one row per method. A method not in the table is answered 501, a POST or GET
// 404 (dispatch), but POST /feedback, which senders send as a keep-alive, 200. To add a method: a
// row here, and its name in the parser's method table if it is not there yet.
constexpr method_row method_table[] = {
    {"ANNOUNCE", handle_announce, true},
    {"SETUP", handle_setup, true},
    {"RECORD", handle_record, true},
    {"PAUSE", nullptr, true},
    {"FLUSH", handle_flush, true},
    {"TEARDOWN", handle_teardown, true},
    {"OPTIONS", handle_options, true},
    {"GET_PARAMETER", nullptr, true},
    {"SET_PARAMETER", handle_set_parameter, true},
    {"SETPEERS", handle_setpeers, false},
};

// The Public header's text: the public rows' names in table order.
const std::string &public_methods()
{
    static const std::string text = [] {
        std::string names;
        for (const method_row &row : method_table) {
            if (!row.public_row) continue;
            if (!names.empty()) names += ", ";
            names += row.name;
        }
        return names;
    }();
    return text;
}

void handle_options(raop_conn_t *, http_request_t *, reply &answer)
{
    answer.add("Public", public_methods());
}

// ---------------------------------------------------------------------------------------------
// One request: authenticate, sign the challenge, dispatch.

// Logs the wrong passwords since the last summary once `failure_summary_time` has passed.
void summarize_failures(raop_t *raop, clock_type::time_point now)
{
    failure_summary &summary = raop->failures;
    if (now - summary.since < failure_summary_time) return;
    if (summary.count > 0) {
        const bool all = summary.addresses.size() < failure_summary_addresses;
        logger_log(raop->logger, LOGGER_WARNING,
                   "Authentication failed %u times from %s%zu addresses in the last %d s", summary.count,
                   all ? "" : "at least ", summary.addresses.size(),
                   static_cast<int>(std::chrono::duration_cast<seconds>(now - summary.since).count()));
    }
    summary = failure_summary{};
    summary.since = now;
}

// Counts a wrong password from the connection's address.
void count_guess(raop_conn_t *conn)
{
    raop_t *raop = conn->raop;
    const auto now = clock_type::now();
    conn->entry->guess_failed(now);
    failure_summary &summary = raop->failures;
    if (summary.count == 0) summary.since = now;
    summary.count++;
    if (summary.addresses.size() < failure_summary_addresses) {
        try {
            summary.addresses.insert(address_key(conn));
        } catch (const std::bad_alloc &) {
        }
    }
    summarize_failures(raop, now);
}

// True when the request may go on: no password, a connection or address that authenticated
// already, or right credentials. Otherwise the answer is the challenge.
bool authenticate(raop_conn_t *conn, http_request_t *request, const char *method, const char *url,
                  reply &answer)
{
    raop_t *raop = conn->raop;
    if (!raop->password[0] || conn->authenticated) return true;
    // The connection's nonce, made on its first request that needs one.
    if (!conn->nonce[0]) digest_generate_nonce(conn->nonce, sizeof conn->nonce);
    const char *authorization = http_request_get_header(request, "Authorization");
    if (authorization) {
        // Not the header itself: with the nonce, its Digest response lets anyone who reads
        // the log test password guesses offline.
        logger_log(raop->logger, LOGGER_DEBUG, "Our nonce: %s", conn->nonce);
        logger_log(raop->logger, LOGGER_DEBUG, "Authorization: %zu bytes", std::strlen(authorization));
    }
    if (digest_is_valid(digest_realm, raop->password, conn->nonce, method, url, authorization)) {
        logger_log(raop->logger, LOGGER_DEBUG, "AUTHENTICATION SUCCESS!");
        conn->authenticated = true;
        conn->entry->authenticated = clock_type::now();
        return true;
    }
    if (authorization) {
        logger_log(raop->logger, LOGGER_WARNING, "Authentication failed for %s", conn->address.c_str());
        count_guess(conn);
    }
    answer.fail(status::unauthorized);
    answer.add("WWW-Authenticate",
               std::string("Digest realm=\"") + digest_realm + "\", nonce=\"" + conn->nonce + "\"");
    return false;
}

void sign_challenge(raop_conn_t *conn, const char *challenge, reply &answer)
{
    raop_t *raop = conn->raop;
    char signature[512] = {};
    rsakey_sign(raop->rsakey, signature, sizeof signature, challenge, conn->local, conn->local_len,
                raop->hwaddr, raop->hwaddrlen);
    answer.add("Apple-Response", signature);
    logger_log(raop->logger, LOGGER_DEBUG, "Got challenge: %s", challenge);
    logger_log(raop->logger, LOGGER_DEBUG, "Got response: %s", signature);
}

void dispatch(raop_conn_t *conn, http_request_t *request, const char *method, const char *url, reply &answer)
{
    for (const method_row &row : method_table) {
        if (std::strcmp(method, row.name) != 0) continue;
        if (row.handle) row.handle(conn, request, answer);
        if (row.handle == handle_announce || row.handle == handle_setup)
            conn->stream_refused = answer.failed() && !answer.stream_kept;
        return;
    }
    // Senders keep the connection alive with POST /feedback. Anything else is not served here, and
    // says so: a sender must not take an empty 200 for a pairing or an authentication that worked.
    if (std::strcmp(method, "POST") == 0 && std::strcmp(url, "/feedback") == 0) return;
    if (std::strcmp(method, "POST") == 0 && std::strcmp(url, "/pair-setup") == 0) {
        handle_pair_setup(conn, request, answer);
        return;
    }
    if (std::strcmp(method, "POST") == 0 && refuse_pairing_path(conn, url, answer)) return;
    const bool path = std::strcmp(method, "POST") == 0 || std::strcmp(method, "GET") == 0;
    logger_log(conn->raop->logger, LOGGER_WARNING, "Refusing %s %s from %s: %s", method, url,
               conn->address.c_str(), path ? "nothing is served there" : "the method is not implemented");
    answer.fail(path ? status::not_found : status::not_implemented);
}

// Answers now, or holds the answer back (RECORD waiting for its data connection) for conn_pending
// to give out later.
void handle_request(raop_conn_t *conn, http_request_t *request, http_response_t **response)
{
    raop_t *raop = conn->raop;
    const char *method = http_request_get_method(request);
    const char *cseq = http_request_get_header(request, "CSeq");
    if (!method || !cseq) return;
    const char *url = http_request_get_url(request);
    if (!url) url = "";

    reply answer;
    const bool pairing_request = std::strcmp(method, "POST") == 0 && std::strcmp(url, "/pair-setup") == 0;
    // A pairing proves the PIN itself (the password, when the receiver has one).
    const bool allowed = pairing_request || authenticate(conn, request, method, url, answer);
    answer.add("CSeq", cseq);
    answer.add("Apple-Jack-Status", "connected; type=analog");
    if (allowed && conn->ap2 && conn->ap2->pairing() && !pairing_request &&
        std::strcmp(method, "OPTIONS") != 0) {
        // Between M1 and M4 a connection is neither plain nor encrypted: nothing but the pairing.
        logger_log(raop->logger, LOGGER_WARNING, "Refusing %s from %s: its pairing has not completed", method,
                   conn->address.c_str());
        answer.fail(status::method_not_valid_in_this_state);
    } else if (allowed) {
        const char *challenge = http_request_get_header(request, "Apple-Challenge");
        if (challenge && raop->answer_challenges) sign_challenge(conn, challenge, answer);
        dispatch(conn, request, method, url, answer);
    }
    logger_log(raop->logger, LOGGER_DEBUG, "Got request %s with URL %s", method, url);

    if (answer.silent) return;
    if (answer.wait_for_data) {
        conn->pending.reset(new raop_conn_t::held_answer{std::move(answer), clock_type::now() + record_wait});
        return;
    }
    *response = build_response(answer);
}

// 1 while a held answer must still wait; 0 once it is given out (or there is none).
int conn_pending(void *opaque, http_response_t **response)
{
    auto *conn = static_cast<raop_conn_t *>(opaque);
    if (!conn->pending) return 0;
    const bool data_up =
        conn->pending->answer.wait_for_data && conn->raop_rtp && raop_rtp_wait_connected(conn->raop_rtp, 0);
    if (!data_up && clock_type::now() < conn->pending->until) return 1;
    try {
        *response = build_response(conn->pending->answer);
    } catch (...) {
        // Out of memory while building the answer: the request goes unanswered.
    }
    conn->pending.reset();
    return 0;
}

// The answer has gone out: the work it did not wait for.
void conn_replied(void *opaque)
{
    auto *conn = static_cast<raop_conn_t *>(opaque);
    if (!conn->raop_rtp) return;
    if (std::exchange(conn->open_after_reply, false)) {
        // Most senders set up over UDP; a SETUP that wants TCP replaces these, and one that
        // finds them missing (a failure here) opens its own.
        raop_rtp_open(conn->raop_rtp, 1, nullptr, nullptr, nullptr);
    }
    if (const auto start = std::exchange(conn->start_after_reply, std::nullopt)) {
        if (raop_rtp_start(conn->raop_rtp, start->use_udp, start->control_rport, start->timing_rport, nullptr,
                           nullptr, nullptr) < 0) {
            // Its answer named ports that nothing will serve: the sender learns from the close.
            logger_log(conn->raop->logger, LOGGER_ERR,
                       "Closing the connection from %s: its stream can't start", conn->address.c_str());
            destroy_session(conn);
            conn->close_requested = true;
        }
    }
}

int conn_state(void *opaque)
{
    auto *conn = static_cast<raop_conn_t *>(opaque);
    // The host ended the stream (raop_stream_end): its receive thread ends it, the connection closes.
    if (conn->stream && conn->stream->ended() && !conn->close_requested) {
        logger_log(conn->raop->logger, LOGGER_INFO, "The host ended the stream from %s",
                   conn->address.c_str());
        conn->close_requested = true;
    }
    const auto now = clock_type::now();
    return (counts_as_playing(conn, now) ? HTTPD_CONN_STREAM : 0) |
           (conn->close_requested ? HTTPD_CONN_CLOSE : 0);
}

// A guess from an address that has used its free ones is read only in its turn; until then the
// request waits unread, and its connection may give way to a newcomer.
int conn_wait(void *opaque, http_request_t *request)
{
    auto *conn = static_cast<raop_conn_t *>(opaque);
    // The proof of a pairing under a secret PIN is a guess as a password is.
    const bool proof = conn->ap2 && conn->ap2->pairing() && pin_is_secret(conn->raop) &&
                       std::strcmp(http_request_get_method(request), "POST") == 0;
    if (!proof && (!conn->raop->password[0] || conn->authenticated)) return 0;
    if (!proof && !http_request_get_header(request, "Authorization")) return 0;
    const auto now = clock_type::now();
    const milliseconds wait = conn->entry->guess_wait(now);
    if (wait.count() > 0) return static_cast<int>(std::min<long long>(wait.count(), INT32_MAX));
    conn->entry->guess_read(now);
    return 0;
}

// No room for this connection: its first request hears so.
void conn_refuse(void *opaque, http_request_t *request, http_response_t **response)
{
    auto *conn = static_cast<raop_conn_t *>(opaque);
    logger_log(conn->raop->logger, LOGGER_WARNING, "Refusing connection from %s: every slot is taken",
               conn->address.c_str());
    const char *cseq = http_request_get_header(request, "CSeq");
    try {
        reply answer;
        answer.fail(status::not_enough_bandwidth);
        if (cseq) answer.add("CSeq", cseq);
        *response = build_response(answer);
    } catch (...) {
    }
}

void *conn_init(void *opaque, const unsigned char *local, int local_len, const unsigned char *remote,
                int remote_len)
{
    auto *raop = static_cast<raop_t *>(opaque);
    if (local_len < 0 || local_len > 16 || remote_len < 0 || remote_len > 16) return nullptr;
    std::unique_ptr<raop_conn_t> conn(new (std::nothrow) raop_conn_t());
    if (!conn) return nullptr;
    try {
        conn->address = address_text(remote, remote_len);
        raop->conns.push_back(conn.get());
    } catch (...) {
        return nullptr;
    }
    conn->raop = raop;
    log_address(raop->logger, "Local", local, local_len);
    log_address(raop->logger, "Remote", remote, remote_len);
    if (local_len > 0) std::memcpy(conn->local, local, static_cast<size_t>(local_len));
    if (remote_len > 0) std::memcpy(conn->remote, remote, static_cast<size_t>(remote_len));
    conn->local_len = local_len;
    conn->remote_len = remote_len;

    const auto now = clock_type::now();
    try {
        conn->entry = raop->addresses.entry(remote, remote_len, now);
    } catch (const std::bad_alloc &) {
        raop->conns.pop_back();
        return nullptr;
    }
    // An address that authenticated a moment ago (a sender that streams on a second connection)
    // needs no new challenge.
    conn->authenticated = conn->entry->recently_authenticated(now);
    return conn.release();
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
    logger_log(conn->raop->logger, LOGGER_INFO, "Connection from %s ended", conn->address.c_str());
    auto &conns = conn->raop->conns;
    conns.erase(std::remove(conns.begin(), conns.end(), conn), conns.end());
    raop_rtp_destroy(conn->raop_rtp);
    delete conn;
}

// Releases what raop_init made, the logger first: the server is stopped (or never started), so
// nothing logs any more, and the logger's last lines (the reports of lines held back or lost) go to
// a host callback that may still ask raop_is_running, which reads the server.
void release(raop_t *raop)
{
    if (raop->logger) logger_destroy(raop->logger);
    httpd_destroy(raop->httpd);
    rsakey_destroy(raop->rsakey);
    OPENSSL_cleanse(raop->password, sizeof raop->password);
    delete raop;
    netutils_cleanup();
}

} // namespace

namespace
{

// Why a receiver could not be made, and why a start failed; the public integers of raop.h are made
// from these in result_code alone.
enum class init_result { ok, missing_callback, bad_key, key_file, no_memory, no_network };
enum class start_result {
    started,
    already_running,
    bad_argument,
    socket_failed,
    listen_failed,
    thread_failed
};

int result_code(init_result result)
{
    switch (result) {
    case init_result::ok:
        return RAOP_INIT_OK;
    case init_result::missing_callback:
        return RAOP_INIT_MISSING_CALLBACK;
    case init_result::bad_key:
        return RAOP_INIT_BAD_KEY;
    case init_result::key_file:
        return RAOP_INIT_KEY_FILE;
    case init_result::no_memory:
        return RAOP_INIT_NO_MEMORY;
    case init_result::no_network:
        return RAOP_INIT_NO_NETWORK;
    }
    return RAOP_INIT_NO_MEMORY;
}

// raop_start's results: 1 started, 0 already running, -1 a bad argument or the IPv4 socket, -2 a
// socket that can't listen, -3 the server thread.
int result_code(start_result result)
{
    switch (result) {
    case start_result::started:
        return 1;
    case start_result::already_running:
        return 0;
    case start_result::bad_argument:
    case start_result::socket_failed:
        return -1;
    case start_result::listen_failed:
        return -2;
    case start_result::thread_failed:
        return -3;
    }
    return -1;
}

start_result from_httpd(httpd_start_result result)
{
    switch (result) {
    case httpd_start_result::started:
        return start_result::started;
    case httpd_start_result::already_running:
        return start_result::already_running;
    case httpd_start_result::socket_failed:
        return start_result::socket_failed;
    case httpd_start_result::listen_failed:
        return start_result::listen_failed;
    case httpd_start_result::thread_failed:
        return start_result::thread_failed;
    }
    return start_result::socket_failed;
}

raop_t *init_receiver(int max_clients, raop_callbacks_t *callbacks, const char *pemkey, init_result &result)
{
    RAOP_ASSERT("raop", callbacks);
    RAOP_ASSERT("raop", pemkey);
    RAOP_ASSERT("raop", max_clients > 0);
    RAOP_ASSERT("raop", max_clients < 100);

    result = init_result::no_network;
    if (netutils_init() < 0) return nullptr;
    result = init_result::missing_callback;
    if (!callbacks->audio_open || !callbacks->audio_write || !callbacks->audio_close) {
        netutils_cleanup();
        return nullptr;
    }
    result = init_result::no_memory;
    raop_t *raop = nullptr;
    try {
        raop = new raop_t(); // its address book allocates as it is made
    } catch (const std::bad_alloc &) {
    }
    if (!raop) {
        netutils_cleanup();
        return nullptr;
    }
    raop->logger = logger_init();
    if (!raop->logger) {
        release(raop);
        return nullptr;
    }

    httpd_callbacks_t httpd_cbs = {};
    httpd_cbs.opaque = raop;
    httpd_cbs.conn_init = conn_init;
    httpd_cbs.conn_request = conn_request;
    httpd_cbs.conn_destroy = conn_destroy;
    httpd_cbs.conn_pending = conn_pending;
    httpd_cbs.conn_wait = conn_wait;
    httpd_cbs.served = [](void *opaque) {
        auto *receiver = static_cast<raop_t *>(opaque);
        summarize_failures(receiver, clock_type::now());
        for (raop_conn_t *conn : receiver->conns) {
            if (conn->ap2) conn->ap2->events.serve(conn->remote, conn->remote_len);
        }
    };
    httpd_cbs.conn_channel = [](void *opaque) -> httpd_channel * {
        auto *conn = static_cast<raop_conn_t *>(opaque);
        return conn->ap2 ? conn->ap2->channel() : nullptr;
    };
    httpd_cbs.conn_state = conn_state;
    httpd_cbs.conn_refuse = conn_refuse;
    httpd_cbs.conn_replied = conn_replied;
    httpd_cbs.conn_remote_port = [](void *conn, unsigned short port) {
        static_cast<raop_conn_t *>(conn)->remote_port = port;
    };
    httpd_cbs.conn_remote_scope = [](void *conn, unsigned scope_id) {
        static_cast<raop_conn_t *>(conn)->remote_scope = scope_id;
    };
    raop->httpd = httpd_init(raop->logger, &httpd_cbs, max_clients, 1);
    raop->callbacks = *callbacks;
    if (!raop->httpd) {
        release(raop);
        return nullptr;
    }
    raop->rsakey = rsakey_init_pem(pemkey);
    if (!raop->rsakey) {
        // rsakey says in errno whether the key did not read or memory ran out.
        if (errno != ENOMEM) result = init_result::bad_key;
        release(raop);
        return nullptr;
    }
    result = init_result::ok;
    return raop;
}

raop_t *init_receiver_from_keyfile(int max_clients, raop_callbacks_t *callbacks, const char *keyfile,
                                   init_result &result)
{
    RAOP_ASSERT("raop", keyfile);
    constexpr int utils_read_no_memory = -2; // utils_read_file's result when the buffer can't be had
    char *pemstr = nullptr;
    int length = utils_read_file(&pemstr, keyfile);
    if (length < 0) {
        result = length == utils_read_no_memory ? init_result::no_memory : init_result::key_file;
        return nullptr;
    }
    raop_t *raop = init_receiver(max_clients, callbacks, pemstr, result);
    OPENSSL_cleanse(pemstr, static_cast<size_t>(length));
    std::free(pemstr);
    return raop;
}

start_result start_receiver(raop_t *raop, unsigned short *port, const char *hwaddr, int hwaddrlen,
                            const char *password)
{
    RAOP_ASSERT("raop", raop);
    RAOP_ASSERT("raop", port);
    RAOP_ASSERT("raop", hwaddr);

    if (hwaddrlen < 0 || hwaddrlen > 6) return start_result::bad_argument;
    // The server thread reads the address and password: leave them alone while it runs.
    if (httpd_is_running(raop->httpd)) return start_result::already_running;
    std::memset(raop->password, 0, sizeof raop->password);
    if (password) {
        size_t length = std::strlen(password);
        if (length > sizeof raop->password - 1) return start_result::bad_argument;
        std::memcpy(raop->password, password, length);
    }
    std::memcpy(raop->hwaddr, hwaddr, static_cast<size_t>(hwaddrlen));
    raop->hwaddrlen = hwaddrlen;
    // What the last run learnt of addresses is the stopped server thread's, and stays behind.
    raop->addresses.clear();
    raop->failures = failure_summary{};
    return from_httpd(httpd_start(raop->httpd, port));
}

} // namespace

raop_t *raop_init(int max_clients, raop_callbacks_t *callbacks, const char *pemkey)
{
    init_result result = init_result::ok;
    return init_receiver(max_clients, callbacks, pemkey, result);
}

raop_t *raop_init_with_result(int max_clients, raop_callbacks_t *callbacks, const char *pemkey, int *result)
{
    init_result why = init_result::ok;
    raop_t *raop = init_receiver(max_clients, callbacks, pemkey, why);
    if (result) *result = result_code(why);
    return raop;
}

raop_t *raop_init_from_keyfile(int max_clients, raop_callbacks_t *callbacks, const char *keyfile)
{
    init_result result = init_result::ok;
    return init_receiver_from_keyfile(max_clients, callbacks, keyfile, result);
}

raop_t *raop_init_from_keyfile_with_result(int max_clients, raop_callbacks_t *callbacks, const char *keyfile,
                                           int *result)
{
    init_result why = init_result::ok;
    raop_t *raop = init_receiver_from_keyfile(max_clients, callbacks, keyfile, why);
    if (result) *result = result_code(why);
    return raop;
}

void raop_destroy(raop_t *raop)
{
    if (!raop) return;
    raop_stop(raop);
    release(raop);
}

void raop_set_challenge_answers(raop_t *raop, int answer)
{
    RAOP_ASSERT("raop", raop);
    raop->answer_challenges = answer != 0;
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

void raop_set_log_handler(raop_t *raop, raop_log_handler_t handler, void *host)
{
    RAOP_ASSERT("raop", raop);
    logger_set_context_callback(raop->logger, handler, host);
}

void raop_set_second_sender_callback(raop_t *raop, raop_second_sender_callback_t callback, void *host)
{
    RAOP_ASSERT("raop", raop);
    std::lock_guard<std::mutex> lock(raop->host_lock);
    raop->second_sender = callback;
    raop->second_sender_host = host;
}

int raop_start(raop_t *raop, unsigned short *port, const char *hwaddr, int hwaddrlen, const char *password)
{
    return result_code(start_receiver(raop, port, hwaddr, hwaddrlen, password));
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

int raop_set_coverart_callback(raop_t *raop, raop_coverart_callback_t callback)
{
    RAOP_ASSERT("raop", raop);
    if (httpd_is_running(raop->httpd)) return -2;
    raop->coverart_callback = callback;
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
    // Without the connection server, an answer held for a data connection is waited for here (and
    // a guess is read at once: the caller serves no others).
    while (!*response && conn_pending(conn, response))
        std::this_thread::sleep_for(milliseconds(HTTPD_PENDING_POLL_MS));
    // The caller sends the answer; what follows it is done now, before its next request.
    conn_replied(conn);
}

void raop_conn_destroy(void *conn)
{
    conn_destroy(conn);
}

void raop_set_idle_timeout(raop_t *raop, int milliseconds)
{
    RAOP_ASSERT("raop", raop);
    httpd_set_idle_timeout(raop->httpd, milliseconds);
}

size_t raop_guess_addresses(raop_t *raop)
{
    RAOP_ASSERT("raop", raop);
    return raop->addresses.size();
}

void raop_set_stream_budget(raop_t *raop, int burst, int refill_ms)
{
    RAOP_ASSERT("raop", raop);
    RAOP_ASSERT("raop", burst > 0);
    RAOP_ASSERT("raop", refill_ms > 0);
    RAOP_ASSERT("raop", !httpd_is_running(raop->httpd));
    raop->stream_burst = burst;
    raop->stream_refill = milliseconds(refill_ms);
}

// ---------------------------------------------------------------------------------------------
// AirPlay 2 pairing

namespace
{

constexpr char transient_pin[] = "3939"; // every sender's PIN for transient pairing
constexpr size_t pin_min = 4;
constexpr size_t pin_max = sizeof raop_t::pairing_pin - 1;

bool valid_pin(const char *pin)
{
    const size_t length = std::strlen(pin);
    if (length < pin_min || length > pin_max) return false;
    return std::all_of(pin, pin + length, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

} // namespace

std::string raop_pairing_pin(const raop_t *raop)
{
    const bool has_password = raop->password[0] != '\0';
    const bool has_pin = raop->pairing_pin[0] != '\0';
    if (has_pin && !(has_password && std::strcmp(raop->pairing_pin, transient_pin) == 0))
        return raop->pairing_pin;
    return has_password ? raop->password : transient_pin;
}

const identity &raop_identity(const raop_t *raop)
{
    return raop->long_term;
}

int raop_set_pairing_pin(raop_t *raop, const char *pin)
{
    RAOP_ASSERT("raop", raop);
    if (httpd_is_running(raop->httpd)) return -2;
    if (pin && !valid_pin(pin)) return -1;
    std::memset(raop->pairing_pin, 0, sizeof raop->pairing_pin);
    if (pin) std::memcpy(raop->pairing_pin, pin, std::strlen(pin));
    return 0;
}

int raop_set_identity(raop_t *raop, const unsigned char *seed, int seed_len)
{
    RAOP_ASSERT("raop", raop);
    if (httpd_is_running(raop->httpd)) return -2;
    if (!seed || seed_len != static_cast<int>(identity::seed_bytes)) return -1;
    std::optional<identity> made = identity::from_seed({seed, identity::seed_bytes});
    if (!made) return -3;
    raop->long_term = std::move(*made);
    return 0;
}

int raop_get_public_key(raop_t *raop, unsigned char *public_key, int length)
{
    RAOP_ASSERT("raop", raop);
    if (!public_key || length < static_cast<int>(identity::public_key_bytes)) return -1;
    const identity::public_key_t &key = raop->long_term.public_key();
    std::memcpy(public_key, key.data(), key.size());
    return 0;
}

int raop_generate_identity(unsigned char *seed, int seed_len)
{
    if (!seed || seed_len < static_cast<int>(identity::seed_bytes)) return -1;
    return identity::generate_seed({seed, identity::seed_bytes}) ? 0 : -3;
}
