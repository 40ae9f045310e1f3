// SPDX-License-Identifier: MIT
#include "auth.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace raopsend
{

// Computes the answer to an HTTP Digest challenge. digest_parameter() picks quoted values out of
// the challenge, and digest_authorization() puts the header value together around the response,
// which digest_response() gets from three md5_hex() calls. Nothing is kept between calls, and a
// failing MD5 throws std::runtime_error.
std::string md5_hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr))
        throw std::runtime_error("MD5 is not available");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

std::string digest_response(const std::string &user, const std::string &realm, const std::string &password,
                            const std::string &nonce, const std::string &method, const std::string &uri)
{
    const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    const std::string ha2 = md5_hex(method + ":" + uri);
    return md5_hex(ha1 + ":" + nonce + ":" + ha2);
}

std::string digest_parameter(const std::string &challenge, const std::string &name)
{
    size_t position = 0;
    while ((position = challenge.find(name + "=\"", position)) != std::string::npos) {
        // The name must start a word: a search for nonce also finds the end of cnonce="...", which
        // has to be skipped.
        const bool starts_word =
            position == 0 || challenge[position - 1] == ' ' || challenge[position - 1] == ',';
        const size_t begin = position + name.size() + 2;
        if (starts_word) {
            const size_t end = challenge.find('"', begin);
            // A value without its closing quote is reported like a missing one.
            if (end == std::string::npos) return "";
            return challenge.substr(begin, end - begin);
        }
        position = begin;
    }
    return "";
}

std::string digest_authorization(const std::string &user, const std::string &realm,
                                 const std::string &password, const std::string &nonce,
                                 const std::string &method, const std::string &uri)
{
    // Method and uri go into the hash, so they must match the request that carries this header,
    // and another request needs a new value.
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
           uri + "\", response=\"" + digest_response(user, realm, password, nonce, method, uri) + "\"";
}

} // namespace raopsend
