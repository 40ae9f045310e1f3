// SPDX-License-Identifier: MIT
#include "support/test_key.h"

#include "c_ptr.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace support
{

namespace
{

// The text that `write` puts into a memory BIO.
template <typename Write> std::string pem_text(Write write)
{
    c_ptr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("PEM output failed");
    char *text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

} // namespace

std::string base64(const uint8_t *data, size_t length, bool padded)
{
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data, static_cast<int>(length));
    text.resize(static_cast<size_t>(written));
    if (!padded)
        while (!text.empty() && text.back() == '=')
            text.pop_back();
    return text;
}

Bytes base64_decode(std::string text)
{
    while (text.size() % 4)
        text += '=';
    Bytes out(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) throw std::runtime_error("bad base64");
    size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        padding++;
    out.resize(static_cast<size_t>(written) - padding);
    return out;
}

Key::Key(unsigned bits) : pkey_(EVP_RSA_gen(bits))
{
    if (!pkey_) throw std::runtime_error("RSA key generation failed");
    pem_ = pem_text([&](BIO *bio) {
        return PEM_write_bio_PrivateKey_traditional(bio, pkey_, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

Key::~Key()
{
    EVP_PKEY_free(pkey_);
}

size_t Key::size() const
{
    return static_cast<size_t>(EVP_PKEY_get_size(pkey_));
}

std::string Key::pkcs8_pem() const
{
    return pem_text([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, pkey_, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string Key::public_pem() const
{
    return pem_text([&](BIO *bio) { return PEM_write_bio_PUBKEY(bio, pkey_); });
}

std::string Key::encrypted_pem(const std::string &passphrase) const
{
    std::string copy = passphrase;
    return pem_text([&](BIO *bio) {
        return PEM_write_bio_PrivateKey_traditional(bio, pkey_, EVP_aes_128_cbc(),
                                                    reinterpret_cast<unsigned char *>(copy.data()),
                                                    static_cast<int>(copy.size()), nullptr, nullptr);
    });
}

Bytes Key::der() const
{
    unsigned char *der = nullptr;
    const int length = i2d_PrivateKey(pkey_, &der);
    if (length <= 0) throw std::runtime_error("DER output failed");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

Bytes Key::pkcs8_der() const
{
    c_ptr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), pkey_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("PKCS #8 output failed");
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return Bytes(data, data + length);
}

namespace
{

// One public-key operation of OpenSSL (`init`, then `operation`) with `padding` on `input`; nullopt
// when OpenSSL refuses any step.
template <typename Init, typename Operation>
std::optional<Bytes> rsa_operation(EVP_PKEY *pkey, Init init, int padding, Operation operation,
                                   const Bytes &input)
{
    c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
    size_t outlen = out.size();
    if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        operation(ctx.get(), out.data(), &outlen, input.data(), input.size()) != 1)
        return std::nullopt;
    out.resize(outlen);
    return out;
}

} // namespace

std::string Key::wrap(const Bytes &message) const
{
    const auto wrapped =
        rsa_operation(pkey_, EVP_PKEY_encrypt_init, RSA_PKCS1_OAEP_PADDING, EVP_PKEY_encrypt, message);
    if (!wrapped) throw std::runtime_error("OAEP wrap failed");
    return base64_unpadded(wrapped->data(), wrapped->size());
}

Bytes Key::recover(const std::string &signature) const
{
    return rsa_operation(pkey_, EVP_PKEY_verify_recover_init, RSA_NO_PADDING, EVP_PKEY_verify_recover,
                         base64_decode(signature))
        .value_or(Bytes());
}

const Key &shared_key(unsigned bits)
{
    static std::mutex mutex;
    static std::map<unsigned, std::unique_ptr<Key>> keys;
    std::lock_guard<std::mutex> lock(mutex);
    auto &key = keys[bits];
    if (!key) key = std::make_unique<Key>(bits);
    return *key;
}

} // namespace support
