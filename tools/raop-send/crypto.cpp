// SPDX-License-Identifier: MIT
#include "crypto.h"

#include "base64.h"
#include "c_ptr.h"

#include <openssl/decoder.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace raopsend
{

namespace
{

// Does the sender's RSA work with the receiver's key and supplies random bytes and Base64. wrap()
// and public_operation() each get a fresh context with their own padding from encrypt_context()
// and run it through encrypt(). verify_response() decodes the response, applies the public
// operation to recover the signed block and checks the framing and contents itself. Its findings
// come back as text, empty on success, while failing OpenSSL set-up or encryption throws
// std::runtime_error.
c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> encrypt_context(EVP_PKEY *key, int padding)
{
    c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        throw std::runtime_error("cannot set up RSA encryption");
    return ctx;
}

Bytes encrypt(EVP_PKEY_CTX *ctx, const Bytes &input)
{
    size_t length = 0;
    // With no output buffer the call only reports the largest size needed; the second call sets
    // the length really written, to which the buffer is trimmed.
    if (EVP_PKEY_encrypt(ctx, nullptr, &length, input.data(), input.size()) <= 0)
        throw std::runtime_error("RSA encryption failed");
    Bytes out(length);
    if (EVP_PKEY_encrypt(ctx, out.data(), &length, input.data(), input.size()) <= 0)
        throw std::runtime_error("RSA encryption failed");
    out.resize(length);
    return out;
}

} // namespace

ReceiverKey ReceiverKey::from_pem(const std::string &pem)
{
    EVP_PKEY *key = nullptr;
    // No structure is named and the selection is 0, so the decoder isn't tied to one PEM layout or
    // to only a public or a private key.
    c_ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", 0, nullptr, nullptr));
    if (!decoder) throw std::runtime_error("cannot set up the PEM decoder");
    const auto *data = reinterpret_cast<const unsigned char *>(pem.data());
    size_t length = pem.size();
    if (!OSSL_DECODER_from_data(decoder.get(), &data, &length) || !key)
        throw std::runtime_error("no RSA key in the key file");
    return ReceiverKey(key);
}

int ReceiverKey::size() const
{
    // The size in bytes, 256 for a 2048-bit key.
    return EVP_PKEY_get_size(key_.get());
}

Bytes ReceiverKey::wrap(const Bytes &message) const
{
    auto ctx = encrypt_context(key_.get(), RSA_PKCS1_OAEP_PADDING);
    // Both digests must match those of the decrypting side. With SHA-1's 20 bytes, a 256-byte key
    // can wrap at most 256 - 2 * 20 - 2 = 214 bytes.
    if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)
        throw std::runtime_error("cannot select SHA-1 for RSA-OAEP");
    return encrypt(ctx.get(), message);
}

Bytes ReceiverKey::public_operation(const Bytes &input) const
{
    // Without padding the input must be exactly as long as the key, which verify_response() checks
    // beforehand.
    auto ctx = encrypt_context(key_.get(), RSA_NO_PADDING);
    return encrypt(ctx.get(), input);
}

std::string ReceiverKey::verify_response(const std::string &response, const Bytes &challenge,
                                         const Bytes &address, const std::optional<Bytes> &hwaddr) const
{
    const size_t keylen = static_cast<size_t>(size());
    const std::optional<Bytes> signature = base64_decode_any(response);
    if (!signature) return "Apple-Response is not Base64";
    if (signature->size() != keylen) return "Apple-Response has the wrong length";
    Bytes block;
    try {
        block = public_operation(*signature);
    } catch (const std::runtime_error &) {
        return "Apple-Response is not a signature of this key";
    }

    Bytes data = challenge;
    data.insert(data.end(), address.begin(), address.end());
    if (hwaddr) {
        data.insert(data.end(), hwaddr->begin(), hwaddr->end());
        // Short data is filled with zeros to 32 bytes: a 16-byte challenge, a 4-byte address and 6
        // bytes of hardware address make 26, so 6 zeros follow.
        if (data.size() < 32) data.resize(32, 0);
        // The framing takes 00 01, at least eight ff bytes and 00, which makes 11. The test also
        // keeps the subtraction below from wrapping.
        if (data.size() + 11 > keylen) return "challenge too long for the key";
        Bytes expected = {0x00, 0x01};
        // For a 256-byte key and 32 bytes of data this is 256 - 32 - 3 = 221 bytes of ff.
        expected.insert(expected.end(), keylen - data.size() - 3, 0xff);
        expected.push_back(0x00);
        expected.insert(expected.end(), data.begin(), data.end());
        return block == expected ? "" : "Apple-Response does not sign our challenge";
    }

    // Without the hardware address: the framing, then challenge and address, then at most six
    // bytes of hardware address and the zeros that fill a short data area.
    if (block.size() < 3 || block[0] != 0x00 || block[1] != 0x01)
        return "Apple-Response does not sign our challenge";
    size_t position = 2;
    while (position < block.size() && block[position] == 0xff)
        position++;
    // Position 10 is the first that leaves eight ff bytes after 00 01. The bounds test must come
    // before the block is read there.
    if (position < 10 || position >= block.size() || block[position] != 0x00)
        return "Apple-Response does not sign our challenge";
    const Bytes signed_data(block.begin() + static_cast<long>(position) + 1, block.end());
    if (signed_data.size() < data.size() || !std::equal(data.begin(), data.end(), signed_data.begin()))
        return "Apple-Response does not sign our challenge";
    const size_t rest = signed_data.size() - data.size();
    // Data of exactly 32 bytes may have been filled up, so the length alone can't tell how much of
    // the rest is hardware address.
    const bool padded = signed_data.size() == 32;
    if (!padded && rest > 6) return "Apple-Response signs more than a hardware address";
    // With 20 bytes of challenge and address, 12 remain: the first 6 may hold anything, the last 6
    // must be zero.
    if (padded &&
        !std::all_of(signed_data.begin() + static_cast<long>(data.size() + std::min<size_t>(rest, 6)),
                     signed_data.end(), [](uint8_t b) { return b == 0; }))
        return "Apple-Response signs more than a hardware address";
    return "";
}

Bytes random_bytes(size_t count)
{
    Bytes out(count);
    if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw std::runtime_error("no random bytes");
    return out;
}

std::string base64_encode_unpadded(const Bytes &bytes)
{
    c_ptr<base64_t, base64_destroy> codec(base64_init(nullptr, 0, 0));
    if (!codec) throw std::bad_alloc();
    const int count = static_cast<int>(bytes.size());
    std::string text(static_cast<size_t>(base64_encoded_length(codec.get(), count)), '\0');
    // The string was sized by base64_encoded_length() and is cut here to the count really written.
    text.resize(static_cast<size_t>(base64_encode(codec.get(), text.data(), bytes.data(), count)));
    return text;
}

std::optional<Bytes> base64_decode_any(const std::string &text)
{
    c_ptr<base64_t, base64_destroy> codec(base64_init(nullptr, 0, 0));
    if (!codec) throw std::bad_alloc();
    unsigned char *out = nullptr;
    const int count = base64_decode(codec.get(), &out, text.data(), static_cast<int>(text.size()));
    if (count < 0) return std::nullopt;
    Bytes bytes(out, out + count);
    // The decoder hands over a buffer that has to be freed here, after its bytes were copied.
    std::free(out);
    return bytes;
}

} // namespace raopsend
