// SPDX-License-Identifier: MIT
// The RTSP side of raop-send: one TCP connection to the receiver, requests with CSeq and the
// session's headers, Digest answers once the receiver asked for them. One thread; it owns the
// socket. Every failure throws std::runtime_error with a one-line message.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

namespace raopsend
{

struct RtspResponse {
    int status = 0;
    std::string reason;
    // Header names in lower case; the first of each name counts.
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string &name) const;
};

// "HOST:PORT" with a numeric IPv4 address or "[IPv6]:PORT".
sockaddr_storage parse_endpoint(const std::string &text, socklen_t &length);

std::string address_text(const sockaddr_storage &address);
// The address bytes a receiver sees for itself: 4 for IPv4 (also IPv4-mapped IPv6), else 16.
std::vector<uint8_t> address_bytes(const sockaddr_storage &address);

class RtspClient
{
  public:
    RtspClient(const sockaddr_storage &receiver, socklen_t length, int timeout_ms);
    ~RtspClient();
    RtspClient(const RtspClient &) = delete;
    RtspClient &operator=(const RtspClient &) = delete;

    // Sends one request and reads its answer. With a password, a 401 is answered once with
    // Digest credentials (and every later request carries them); a 401 after that throws.
    RtspResponse request(const std::string &method, const std::string &url,
                         const std::vector<std::pair<std::string, std::string>> &headers,
                         const std::string &content_type = "", const std::string &body = "");

    void set_password(const std::string &password) { password_ = password; }
    void set_session(const std::string &session) { session_ = session; }

    const sockaddr_storage &local_address() const { return local_; }
    const sockaddr_storage &peer_address() const { return peer_; }

  private:
    RtspResponse exchange(const std::string &method, const std::string &url,
                          const std::vector<std::pair<std::string, std::string>> &headers,
                          const std::string &content_type, const std::string &body);
    RtspResponse read_response();
    void send_all(const std::string &data);

    int fd_ = -1;
    int cseq_ = 0;
    std::string password_;
    std::string realm_;
    std::string nonce_;
    std::string session_;
    std::string buffered_;
    sockaddr_storage local_{};
    sockaddr_storage peer_{};
};

} // namespace raopsend
