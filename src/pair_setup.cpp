// SPDX-License-Identifier: MIT
// pair_setup: transient pair-setup M1 to M4 over TLV8 and SRP, then the control channel keys.
#include "pair_setup.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <new>

#include "c_ptr.h"

namespace
{

constexpr std::string_view control_salt = "Control-Salt";
constexpr std::string_view control_write_info = "Control-Write-Encryption-Key";
constexpr std::string_view control_read_info = "Control-Read-Encryption-Key";

// Random draws of salt and b until M2 holds no CRLF: about 0.6 % of draws do, so this many failing
// in a row means something else is wrong.
constexpr int max_draws = 64;

std::vector<uint8_t> one_byte(uint8_t value)
{
    return {value};
}

bool has_crlf(std::span<const uint8_t> bytes)
{
    const uint8_t crlf[] = {'\r', '\n'};
    return std::search(bytes.begin(), bytes.end(), std::begin(crlf), std::end(crlf)) != bytes.end();
}

std::optional<uint64_t> number_of(const std::vector<tlv8_item> &items, uint8_t type)
{
    const std::vector<uint8_t> *value = tlv8_find(items, type);
    if (!value) return std::nullopt;
    return tlv8_number(*value);
}

} // namespace

bool pair_hkdf_sha512(std::string_view salt, std::span<const uint8_t> ikm, std::string_view info,
                      std::span<uint8_t> out)
{
    c_ptr<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) return false;
    c_ptr<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    char digest_name[] = "SHA512";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

std::optional<control_keys> control_keys::derive(std::span<const uint8_t> session_key)
{
    control_keys keys;
    if (!pair_hkdf_sha512(control_salt, session_key, control_write_info, keys.requests) ||
        !pair_hkdf_sha512(control_salt, session_key, control_read_info, keys.replies))
        return std::nullopt;
    return keys;
}

control_keys::~control_keys()
{
    OPENSSL_cleanse(requests.data(), requests.size());
    OPENSSL_cleanse(replies.data(), replies.size());
}

const char *pair_setup_event_name(pair_setup_event event)
{
    switch (event) {
#define PAIR_SETUP_EVENT_TEXT(name, text)                                                                    \
    case pair_setup_event::name:                                                                             \
        return text;
        PAIR_SETUP_EVENTS(PAIR_SETUP_EVENT_TEXT)
#undef PAIR_SETUP_EVENT_TEXT
    }
    return "?";
}

pair_setup::pair_setup() : pair_setup(options{}) {}

pair_setup::pair_setup(options opts) : options_(std::move(opts)) {}

pair_setup::~pair_setup()
{
    OPENSSL_cleanse(options_.pin.data(), options_.pin.size());
    OPENSSL_cleanse(options_.secret_b.data(), options_.secret_b.size());
}

pair_setup::answer pair_setup::handle(std::span<const uint8_t> body)
try {
    // The state the answer carries: the message after the one expected or received.
    const uint8_t reply_state = stage_ == stage::salt_sent ? pair_state::m4 : pair_state::m2;
    if (stage_ == stage::closed)
        return refuse(reply_state, pair_error::unknown, pair_setup_event::out_of_order, 400, true);
    const std::optional<std::vector<tlv8_item>> items = tlv8_decode(body);
    const std::optional<uint64_t> state = items ? number_of(*items, tlv_type::state) : std::nullopt;
    if (!state)
        return refuse(reply_state, pair_error::unknown, pair_setup_event::malformed, 400,
                      stage_ == stage::salt_sent);
    if (stage_ == stage::paired)
        return refuse(*state == pair_state::m3 ? pair_state::m4 : pair_state::m2, pair_error::unavailable,
                      pair_setup_event::already_paired, 200, false);
    if (*state == pair_state::m1) return on_m1(*items);
    if (*state == pair_state::m3 && stage_ == stage::salt_sent) return on_m3(*items);
    return refuse(reply_state, pair_error::unknown, pair_setup_event::out_of_order, 200, true);
} catch (const std::bad_alloc &) {
    return refuse(pair_state::m2, pair_error::unknown, pair_setup_event::failure, 500, true);
}

pair_setup::answer pair_setup::on_m1(const std::vector<tlv8_item> &items)
{
    // A new M1 before M3 starts over with a fresh salt and b.
    srp_.reset();
    stage_ = stage::idle;
    const std::optional<uint64_t> method = number_of(items, tlv_type::method);
    if (!method) return refuse(pair_state::m2, pair_error::unknown, pair_setup_event::malformed, 400, false);
    const std::optional<uint64_t> flags = number_of(items, tlv_type::flags);
    if (*method != pair_method::pair_setup || flags != pair_flags::transient)
        return refuse(pair_state::m2, pair_error::unknown, pair_setup_event::unsupported, 200, false);

    const bool given = !options_.salt.empty() || !options_.secret_b.empty();
    for (int draw = 0; draw < (given ? 1 : max_draws); draw++) {
        srp_ = srp_server::make(options_.pin, options_.salt, options_.secret_b);
        if (!srp_) break;
        const std::vector<uint8_t> public_key(srp_->public_key().begin(), srp_->public_key().end());
        const tlv8_item m2[] = {
            {tlv_type::state, one_byte(pair_state::m2)},
            {tlv_type::salt, srp_->salt()},
            {tlv_type::public_key, public_key},
        };
        std::optional<std::vector<uint8_t>> body = tlv8_encode(m2);
        if (!body) break;
        if (!given && has_crlf(*body)) continue;
        stage_ = stage::salt_sent;
        return answer{200, std::move(*body), pair_setup_event::salt_sent, false};
    }
    srp_.reset();
    return refuse(pair_state::m2, pair_error::unknown, pair_setup_event::failure, 500, true);
}

pair_setup::answer pair_setup::on_m3(const std::vector<tlv8_item> &items)
{
    const std::vector<uint8_t> *public_key = tlv8_find(items, tlv_type::public_key);
    const std::vector<uint8_t> *proof = tlv8_find(items, tlv_type::proof);
    if (!public_key || !proof)
        return refuse(pair_state::m4, pair_error::unknown, pair_setup_event::malformed, 400, true);
    switch (srp_->verify(*public_key, *proof)) {
    case srp_server::verdict::accepted:
        break;
    case srp_server::verdict::bad_public_key:
        return refuse(pair_state::m4, pair_error::authentication, pair_setup_event::bad_public_key, 200,
                      true);
    case srp_server::verdict::bad_proof:
        return refuse(pair_state::m4, pair_error::authentication, pair_setup_event::wrong_proof, 200, true);
    case srp_server::verdict::already_verified:
    case srp_server::verdict::failure:
        return refuse(pair_state::m4, pair_error::unknown, pair_setup_event::failure, 500, true);
    }
    keys_ = control_keys::derive(srp_->session_key());
    const std::span<const uint8_t> server_proof = srp_->server_proof();
    const tlv8_item m4[] = {
        {tlv_type::state, one_byte(pair_state::m4)},
        {tlv_type::proof, std::vector<uint8_t>(server_proof.begin(), server_proof.end())},
    };
    std::optional<std::vector<uint8_t>> body = keys_ ? tlv8_encode(m4) : std::nullopt;
    srp_.reset();
    if (!body) {
        keys_.reset();
        return refuse(pair_state::m4, pair_error::unknown, pair_setup_event::failure, 500, true);
    }
    stage_ = stage::paired;
    return answer{200, std::move(*body), pair_setup_event::paired, false};
}

pair_setup::answer pair_setup::refuse(uint8_t state, uint8_t error, pair_setup_event event, int status,
                                      bool close)
{
    if (close) {
        stage_ = stage::closed;
        srp_.reset();
        keys_.reset();
    }
    answer result{status, {}, event, close};
    // Without memory for the 6 bytes the answer has no body, and the connection closes.
    try {
        const tlv8_item items[] = {
            {tlv_type::state, one_byte(state)},
            {tlv_type::error, one_byte(error)},
        };
        if (std::optional<std::vector<uint8_t>> body = tlv8_encode(items)) result.body = std::move(*body);
    } catch (const std::bad_alloc &) {
    }
    if (result.body.empty()) result.close = true;
    return result;
}
