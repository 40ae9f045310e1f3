// SPDX-License-Identifier: MIT
#include "rtsp_client.h"

#include "auth.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace raopsend
{

namespace
{

// Talks RTSP to a receiver over one TCP connection, one request at a time. request() is the way
// in: it has exchange() write the message and read the reply, and on a first 401 it takes realm
// and nonce from the Digest challenge and repeats the request. The nonce is then kept, so later
// requests carry authorization from the start. Bytes read beyond one response stay in a buffer for
// the next. Failures, including a final status other than 200, are thrown as exceptions. The free
// functions parse and format the addresses involved.
constexpr const char *user_agent = "raop-send/0.1";
constexpr const char *digest_user = "raop-send";
// Limits how much an unfinished header may pile up; a body may be 16 times this, 1 MiB.
constexpr size_t max_header_bytes = 65536;

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string &text)
{
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::string system_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

std::string RtspResponse::header(const std::string &name) const
{
    // Names are stored in lower case by read_response(), so lowering the wanted name makes the
    // lookup ignore case. A missing header and an empty one both give an empty string.
    const auto found = headers.find(lower(name));
    return found == headers.end() ? "" : found->second;
}

// Splits the text into host and port. An IPv6 host needs brackets, because its own colons would
// otherwise be confused with the one before the port; without brackets the last colon separates
// the two. `length` receives the size of the address for its family, which connect() needs along
// with the storage.
sockaddr_storage parse_endpoint(const std::string &text, socklen_t &length)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw std::runtime_error("bad receiver address " + text + " (use [IPv6]:PORT)");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            throw std::runtime_error("bad receiver address " + text + " (use HOST:PORT)");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char *end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // `*end` rejects trailing characters such as "5000x", and a number too big for long comes back
    // as LONG_MAX, which the range check refuses.
    if (port.empty() || *end != '\0' || number < 1 || number > 65535)
        throw std::runtime_error("bad port in " + text);

    addrinfo hints{};
    // The numeric flags keep getaddrinfo() from asking a name server, so host names fail here at
    // once.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list)
        throw std::runtime_error("bad receiver address " + host +
                                 " (a numeric IPv4 or IPv6 address is needed)");
    sockaddr_storage address{};
    std::memcpy(&address, list->ai_addr, list->ai_addrlen);
    length = list->ai_addrlen;
    freeaddrinfo(list);
    return address;
}

std::string address_text(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof(text));
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof(text));
    }
    return text;
}

// Gives the raw address in network order: 4 bytes for IPv4, 16 for IPv6.
std::vector<uint8_t> address_bytes(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        const auto *bytes =
            reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in &>(address).sin_addr);
        return {bytes, bytes + 4};
    }
    const auto *bytes =
        reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address mapped into IPv6 (ten zero bytes, two of 0xff, then the four of IPv4) is cut
    // to those last four, so it gives the same bytes as the plain IPv4 form.
    if (std::memcmp(bytes, mapped, sizeof(mapped)) == 0) return {bytes + 12, bytes + 16};
    return {bytes, bytes + 16};
}

RtspClient::RtspClient(const sockaddr_storage &receiver, socklen_t length, int timeout_ms)
{
    fd_ = socket(receiver.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(system_error("cannot create a socket"));
    // 2500 ms becomes 2 s and 500000 us. A timeout of 0 means waiting without limit. The options
    // are set before connect() because on Linux the send timeout bounds that call too.
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(fd_, reinterpret_cast<const sockaddr *>(&receiver), length) != 0) {
        // The message is taken before close() can change errno. The descriptor has to be closed
        // here, since the destructor doesn't run for an object whose constructor throws.
        const std::string message = system_error("cannot connect to " + address_text(receiver));
        close(fd_);
        fd_ = -1;
        throw std::runtime_error(message);
    }
    socklen_t size = sizeof(local_);
    // Only after connecting is the local address the one the kernel chose for reaching this
    // receiver.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&local_), &size);
    size = sizeof(peer_);
    getpeername(fd_, reinterpret_cast<sockaddr *>(&peer_), &size);
}

RtspClient::~RtspClient()
{
    if (fd_ >= 0) close(fd_);
}

void RtspClient::send_all(const std::string &data)
{
    size_t sent = 0;
    // Continues after partial writes and interrupted calls. A send timeout also returns -1 and
    // ends in the exception.
    while (sent < data.size()) {
        const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(system_error("cannot send to the receiver"));
        sent += static_cast<size_t>(n);
    }
}

RtspResponse RtspClient::read_response()
{
    size_t end;
    // The search runs before any read, because the previous call may have left a complete header
    // in the buffer. The size is checked before each read, so the buffer can pass the limit by at
    // most one chunk.
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (buffered_.size() > max_header_bytes)
            throw std::runtime_error("receiver sent an oversized response");
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw std::runtime_error("receiver did not answer in time");
        if (n < 0) throw std::runtime_error(system_error("cannot read from the receiver"));
        if (n == 0) throw std::runtime_error("receiver closed the connection");
        buffered_.append(chunk, static_cast<size_t>(n));
    }
    // The head keeps the line break of its last line, so every line in it ends with one and the
    // searches below always find it. The blank line is removed from the buffer along with the
    // head.
    const std::string head = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);

    RtspResponse response;
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    char protocol[16] = {};
    int status = 0;
    int consumed = 0;
    // %n isn't counted in the result, hence the comparison with 2. For "RTSP/1.0 200 OK"
    // `consumed` is 13, where the reason "OK" begins. The width 15 leaves room for the terminating
    // null in `protocol`.
    if (std::sscanf(status_line.c_str(), "%15s %d %n", protocol, &status, &consumed) < 2 ||
        std::strncmp(protocol, "RTSP/", 5) != 0)
        throw std::runtime_error("receiver sent a malformed status line: " + status_line);
    response.status = status;
    response.reason = status_line.substr(static_cast<size_t>(consumed));
    for (size_t position = line_end + 2; position < head.size(); position = line_end + 2) {
        line_end = head.find("\r\n", position);
        const std::string line = head.substr(position, line_end - position);
        const size_t colon = line.find(':');
        // A line without a colon is skipped, not treated as an error.
        if (colon == std::string::npos) continue;
        response.headers.emplace(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    const std::string length_text = response.header("Content-Length");
    // Without a Content-Length the body is empty; the code doesn't wait for the connection to
    // close to find its end.
    const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    if (length > max_header_bytes * 16) throw std::runtime_error("receiver sent an oversized body");
    // Part of the body, or all of it, may have arrived with the header, so only what is missing is
    // read.
    while (buffered_.size() < length) {
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("receiver closed the connection inside a response body");
        buffered_.append(chunk, static_cast<size_t>(n));
    }
    response.body = buffered_.substr(0, length);
    // What remains belongs to the next response.
    buffered_.erase(0, length);
    return response;
}

RtspResponse RtspClient::exchange(const std::string &method, const std::string &url,
                                  const std::vector<std::pair<std::string, std::string>> &headers,
                                  const std::string &content_type, const std::string &body)
{
    std::string text = method + " " + url + " RTSP/1.0\r\n";
    // The counter rises with every message, so a request repeated with authorization gets a number
    // of its own.
    text += "CSeq: " + std::to_string(++cseq_) + "\r\n";
    text += std::string("User-Agent: ") + user_agent + "\r\n";
    if (!nonce_.empty())
        text +=
            "Authorization: " + digest_authorization(digest_user, realm_, password_, nonce_, method, url) +
            "\r\n";
    if (!session_.empty()) text += "Session: " + session_ + "\r\n";
    for (const auto &[name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (!body.empty()) {
        text += "Content-Type: " + content_type + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    send_all(text);
    RtspResponse response = read_response();
    const std::string cseq = response.header("CSeq");
    // A different number means that the reply belongs to another request, for example one that
    // arrived after its own request had timed out. Accepting it would pair each later request with
    // the wrong answer.
    if (cseq != std::to_string(cseq_))
        throw std::runtime_error(method + " answered with CSeq \"" + cseq + "\" instead of " +
                                 std::to_string(cseq_));
    return response;
}

RtspResponse RtspClient::request(const std::string &method, const std::string &url,
                                 const std::vector<std::pair<std::string, std::string>> &headers,
                                 const std::string &content_type, const std::string &body)
{
    RtspResponse response = exchange(method, url, headers, content_type, body);
    // The empty nonce limits this to the first challenge: once one is stored, another 401 goes
    // straight to the exception below, so a wrong password can't cause a loop.
    if (response.status == 401 && nonce_.empty()) {
        if (password_.empty()) throw std::runtime_error("receiver requires a password (use --password)");
        const std::string challenge = response.header("WWW-Authenticate");
        // A missing header gives an empty challenge, which also fails this comparison. The scheme
        // name has to be spelled exactly like this.
        if (challenge.compare(0, 6, "Digest") != 0)
            throw std::runtime_error("receiver asks for an unsupported authentication: " + challenge);
        realm_ = digest_parameter(challenge, "realm");
        nonce_ = digest_parameter(challenge, "nonce");
        if (nonce_.empty()) throw std::runtime_error("receiver's Digest challenge has no nonce");
        response = exchange(method, url, headers, content_type, body);
    }
    if (response.status == 401)
        throw std::runtime_error(method + " refused: wrong password (401 Unauthorized)");
    if (response.status != 200)
        throw std::runtime_error(method + " failed: " + std::to_string(response.status) + " " +
                                 response.reason);
    return response;
}

} // namespace raopsend
