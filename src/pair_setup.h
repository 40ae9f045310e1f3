// SPDX-License-Identifier: MIT
/* pair_setup: the transient pair-setup of one RTSP connection (POST /pair-setup, M1 to M4), as the
 * sender runs it, and the control channel keys that follow. The caller passes each request body
 * and sends back the answer's status and body; the machine owns its SRP server and the keys, and
 * wipes them when it goes. It logs nothing: every answer names what happened. One thread at a
 * time (the connection's). No exception leaves it. */
#ifndef RAOP_PAIR_SETUP_H
#define RAOP_PAIR_SETUP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "srp.h"
#include "tlv8.h"

// HKDF-SHA512 (RFC 5869) of `ikm` with `salt` and `info` into `out`; false when OpenSSL fails.
bool pair_hkdf_sha512(std::string_view salt, std::span<const uint8_t> ikm, std::string_view info,
                      std::span<uint8_t> out);

// The keys of the encrypted RTSP channel, from the SRP session key.
struct control_keys {
    static constexpr size_t key_bytes = 32;
    std::array<uint8_t, key_bytes>
        requests{}; // decrypts what the sender writes ("Control-Write-Encryption-Key")
    std::array<uint8_t, key_bytes>
        replies{}; // encrypts what the receiver writes ("Control-Read-Encryption-Key")

    // From K with salt "Control-Salt"; nullopt when OpenSSL fails.
    static std::optional<control_keys> derive(std::span<const uint8_t> session_key);
    control_keys() = default;
    control_keys(const control_keys &) = default;
    control_keys &operator=(const control_keys &) = default;
    ~control_keys();
};

// What a request did; pair_setup_event_name() gives the words for a log line.
#define PAIR_SETUP_EVENTS(X)                                                                                 \
    X(salt_sent, "M1 answered with the salt and B")                                                          \
    X(paired, "M3's proof is good: M4 sent, the channel is encrypted from now on")                           \
    X(malformed, "the body is not a well-formed TLV8 of the expected items")                                 \
    X(unsupported, "a pairing method or flags other than transient pair-setup")                              \
    X(out_of_order, "a message that does not follow the last one")                                           \
    X(bad_public_key, "the client's public key A is one SRP forbids")                                        \
    X(wrong_proof, "the client's proof does not match: a wrong PIN")                                         \
    X(already_paired, "a second pairing on a connection already paired")                                     \
    X(failure, "the receiver could not compute its answer (OpenSSL or memory)")

enum class pair_setup_event {
#define PAIR_SETUP_EVENT_ENUM(name, text) name,
    PAIR_SETUP_EVENTS(PAIR_SETUP_EVENT_ENUM)
#undef PAIR_SETUP_EVENT_ENUM
};

const char *pair_setup_event_name(pair_setup_event event);

class pair_setup
{
  public:
    static constexpr std::string_view default_pin = "3939";

    struct options {
        std::string pin{default_pin};
        // For tests: the SRP salt and secret b; random (and drawn again until M2 holds no CRLF,
        // which the sender's reply parser cannot take) when empty.
        std::vector<uint8_t> salt;
        std::vector<uint8_t> secret_b;
    };

    struct answer {
        // The RTSP status to reply with: 200, also for the errors a body carries; 400 for a body
        // that is not what the step needs, 500 when the receiver fails. Never 401 or 453, which
        // the sender takes for a password request and for a busy receiver.
        int status = 200;
        std::vector<uint8_t> body; // TLV8, Content-Type application/octet-stream
        pair_setup_event event = pair_setup_event::failure;
        // The connection must be closed after this request. For a wrong proof the body is the
        // M4 error (State 4, Error Authentication); node-airtunes2 throws on an M4 without a
        // proof, so a caller serving it closes without writing the body.
        bool close = false;
    };

    pair_setup(); // the default PIN, a random salt and b
    explicit pair_setup(options opts);
    pair_setup(pair_setup &&) noexcept = default;
    pair_setup &operator=(pair_setup &&) noexcept = default;
    ~pair_setup();

    // The answer to the body of one POST /pair-setup.
    answer handle(std::span<const uint8_t> body);

    // The channel keys once M4 has been answered; nullopt before.
    const std::optional<control_keys> &keys() const { return keys_; }

  private:
    enum class stage { idle, salt_sent, paired, closed };

    answer on_m1(const std::vector<tlv8_item> &items);
    answer on_m3(const std::vector<tlv8_item> &items);
    answer refuse(uint8_t state, uint8_t error, pair_setup_event event, int status, bool close);

    options options_;
    stage stage_ = stage::idle;
    std::optional<srp_server> srp_;
    std::optional<control_keys> keys_;
};

#endif
