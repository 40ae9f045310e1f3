// SPDX-License-Identifier: MIT
#include "support/rtsp_peer.h"

#include "support/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace rtsp_peer
{

namespace
{

// Plays the client side of an RTSP connection over loopback TCP. Client writes requests as text;
// receive_until() appends what arrives to pending_, and read_message() cuts whole messages out of
// it for read_response() to parse. start_udp_stream() uses a Client to take a session through
// ANNOUNCE, SETUP and RECORD. The two transport forms here serve both sscanf and snprintf, which
// lets the parsers rebuild a value and compare it with the one received.
const char udp_form[] =
    "RTP/AVP/UDP;unicast;mode=record;timing_port=%hu;events;control_port=%hu;server_port=%hu";
const char tcp_form[] = "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=%hu";

size_t content_length(const std::string &headers)
{
    // The leading line break ties the match to the start of a line, and the case must match
    // exactly. The line break and the name with its colon and space make 18 characters, so the
    // number starts at at + 18.
    const size_t at = headers.find("\r\nContent-Length: ");
    return at == std::string::npos ? 0 : std::stoul(headers.substr(at + 18));
}

} // namespace

Bytes random_bytes(size_t count, uint32_t seed)
{
    Bytes out(count);
    for (size_t i = 0; i < count; i++) {
        // The 32-bit arithmetic wraps by design, and the same seed gives the same bytes in every
        // run. Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods. Seed 0 becomes 12345, which yields 0 as the first byte.
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

std::string announce_body(const std::string &fmtp, const std::string &address, const std::string &rsaaeskey,
                          const std::string &aesiv)
{
    // Only the text form of an IPv6 address contains a colon.
    const bool ipv6 = address.find(':') != std::string::npos;
    std::string body = "v=0\r\n";
    body += "o=iTunes 3413821438 0 IN " + std::string(ipv6 ? "IP6 " : "IP4 ") + address + "\r\n";
    body += "s=iTunes\r\n";
    body += "c=IN " + std::string(ipv6 ? "IP6 " : "IP4 ") + address + "\r\n";
    body += "t=0 0\r\n";
    body += "m=audio 0 RTP/AVP 96\r\n";
    body += "a=rtpmap:96 AppleLossless\r\n";
    body += "a=fmtp:" + fmtp + "\r\n";
    // An empty key or IV leaves its line out altogether, rather than sending an attribute without
    // a value.
    if (!rsaaeskey.empty()) body += "a=rsaaeskey:" + rsaaeskey + "\r\n";
    if (!aesiv.empty()) body += "a=aesiv:" + aesiv + "\r\n";
    return body;
}

std::optional<UdpPorts> parse_udp_transport(const std::string &value)
{
    UdpPorts ports;
    // The fields are filled in the order of the form: timing, control, then server_port as the
    // data port.
    if (std::sscanf(value.c_str(), udp_form, &ports.timing, &ports.control, &ports.data) != 3)
        return std::nullopt;
    char rebuilt[256];
    std::snprintf(rebuilt, sizeof rebuilt, udp_form, ports.timing, ports.control, ports.data);
    // sscanf ignores text after the last number and accepts leading zeros. A value ending in
    // "server_port=6000;x" still scans as three ports, but differs from the rebuilt text and is
    // refused.
    if (value != rebuilt) return std::nullopt;
    return ports;
}

std::optional<uint16_t> parse_tcp_transport(const std::string &value)
{
    unsigned short port = 0;
    if (std::sscanf(value.c_str(), tcp_form, &port) != 1) return std::nullopt;
    char rebuilt[256];
    std::snprintf(rebuilt, sizeof rebuilt, tcp_form, port);
    if (value != rebuilt) return std::nullopt;
    return port;
}

std::optional<std::string> Response::header(const std::string &name) const
{
    // Names are compared with their exact case, and the first of several equal names wins.
    for (const auto &[key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

Client::Client(uint16_t port, bool ipv6) : Client(ipv6 ? AF_INET6 : AF_INET, port) {}

Client::Client(int family, uint16_t port, int receive_buffer)
    : fd_(support::connect_loopback(family, port, receive_buffer))
{
    if (fd_ < 0) throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client()
{
    close_now();
}

void Client::close_now()
{
    if (fd_ >= 0) close(fd_);
    // The destructor calls this as well, so the descriptor must not look open after an explicit
    // close.
    fd_ = -1;
}

void Client::reset_now()
{
    // Lingering switched on with zero seconds makes close() reset the connection instead of ending
    // it in order. It has to be set before the close.
    linger hard = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_now();
}

void Client::send_raw(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<size_t>(n);
    }
}

std::optional<Response> Client::request(const std::string &method, const std::string &url,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        const std::string &body, std::chrono::milliseconds timeout)
{
    std::string text = method + " " + url + " RTSP/1.0\r\n";
    bool has_cseq = false;
    for (const auto &[name, value] : headers)
        has_cseq = has_cseq || name == "CSeq";
    // A CSeq from the caller replaces the automatic one and leaves the counter where it was, so a
    // test can send a number of its own.
    if (!has_cseq) text += "CSeq: " + std::to_string(++cseq_) + "\r\n";
    for (const auto &[name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    send_raw(text);
    return read_response(timeout);
}

bool Client::receive_until(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry = {fd_, POLLIN, 0};
    // Time left is cut to whole milliseconds, so under 1 ms counts as expired. A negative value
    // must not reach poll(), which would take it as no time limit.
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        // Zero bytes mean the peer closed in order, ECONNRESET that it reset the connection. A
        // timeout returns earlier and leaves both flags alone.
        closed_ = n == 0;
        reset_ = n < 0 && errno == ECONNRESET;
        return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> take_message(std::string &pending)
{
    const size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    const size_t total = end + 4 + content_length(pending.substr(0, end + 2));
    if (pending.size() < total) return std::nullopt;
    std::string message = pending.substr(0, total);
    pending.erase(0, total);
    return message;
}

std::optional<std::string> Client::read_message(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (std::optional<std::string> message = take_message(pending_)) return message;
        if (!receive_until(deadline)) return std::nullopt;
    }
}

std::optional<Response> Client::read_response(std::chrono::milliseconds timeout)
{
    const std::optional<std::string> message = read_message(timeout);
    if (!message) return std::nullopt;
    return parse_message(*message);
}

Response parse_message(const std::string &text)
{
    const std::optional<std::string> message = text;
    Response response;
    const size_t end = message->find("\r\n\r\n");
    response.raw = message->substr(0, end + 4);
    response.body = message->substr(end + 4);
    const size_t line_end = response.raw.find("\r\n");
    const std::string status_line = response.raw.substr(0, line_end);
    if (status_line.rfind("RTSP/1.0 ", 0) == 0 && status_line.size() >= 12)
        response.status = std::stoi(status_line.substr(9, 3));
    for (size_t pos = line_end + 2; pos < end + 2;) {
        const size_t next = response.raw.find("\r\n", pos);
        const std::string line = response.raw.substr(pos, next - pos);
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = next + 2;
    }
    return response;
}

bool Client::end_without_reply(std::chrono::milliseconds timeout, bool reset_counts)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A single byte, whether left over or newly read, counts as a reply and gives false. A failed
    // read gives true only if the connection ended in a way the caller accepts, so a plain timeout
    // on an open connection gives false.
    while (pending_.empty())
        if (!receive_until(deadline)) return pending_.empty() && (closed_ || (reset_counts && reset_));
    return false;
}

bool Client::closed_by_peer(std::chrono::milliseconds timeout)
{
    return end_without_reply(timeout, false);
}

bool Client::ended_by_peer(std::chrono::milliseconds timeout)
{
    return end_without_reply(timeout, true);
}

UdpPorts start_udp_stream(Client &client, const std::string &url, uint16_t control_port, uint16_t timing_port,
                          const std::string &body)
{
    // Each step runs only if the one before was answered with 200; otherwise a default UdpPorts
    // comes back.
    auto ok = [](const std::optional<Response> &response) { return response && response->status == 200; };
    if (!ok(client.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, body))) return {};
    std::string transport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record";
    // A control port of 0 leaves the parameter out, while the timing port is sent even when it is
    // 0.
    if (control_port) transport += ";control_port=" + std::to_string(control_port);
    transport += ";timing_port=" + std::to_string(timing_port);
    auto setup = client.request("SETUP", url, {{"Transport", transport}});
    if (!ok(setup)) return {};
    // A missing Transport header becomes an empty string, which the parser refuses, and RECORD is
    // then not sent.
    const std::optional<UdpPorts> ports = parse_udp_transport(setup->header("Transport").value_or(""));
    if (!ports || !ok(client.request("RECORD", url, {{"Range", "npt=0-"}}))) return {};
    return *ports;
}

} // namespace rtsp_peer
