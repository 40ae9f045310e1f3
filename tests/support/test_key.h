// SPDX-License-Identifier: MIT
// test_key: the one way tests, benchmarks and fuzz targets make RSA keys: a key pair generated at
// run time, in the forms a receiver or a sender is handed (PKCS #1 and PKCS #8 PEM, public PEM,
// PKCS #1 DER), with the sender's operations on it (wrapping an AES key, reading a signature).
// Also Base64 as senders write it. No test framework is used here.
#ifndef RAOP_TESTS_TEST_KEY_H
#define RAOP_TESTS_TEST_KEY_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace support
{

using Bytes = std::vector<uint8_t>;

// Standard Base64; without `padded`, with no "=" at the end, as senders write keys, IVs and
// challenges.
std::string base64(const uint8_t *data, size_t length, bool padded = true);
inline std::string base64_unpadded(const uint8_t *data, size_t length)
{
    return base64(data, length, false);
}
// Decodes Base64 with or without padding; throws std::runtime_error on malformed text.
Bytes base64_decode(std::string text);

// An RSA key pair generated at run time. Throws std::runtime_error when OpenSSL fails.
class Key
{
  public:
    explicit Key(unsigned bits = 2048);
    ~Key();
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    EVP_PKEY *pkey() const { return pkey_; }
    // Modulus size in bytes.
    size_t size() const;
    // "-----BEGIN RSA PRIVATE KEY-----" text (PKCS #1), what the receiver takes.
    const std::string &pem() const { return pem_; }
    // "-----BEGIN PRIVATE KEY-----" text (PKCS #8).
    std::string pkcs8_pem() const;
    // "-----BEGIN PUBLIC KEY-----" text.
    std::string public_pem() const;
    // PKCS #1 PEM encrypted with `passphrase` (AES-128-CBC).
    std::string encrypted_pem(const std::string &passphrase) const;
    // The PKCS #1 RSAPrivateKey structure in DER.
    Bytes der() const;
    // The PKCS #8 PrivateKeyInfo structure in DER.
    Bytes pkcs8_der() const;

    // RSAES-OAEP with SHA-1 and MGF1-SHA-1, as senders wrap the AES key, in unpadded Base64.
    std::string wrap(const Bytes &message) const;
    // s^e mod n of a Base64 signature: the block the receiver signed (empty when it can't be read).
    Bytes recover(const std::string &signature) const;

  private:
    EVP_PKEY *pkey_;
    std::string pem_;
};

// One key of `bits` bits for the whole process, made on first use (key generation is slow).
const Key &shared_key(unsigned bits = 2048);

} // namespace support

#endif
