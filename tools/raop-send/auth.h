// SPDX-License-Identifier: MIT
// HTTP Digest (RFC 2617 without qop) answers for raop-send's RTSP requests, and the challenge
// parameters taken from a WWW-Authenticate value. Stateless helpers.
#pragma once

#include <string>

namespace raopsend
{

// 32 lower-case hex digits of MD5 over `text`.
std::string md5_hex(const std::string &text);

// response = MD5(HA1 ":" nonce ":" HA2), HA1 = MD5(user ":" realm ":" password),
// HA2 = MD5(method ":" uri).
std::string digest_response(const std::string &user, const std::string &realm, const std::string &password,
                            const std::string &nonce, const std::string &method, const std::string &uri);

// The quoted value of `name` in a "Digest ..." challenge, or "" when it has none.
std::string digest_parameter(const std::string &challenge, const std::string &name);

// The Authorization header value for one request.
std::string digest_authorization(const std::string &user, const std::string &realm,
                                 const std::string &password, const std::string &nonce,
                                 const std::string &method, const std::string &uri);

} // namespace raopsend
