// SPDX-License-Identifier: MIT
// rtsp_peer: the sender's side of the RTSP dialogue for tests and benchmarks of the receiver: an
// RSA key made at run time (PEM text for the receiver, the public half for wrapping AES keys and
// checking signatures), Base64 as senders write it, ANNOUNCE bodies, and a blocking RTSP client
// over loopback whose reads are bounded in time. Header only; no test framework is used here.
#ifndef RAOP_TESTS_RTSP_PEER_H
#define RAOP_TESTS_RTSP_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rtsp_peer
{

using Bytes = std::vector<uint8_t>;

// Standard Base64 without "=" padding, as senders write keys, IVs and challenges.
inline std::string base64_unpadded(const uint8_t *data, size_t length)
{
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data, static_cast<int>(length));
    text.resize(static_cast<size_t>(written));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// Decodes Base64 with or without padding; throws on malformed text.
inline Bytes base64_decode(std::string text)
{
    while (text.size() % 4)
        text += '=';
    Bytes out(text.size() / 4 * 3);
    int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0) throw std::runtime_error("bad base64");
    size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        padding++;
    out.resize(static_cast<size_t>(written) - padding);
    return out;
}

inline Bytes random_bytes(size_t count, uint32_t seed)
{
    Bytes out(count);
    for (size_t i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

// An RSA key pair generated at run time.
class Key
{
  public:
    explicit Key(int bits = 2048) : pkey_(EVP_RSA_gen(static_cast<unsigned>(bits)))
    {
        if (!pkey_) throw std::runtime_error("RSA key generation failed");
        BIO *bio = BIO_new(BIO_s_mem());
        if (!bio ||
            PEM_write_bio_PrivateKey_traditional(bio, pkey_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw std::runtime_error("PEM output failed");
        char *text = nullptr;
        long length = BIO_get_mem_data(bio, &text);
        pem_.assign(text, static_cast<size_t>(length));
        BIO_free(bio);
    }
    ~Key() { EVP_PKEY_free(pkey_); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    // "-----BEGIN RSA PRIVATE KEY-----" text (PKCS #1).
    const std::string &pem() const { return pem_; }
    size_t size() const { return static_cast<size_t>(EVP_PKEY_get_size(pkey_)); }

    // RSAES-OAEP with SHA-1 and MGF1-SHA-1, as senders wrap the AES key, in unpadded Base64.
    std::string wrap(const Bytes &message) const
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
        Bytes out(size());
        size_t outlen = out.size();
        bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &outlen, message.data(), message.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) throw std::runtime_error("OAEP wrap failed");
        return base64_unpadded(out.data(), outlen);
    }

    // s^e mod n of a Base64 signature: the block the receiver signed (empty when it can't be read).
    Bytes recover(const std::string &signature) const
    {
        Bytes sig = base64_decode(signature);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
        Bytes out(size());
        size_t outlen = out.size();
        bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, out.data(), &outlen, sig.data(), sig.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) return {};
        out.resize(outlen);
        return out;
    }

  private:
    EVP_PKEY *pkey_;
    std::string pem_;
};

// An ANNOUNCE body for an ALAC stream from `address` (IPv4 or IPv6 text); without key and IV it
// describes an unencrypted stream.
inline std::string announce_body(const std::string &fmtp, const std::string &address,
                                 const std::string &rsaaeskey = "", const std::string &aesiv = "")
{
    const bool ipv6 = address.find(':') != std::string::npos;
    std::string body = "v=0\r\n";
    body += "o=iTunes 3413821438 0 IN " + std::string(ipv6 ? "IP6 " : "IP4 ") + address + "\r\n";
    body += "s=iTunes\r\n";
    body += "c=IN " + std::string(ipv6 ? "IP6 " : "IP4 ") + address + "\r\n";
    body += "t=0 0\r\n";
    body += "m=audio 0 RTP/AVP 96\r\n";
    body += "a=rtpmap:96 AppleLossless\r\n";
    body += "a=fmtp:" + fmtp + "\r\n";
    if (!rsaaeskey.empty()) body += "a=rsaaeskey:" + rsaaeskey + "\r\n";
    if (!aesiv.empty()) body += "a=aesiv:" + aesiv + "\r\n";
    return body;
}

struct Response {
    std::string raw; // status line and headers, up to and including the empty line
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(const std::string &name) const
    {
        for (const auto &[key, value] : headers)
            if (key == name) return value;
        return std::nullopt;
    }
};

// One RTSP connection to a receiver on loopback. Reads wait at most the given time.
class Client
{
  public:
    Client(uint16_t port, bool ipv6 = false)
    {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc;
        if (ipv6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            addr.sin6_port = htons(port);
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            rc = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }
        if (rc != 0) {
            close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~Client() { close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void send_raw(const std::string &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<size_t>(n);
        }
    }

    // Sends a request with the next CSeq (unless `headers` names one) and reads the answer.
    std::optional<Response> request(const std::string &method, const std::string &url,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    const std::string &body = "",
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::string text = method + " " + url + " RTSP/1.0\r\n";
        bool has_cseq = false;
        for (const auto &[name, value] : headers)
            has_cseq = has_cseq || name == "CSeq";
        if (!has_cseq) text += "CSeq: " + std::to_string(++cseq_) + "\r\n";
        for (const auto &[name, value] : headers)
            text += name + ": " + value + "\r\n";
        if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        send_raw(text);
        return read_response(timeout);
    }

    // The next response (responses carry no body here), or nullopt when none came in time or the
    // connection closed.
    std::optional<Response> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<size_t>(n));
        }
        Response response;
        response.raw = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        size_t line_end = response.raw.find("\r\n");
        const std::string status_line = response.raw.substr(0, line_end);
        if (status_line.rfind("RTSP/1.0 ", 0) == 0 && status_line.size() >= 12)
            response.status = std::stoi(status_line.substr(9, 3));
        for (size_t pos = line_end + 2; pos < end + 2;) {
            size_t next = response.raw.find("\r\n", pos);
            const std::string line = response.raw.substr(pos, next - pos);
            size_t colon = line.find(": ");
            if (colon != std::string::npos)
                response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            pos = next + 2;
        }
        return response;
    }

    // True when the receiver closed the connection within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char byte;
        return recv(fd_, &byte, 1, MSG_PEEK) == 0;
    }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int cseq_ = 0;
    std::string pending_;
};

} // namespace rtsp_peer

#endif
