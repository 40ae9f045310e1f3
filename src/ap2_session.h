// SPDX-License-Identifier: MIT
/* ap2_session: the AirPlay 2 side of one RTSP connection beside raop.cpp's dialogue: its transient
 * pair-setup, the encrypted channel every later request and answer goes through (an httpd_channel
 * for the connection server), and the session's event listener, which the sender connects to and
 * which never writes. The SETUP bodies are ap2_plist's; streams stay raop.cpp's. Everything runs on
 * the connection's thread (the server thread); the object owns its sockets and keys and closes and
 * wipes them when it goes. No exception leaves it. */
#ifndef RAOP_AP2_SESSION_H
#define RAOP_AP2_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "httpd.h"
#include "logger.h"
#include "pair_setup.h"
#include "secure_channel.h"

// The connection's frames both ways once it is paired. A frame that fails its tag (corrupt,
// replayed or out of order) or a length over 1024 ends the connection with a log line; the
// plaintext TEARDOWN some senders send on the encrypted connection is such a length, and is taken
// as the end of the session.
class ap2_channel final : public httpd_channel
{
  public:
    ap2_channel(logger_t *logger, std::string address, const control_keys &keys);
    bool decode(const char *bytes, size_t length, std::string &plaintext) override;
    bool encode(const char *answer, size_t length, std::string &wire) override;

  private:
    logger_t *logger_;
    std::string address_;
    secure_reader reader_;
    secure_writer writer_;
    std::vector<uint8_t> scratch_;
};

// The session's event port: a TCP listener on the address the sender reached the receiver at. It
// accepts the sender's connections (others' are closed at once), keeps at most a few, and never
// reads or writes them: a byte there ends that sender.
class ap2_events
{
  public:
    ap2_events() = default;
    ap2_events(const ap2_events &) = delete;
    ap2_events &operator=(const ap2_events &) = delete;
    ~ap2_events();

    // Listens on an ephemeral port of `local` (4 or 16 bytes; `scope` for a link-local IPv6
    // address); a listener already open is closed first. False when no socket can be had.
    bool open(const unsigned char *local, int local_len, unsigned scope);
    // Accepts the connections that wait: those from `sender` (4 or 16 bytes) are kept, others closed.
    void serve(const unsigned char *sender, int sender_len);
    void close();
    unsigned short port() const { return port_; }

  private:
    static constexpr size_t max_connections = 4;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::vector<int> accepted_;
};

class ap2_session
{
  public:
    ap2_session(logger_t *logger, std::string address, std::string pin);

    struct pairing_answer {
        int status = 500;
        std::vector<uint8_t> body;
        pair_setup_event event = pair_setup_event::failure;
        // The connection ends after this request; `silent`: without the answer (a sender that
        // reads an M4 without a proof throws instead of giving up).
        bool close = false;
        bool silent = false;
    };
    // One POST /pair-setup body.
    pairing_answer pair(std::span<const uint8_t> body);
    // A pairing began (its M1 was answered) and has not ended in keys yet.
    bool pairing() const { return stage_ == stage::salt_sent; }
    bool paired() const { return channel_ != nullptr; }
    // The channel once paired, null before; it lives as long as the session.
    httpd_channel *channel() { return channel_.get(); }

    ap2_events events;
    // SETUP's session part has been answered: the sender's NTP timing port.
    bool set_up = false;
    unsigned short sender_timing_port = 0;

  private:
    enum class stage { none, salt_sent, done };
    logger_t *logger_;
    std::string address_;
    pair_setup pairing_;
    stage stage_ = stage::none;
    std::unique_ptr<ap2_channel> channel_;
};

#endif
