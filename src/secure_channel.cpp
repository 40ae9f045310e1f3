// SPDX-License-Identifier: MIT
// secure_channel: ChaCha20-Poly1305 frames of the encrypted RTSP connection.
#include "secure_channel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <new>

#include "c_ptr.h"

namespace
{

using namespace secure_frame;
using cipher_ctx = c_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// The last counter value is never used, so no nonce can come round again.
constexpr uint64_t counter_end = std::numeric_limits<uint64_t>::max();

// With counter 258 the loop puts 2 in nonce[4], 1 in nonce[5] and 0 in the other bytes. Shifting,
// rather than copying the integer's memory, gives the same bytes on a host of either byte order.
std::array<uint8_t, nonce_bytes> frame_nonce(uint64_t counter)
{
    std::array<uint8_t, nonce_bytes> nonce{};
    for (size_t i = 0; i < 8; i++)
        nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

// OpenSSL takes its lengths as int. The cast checks nothing, so callers must compare the size with
// the int maximum first.
int int_size(size_t size)
{
    return static_cast<int>(size);
}

} // namespace

// Appends behind what `out` already holds, which lets secure_writer::seal put a length header
// there first and gather several frames in one buffer.
bool chacha20_poly1305_seal(std::span<const uint8_t, key_bytes> key,
                            std::span<const uint8_t, nonce_bytes> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plaintext, std::vector<uint8_t> &out)
try {
    // Room for the tag is kept below the int maximum, so a message sealed here is not too long for
    // chacha20_poly1305_open.
    if (plaintext.size() > size_t(std::numeric_limits<int>::max()) - tag_bytes ||
        aad.size() > size_t(std::numeric_limits<int>::max()))
        return false;
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    const size_t start = out.size();
    out.resize(start + plaintext.size() + tag_bytes);
    // Taken after the resize, which may move the buffer. For the same reason `aad` and `plaintext`
    // must not point into `out`.
    uint8_t *sealed = out.data() + start;
    int length = 0;
    // The order matters: the AAD goes in first, with a null output, then the text, and the tag can
    // be read only after the final step. The ciphertext is as long as the plaintext, so the tag
    // starts at plaintext.size().
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), int_size(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), sealed, &length, plaintext.data(), int_size(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), sealed + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int_size(tag_bytes),
                            sealed + plaintext.size()) == 1;
    // Cuts off just this message; frames sealed earlier into the same buffer stay.
    if (!ok) out.resize(start);
    return ok;
} catch (const std::bad_alloc &) {
    return false;
}

bool chacha20_poly1305_open(std::span<const uint8_t, key_bytes> key,
                            std::span<const uint8_t, nonce_bytes> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> sealed, std::vector<uint8_t> &out)
try {
    // Exactly 16 bytes is valid input: a tag over an empty message. Anything shorter would make
    // the subtraction below wrap around.
    if (sealed.size() < tag_bytes || sealed.size() > size_t(std::numeric_limits<int>::max()) ||
        aad.size() > size_t(std::numeric_limits<int>::max()))
        return false;
    const size_t text_bytes = sealed.size() - tag_bytes;
    // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer and `sealed` is read-only.
    std::array<uint8_t, tag_bytes> tag{};
    std::copy(sealed.begin() + static_cast<ptrdiff_t>(text_bytes), sealed.end(), tag.begin());
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    const size_t start = out.size();
    out.resize(start + text_bytes);
    uint8_t *text = out.data() + start;
    int length = 0;
    // The text is written to `out` before it is verified. Only EVP_DecryptFinal_ex compares the
    // tag, so the tag has to be set before that call, and its result decides whether the bytes may
    // stay.
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), int_size(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), text, &length, sealed.data(), int_size(text_bytes)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int_size(tag_bytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), text + length, &length) == 1;
    if (!ok) {
        // Wiped before the resize, since shrinking a vector leaves the old bytes in its spare
        // capacity.
        OPENSSL_cleanse(text, text_bytes);
        out.resize(start);
    }
    return ok;
} catch (const std::bad_alloc &) {
    return false;
}

secure_reader::secure_reader(std::span<const uint8_t, key_bytes> key)
{
    std::copy(key.begin(), key.end(), key_.begin());
}

// Moving a reader copies the key array, so a moved-from reader still holds the key until this runs
// on it as well.
secure_reader::~secure_reader()
{
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Input may be cut anywhere, so bytes collect in `pending_` and the loop opens as many whole
// frames as are there. One call can yield no frame, one or several.
secure_reader::status secure_reader::feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &plaintext)
try {
    if (status_ != status::ok) return status_;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    size_t offset = 0;
    while (pending_.size() - offset >= length_bytes) {
        // Points into `pending_`, which therefore must not change inside the loop; `offset` marks
        // the progress and the opened frames are erased afterwards.
        const uint8_t *frame = pending_.data() + offset;
        // Bytes 0x2c 0x01 give 300, and so a frame of 2 + 300 + 16 = 318 bytes.
        const size_t length = size_t(frame[0]) | size_t(frame[1]) << 8;
        // Tested before waiting for the body, so a stream that is not framed is reported at once
        // instead of being held as a partial frame. A length of 0 passes and uses up a counter
        // value like other frames.
        if (length > max_plaintext) {
            status_ = status::too_long;
            break;
        }
        const size_t frame_bytes = length_bytes + length + tag_bytes;
        if (pending_.size() - offset < frame_bytes) break;
        if (counter_ == counter_end) {
            status_ = status::failure;
            break;
        }
        // The AAD is the two length bytes as received, so a changed length fails the tag too.
        if (!chacha20_poly1305_open(key_, frame_nonce(counter_), {frame, length_bytes},
                                    {frame + length_bytes, length + tag_bytes}, plaintext)) {
            status_ = status::bad_tag;
            break;
        }
        // Moves on only after a good tag, keeping it equal to the number of frames opened, which
        // the next nonce depends on.
        counter_++;
        offset += frame_bytes;
    }
    // Frames opened earlier in this call have already added their text to `plaintext`, and it
    // stays there even though the status is not ok.
    if (status_ != status::ok) {
        pending_.clear();
        return status_;
    }
    // One erase after the loop moves the remaining partial frame once, not once per frame.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(offset));
    return status_;
} catch (const std::bad_alloc &) {
    pending_.clear();
    return status_ = status::failure;
}

secure_writer::secure_writer(std::span<const uint8_t, key_bytes> key)
{
    std::copy(key.begin(), key.end(), key_.begin());
}

secure_writer::~secure_writer()
{
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Works on a local counter and buffer and commits the counter at the end. When a later frame
// fails, the earlier ones are dropped with the buffer, so their counter values have not gone out.
std::optional<std::vector<uint8_t>> secure_writer::seal(std::span<const uint8_t> plaintext)
try {
    // Rounds up: 2500 bytes make 3 frames of 1024, 1024 and 452, and 2500 + 3 * 18 = 2554 bytes of
    // output. Empty input makes 0 frames and returns an empty buffer, not nullopt.
    const size_t frames = (plaintext.size() + max_plaintext - 1) / max_plaintext;
    // Checked for the whole answer before sealing starts; the subtraction cannot wrap, as
    // `counter_` never passes `counter_end`.
    if (frames > counter_end - counter_) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(plaintext.size() + frames * (length_bytes + tag_bytes));
    uint64_t counter = counter_;
    for (size_t offset = 0; offset < plaintext.size(); offset += max_plaintext, counter++) {
        const size_t length = std::min(max_plaintext, plaintext.size() - offset);
        // Passed as the AAD from this array, not from its copy in `out`, which the seal call
        // resizes.
        const uint8_t header[length_bytes] = {static_cast<uint8_t>(length),
                                              static_cast<uint8_t>(length >> 8)};
        out.insert(out.end(), std::begin(header), std::end(header));
        if (!chacha20_poly1305_seal(key_, frame_nonce(counter), header, plaintext.subspan(offset, length),
                                    out))
            return std::nullopt;
    }
    counter_ = counter;
    return out;
} catch (const std::bad_alloc &) {
    return std::nullopt;
}
