// SPDX-License-Identifier: MIT
/* secure_channel: the ChaCha20-Poly1305 framing of the RTSP connection after pair-setup. Each
 * frame is a 2-byte little-endian length (at most 1024, also the AAD), that many bytes of
 * ciphertext and a 16-byte tag; the nonce is 4 zero bytes and a 64-bit little-endian counter that
 * starts at 0 for each direction and counts frames. A secure_reader (requests) and a secure_writer
 * (replies) each own their key and counter and wipe the key when they go; each belongs to the
 * connection's thread. No exception leaves the module. */
#ifndef RAOP_SECURE_CHANNEL_H
#define RAOP_SECURE_CHANNEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace secure_frame
{
constexpr size_t key_bytes = 32;
constexpr size_t nonce_bytes = 12;
constexpr size_t length_bytes = 2;
constexpr size_t tag_bytes = 16;
constexpr size_t max_plaintext = 1024;
} // namespace secure_frame

// ChaCha20-Poly1305 (RFC 8439) of one message: `out` gets the ciphertext and then the 16-byte tag.
// False when OpenSSL fails or memory runs out.
bool chacha20_poly1305_seal(std::span<const uint8_t, secure_frame::key_bytes> key,
                            std::span<const uint8_t, secure_frame::nonce_bytes> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                            std::vector<uint8_t> &out);
// The reverse: `sealed` is the ciphertext and the tag; `out` gets the plaintext only when the tag
// is good (false otherwise, `out` then unchanged).
bool chacha20_poly1305_open(std::span<const uint8_t, secure_frame::key_bytes> key,
                            std::span<const uint8_t, secure_frame::nonce_bytes> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                            std::vector<uint8_t> &out);

class secure_reader
{
  public:
    explicit secure_reader(std::span<const uint8_t, secure_frame::key_bytes> key);
    secure_reader(secure_reader &&) noexcept = default;
    secure_reader &operator=(secure_reader &&) noexcept = default;
    ~secure_reader();

    enum class status {
        ok,       // every whole frame decrypted (bytes of a partial frame wait for the rest)
        too_long, // a length over 1024: not a frame (a plaintext request, e.g. TEARDOWN)
        bad_tag,  // a frame that fails its tag (corrupt, replayed, out of order, wrong key)
        failure,  // OpenSSL failed, memory ran out, or the counter ran out
    };
    // Takes the bytes read from the connection and appends the plaintext of each whole frame to
    // `plaintext`, in order. Anything but ok is final: the caller closes the connection, and every
    // later call gives the same status.
    status feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &plaintext);

    // Bytes held of a frame not yet whole.
    size_t pending() const { return pending_.size(); }

  private:
    std::array<uint8_t, secure_frame::key_bytes> key_{};
    uint64_t counter_ = 0;
    std::vector<uint8_t> pending_;
    status status_ = status::ok;
};

class secure_writer
{
  public:
    explicit secure_writer(std::span<const uint8_t, secure_frame::key_bytes> key);
    secure_writer(secure_writer &&) noexcept = default;
    secure_writer &operator=(secure_writer &&) noexcept = default;
    ~secure_writer();

    // The frames of one answer (1024-byte pieces, then the rest; none for an empty answer), all
    // in one buffer to send with one write; nullopt when OpenSSL fails, memory runs out or the
    // counter runs out (the counter then stays where it was).
    std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t> plaintext);

  private:
    std::array<uint8_t, secure_frame::key_bytes> key_{};
    uint64_t counter_ = 0;
};

#endif
