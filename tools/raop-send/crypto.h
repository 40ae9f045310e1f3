// SPDX-License-Identifier: MIT
// Key handling of raop-send: the receiver's RSA key (public half used), the RSA-OAEP wrapping of
// the stream's AES key, the check of the Apple-Response signature, random bytes and Base64 (no
// padding, as the dialogue uses it). One thread; the ReceiverKey owns its OpenSSL key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace raopsend
{

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

class ReceiverKey
{
  public:
    // PEM text of an RSA private key (PKCS#1 or PKCS#8) or public key (SubjectPublicKeyInfo or
    // PKCS#1). Throws std::runtime_error when it holds no RSA key.
    static ReceiverKey from_pem(const std::string &pem);

    // RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label) of `message` with the public key.
    Bytes wrap(const Bytes &message) const;

    // Checks the Base64 Apple-Response: the public operation on it must give the block
    // 00 01 FF..FF 00 challenge address hwaddr [zeros up to a 32-byte data area]. Without
    // `hwaddr` any hardware address of up to 6 bytes is accepted. Returns "" when it holds, else
    // the reason.
    std::string verify_response(const std::string &response, const Bytes &challenge, const Bytes &address,
                                const std::optional<Bytes> &hwaddr) const;

    int size() const;

  private:
    explicit ReceiverKey(EVP_PKEY *key) : key_(key) {}
    Bytes public_operation(const Bytes &input) const;
    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

Bytes random_bytes(size_t count);

std::string base64_encode_unpadded(const Bytes &bytes);
// Accepts the text with or without padding; nullopt when it doesn't decode.
std::optional<Bytes> base64_decode_any(const std::string &text);

} // namespace raopsend
