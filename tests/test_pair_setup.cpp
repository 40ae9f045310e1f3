// SPDX-License-Identifier: MIT
#include "pair_setup.h"

#include <gtest/gtest.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "srp_client.h"

namespace
{

using srp_client::bytes;
using srp_client::from_hex;

// The sender's transient M1: state 1, method 0, flags 0x10.
const bytes transient_m1 = {0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x13, 0x01, 0x10};

// Copies the bytes into a vector, since std::span has no == with which EXPECT_EQ could compare a
// key with the output of hkdf().
bytes of(std::span<const uint8_t> s)
{
    return bytes(s.begin(), s.end());
}

// The items of a TLV8 body by hand: type, then each 255-byte piece.
bytes tlv(std::initializer_list<std::pair<uint8_t, bytes>> items)
{
    bytes out;
    for (const auto &[type, value] : items) {
        size_t offset = 0;
        // The body runs once even for an empty value, which gives an item of length 0. A 384-byte
        // public key becomes pieces of 255 and 129 bytes, each with its own type and length: 388
        // bytes in all.
        do {
            const size_t piece = std::min<size_t>(255, value.size() - offset);
            out.push_back(type);
            out.push_back(static_cast<uint8_t>(piece));
            out.insert(out.end(), value.begin() + offset, value.begin() + offset + piece);
            offset += piece;
        } while (offset < value.size());
    }
    return out;
}

// M2's salt and B as the client reads them.
struct m2_fields {
    bytes salt, b_public;
};

// Checks that the body is a good M2 (state 2, no error item) and returns copies of salt and B, so
// they outlive the decoded items. ASSERT_* needs a void function, so failures are recorded with
// EXPECT_* and empty fields are returned.
m2_fields read_m2(const bytes &body)
{
    std::optional<std::vector<tlv8_item>> items = tlv8_decode(body);
    EXPECT_TRUE(items);
    if (!items) return {};
    EXPECT_EQ(tlv8_number(*tlv8_find(*items, tlv_type::state)), 2u);
    EXPECT_EQ(tlv8_find(*items, tlv_type::error), nullptr);
    const bytes *salt = tlv8_find(*items, tlv_type::salt), *b = tlv8_find(*items, tlv_type::public_key);
    EXPECT_TRUE(salt && b);
    if (!salt || !b) return {};
    return {*salt, *b};
}

// HKDF-SHA512 through OpenSSL's EVP_PKEY interface (the module uses EVP_KDF).
bytes hkdf(const bytes &key, const std::string &salt, const std::string &info)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                EVP_PKEY_CTX_free);
    bytes out(32);
    // In and out: the room in the buffer before the derivation, the bytes written after it.
    size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha512()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char *>(salt.data()),
                                          static_cast<int>(salt.size())),
              1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())), 1);
    // add1 appends to the info already in the context, so one call on a new context makes the info
    // exactly this string.
    EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char *>(info.data()),
                                          static_cast<int>(info.size())),
              1);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &length), 1);
    return out;
}

bytes random_a()
{
    bytes a(32);
    EXPECT_EQ(RAND_bytes(a.data(), 32), 1);
    return a;
}

// The client's M3 for the server's M2.
bytes m3_for(const srp_client::result &client)
{
    // A is longer than 255 bytes, so tlv() splits it, and the server has to join the pieces before
    // it can check the proof.
    return tlv(
        {{tlv_type::state, {3}}, {tlv_type::public_key, client.a_public}, {tlv_type::proof, client.proof}});
}

// M1 to M4 against the client; returns the client's side.
srp_client::result pair(pair_setup &server, const std::string &pin, const bytes &a)
{
    // The server must be ready for an M1: new, after a refused M1, or after an M2 not yet
    // answered. Once paired or failed it answers differently and these checks fail.
    const pair_setup::answer m2 = server.handle(transient_m1);
    EXPECT_EQ(m2.status, 200);
    EXPECT_EQ(m2.event, pair_setup_event::salt_sent);
    EXPECT_FALSE(m2.close);
    const m2_fields fields = read_m2(m2.body);
    EXPECT_EQ(fields.b_public.size(), 384u);
    const srp_client::result client = srp_client::compute(fields.salt, fields.b_public, pin, a);
    const pair_setup::answer m4 = server.handle(m3_for(client));
    EXPECT_EQ(m4.status, 200);
    EXPECT_EQ(m4.event, pair_setup_event::paired);
    EXPECT_FALSE(m4.close);
    // The client works out the server's proof from its own session key, so a match shows that both
    // sides hold the same one. Comparing the whole body also excludes extra items.
    EXPECT_EQ(m4.body, tlv({{tlv_type::state, {4}}, {tlv_type::proof, client.server_proof}}));
    return client;
}

// The info strings name the directions as the sender sees them: it writes requests and reads
// replies. Exchanging the two keys in the module would fail here.
void expect_keys_of(const pair_setup &server, const bytes &session_key)
{
    // Stops before the optional is dereferenced when there are no keys. ASSERT_* leaves only this
    // helper, so the calling test runs on.
    ASSERT_TRUE(server.keys());
    EXPECT_EQ(of(server.keys()->requests), hkdf(session_key, "Control-Salt", "Control-Write-Encryption-Key"));
    EXPECT_EQ(of(server.keys()->replies), hkdf(session_key, "Control-Salt", "Control-Read-Encryption-Key"));
}

TEST(PairSetup, TransientPairingGivesBothSidesTheSameKeys)
{
    for (const std::string pin : {"3939", "0000", "a password from the host"}) {
        SCOPED_TRACE(pin);
        pair_setup::options options;
        options.pin = pin;
        // Each PIN needs a new machine, because a paired one refuses another M1. The last PIN
        // shows that any string will do, not just four digits.
        pair_setup server(options);
        EXPECT_FALSE(server.keys());
        const srp_client::result client = pair(server, pin, random_a());
        expect_keys_of(server, client.key);
    }
}

// With the salt and b of the sender's vector, M2 and the keys are the vector's bytes.
TEST(PairSetup, SendersVectorGivesItsMessagesAndKeys)
{
    // With salt and b fixed, nothing in M2 is random. The PIN is left at its default, which has to
    // be the 3939 the client uses below.
    pair_setup::options options;
    options.salt = from_hex("000102030405060708090a0b0c0d0e0f");
    options.secret_b = bytes(32, 0x22);
    pair_setup server(options);
    const pair_setup::answer m2 = server.handle(transient_m1);
    // State is 2 + 1 bytes, the salt 2 + 16, and the 384-byte B goes out as pieces of 255 and 129
    // with two bytes before each: 409 in all.
    ASSERT_EQ(m2.body.size(), 3u + 18u + 2u + 255u + 2u + 129u);
    const m2_fields fields = read_m2(m2.body);
    EXPECT_EQ(m2.body, tlv({{tlv_type::state, {2}},
                            {tlv_type::salt, options.salt},
                            {tlv_type::public_key, fields.b_public}}));
    // Only the start of B is compared here. The client computes with all of it, so a difference in
    // the other bytes would show in the proof and keys below.
    EXPECT_EQ(bytes(fields.b_public.begin(), fields.b_public.begin() + 16),
              from_hex("38a1dc4492f83794767e3cf2e3d00fa6"));

    const srp_client::result client =
        srp_client::compute(fields.salt, fields.b_public, "3939", bytes(32, 0x11));
    const pair_setup::answer m4 = server.handle(m3_for(client));
    EXPECT_EQ(m4.event, pair_setup_event::paired);
    EXPECT_EQ(m4.body, tlv({{tlv_type::state, {4}},
                            {tlv_type::proof,
                             from_hex("bec54d2d6c1b56d60c425e103d3711008295f58bb9e78972740298a8c3792dab"
                                      "a22a22c6f391a104a23f112333efc8432d35f12c6ebe96ca06e37e73336fd998")}}));
    ASSERT_TRUE(server.keys());
    EXPECT_EQ(of(server.keys()->requests),
              from_hex("3b6eb66b8c94f2123fd61e83930656144a99a13b19ed61c1c7a0afcc04e2b754"));
    EXPECT_EQ(of(server.keys()->replies),
              from_hex("1d051d0a64d6b316be0ce114492120bc88bab3f564a5e7eac7c6fb12d79df40e"));
}

// A wrong PIN or a forbidden A: the M4 error, no keys, and the connection is to be closed; the
// machine answers nothing else after that.
TEST(PairSetup, WrongProofIsAnsweredWithTheErrorAndNoKeys)
{
    struct bad_m3 {
        const char *what;
        bool zero_a;
        std::string client_pin;
        pair_setup_event event;
    };
    // The sender gets the same answer in both cases; only the event tells them apart.
    const bad_m3 cases[] = {
        {"a wrong PIN", false, "3940", pair_setup_event::wrong_proof},
        {"A = 0", true, "3939", pair_setup_event::bad_public_key},
    };
    for (const bad_m3 &c : cases) {
        SCOPED_TRACE(c.what);
        pair_setup server;
        const m2_fields fields = read_m2(server.handle(transient_m1).body);
        srp_client::result client =
            srp_client::compute(fields.salt, fields.b_public, c.client_pin, random_a());
        // A is replaced after the client has computed its proof. In SRP, A = 0 makes the server's
        // shared secret 0 whatever the PIN is, so the server must refuse it by its value and not
        // rely on the proof.
        if (c.zero_a) client.a_public.assign(384, 0);
        const pair_setup::answer m4 = server.handle(m3_for(client));
        EXPECT_EQ(m4.event, c.event);
        EXPECT_TRUE(m4.close);
        EXPECT_EQ(m4.body, (bytes{0x06, 0x01, 0x04, 0x07, 0x01, pair_error::authentication}));
        EXPECT_FALSE(server.keys());

        // Even a good M1 is refused now, unlike after an unsupported method: another try needs a
        // new machine.
        const pair_setup::answer again = server.handle(transient_m1);
        EXPECT_TRUE(again.close);
        EXPECT_EQ(again.event, pair_setup_event::out_of_order);
        EXPECT_FALSE(server.keys());
    }
}

// Pairings other than transient pair-setup get the M2 error (the sender then stops: there is no
// public key) and the connection stays as it is; a transient M1 after them still pairs.
TEST(PairSetup, UnsupportedMethodsAreRefused)
{
    struct refused {
        const char *what;
        bytes m1;
    };
    // The flags must be exactly 0x10: 0x11 contains that bit and is still refused, as is 0x10 with
    // a further bit in the fourth byte. The first case puts the method before the state, so the
    // items can't be expected in a fixed order.
    const refused cases[] = {
        {"PIN pair-setup (method 0, no flags)", {0x00, 0x01, 0x00, 0x06, 0x01, 0x01}},
        {"pair-setup with MFi authentication", {0x06, 0x01, 0x01, 0x00, 0x01, 0x01, 0x13, 0x01, 0x10}},
        {"persistent pair-setup with split flags",
         {0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x13, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {"transient and split", {0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x13, 0x04, 0x10, 0x00, 0x00, 0x01}},
        {"pair-verify", {0x06, 0x01, 0x01, 0x00, 0x01, 0x02}},
        {"flags of other bits", {0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x13, 0x01, 0x11}},
    };
    for (const refused &c : cases) {
        SCOPED_TRACE(c.what);
        pair_setup server;
        const pair_setup::answer m2 = server.handle(c.m1);
        // The refusal is in the body, as an error item after state 2; the status remains 200.
        EXPECT_EQ(m2.status, 200);
        EXPECT_EQ(m2.event, pair_setup_event::unsupported);
        EXPECT_FALSE(m2.close);
        EXPECT_EQ(m2.body, (bytes{0x06, 0x01, 0x02, 0x07, 0x01, pair_error::unknown}));
        EXPECT_FALSE(server.keys());
        const srp_client::result client = pair(server, "3939", random_a());
        expect_keys_of(server, client.key);
    }
}

TEST(PairSetup, MessagesOutOfOrderOrMalformedAreRefused)
{
    struct bad {
        const char *what;
        bytes body;
        pair_setup_event event;
        int status;
        bool close;
    };
    // A well-formed M3 for a salt and B that no server sent. It must be refused for its order,
    // before its proof matters.
    const srp_client::result stranger = srp_client::compute(bytes(16, 1), bytes(384, 2), "3939", random_a());
    // A readable message with the wrong state gets 200 and closes the connection; one that can't
    // be read, or lacks an item it needs, gets 400 and leaves it open. The truncated body
    // announces one byte of value and ends there.
    const bad cases[] = {
        {"M3 first", m3_for(stranger), pair_setup_event::out_of_order, 200, true},
        {"a truncated body", {0x06, 0x01}, pair_setup_event::malformed, 400, false},
        {"no state", {0x00, 0x01, 0x00, 0x13, 0x01, 0x10}, pair_setup_event::malformed, 400, false},
        {"no method", {0x06, 0x01, 0x01, 0x13, 0x01, 0x10}, pair_setup_event::malformed, 400, false},
        {"state 5", {0x06, 0x01, 0x05}, pair_setup_event::out_of_order, 200, true},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        pair_setup server;
        const pair_setup::answer answer = server.handle(c.body);
        EXPECT_EQ(answer.event, c.event);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.close, c.close);
        // State and error take three bytes each, so even a malformed body is answered with a full
        // error message.
        EXPECT_EQ(answer.body.size(), 6u);
        EXPECT_FALSE(server.keys());
    }

    // After M2, a malformed M3 ends the attempt.
    pair_setup server;
    read_m2(server.handle(transient_m1).body);
    // A has the right length, so the missing proof is the reason for the refusal. The same event
    // before M2 leaves the connection open; here it closes it.
    const pair_setup::answer no_proof =
        server.handle(tlv({{tlv_type::state, {3}}, {tlv_type::public_key, bytes(384, 7)}}));
    EXPECT_EQ(no_proof.event, pair_setup_event::malformed);
    EXPECT_TRUE(no_proof.close);
    EXPECT_EQ(no_proof.body, (bytes{0x06, 0x01, 0x04, 0x07, 0x01, pair_error::unknown}));
}

// A new M1 before M3 starts over with a fresh salt and B; the M3 of the old ones then fails.
TEST(PairSetup, NewM1BeforeM3StartsOver)
{
    pair_setup server;
    read_m2(server.handle(transient_m1).body);
    const srp_client::result client = pair(server, "3939", random_a());
    expect_keys_of(server, client.key);

    pair_setup other;
    const m2_fields one = read_m2(other.handle(transient_m1).body);
    const m2_fields two = read_m2(other.handle(transient_m1).body);
    EXPECT_NE(one.salt, two.salt);
    // The PIN is right, so the proof can fail only because the second M1 replaced the salt and B
    // it was made for.
    const srp_client::result stale = srp_client::compute(one.salt, one.b_public, "3939", random_a());
    EXPECT_EQ(other.handle(m3_for(stale)).event, pair_setup_event::wrong_proof);
}

TEST(PairSetup, SecondPairingAfterM4IsRefusedAndKeysStay)
{
    pair_setup server;
    const srp_client::result client = pair(server, "3939", random_a());
    // The second body repeats the M3 that has just succeeded. Neither message may close the
    // connection or change the keys, which are compared again after each.
    for (const bytes &body : {transient_m1, m3_for(client)}) {
        const pair_setup::answer again = server.handle(body);
        EXPECT_EQ(again.event, pair_setup_event::already_paired);
        EXPECT_EQ(again.status, 200);
        EXPECT_FALSE(again.close);
        // Guards the index below: byte 5 is the error code, after the three bytes of state and the
        // error's type and length.
        ASSERT_EQ(again.body.size(), 6u);
        EXPECT_EQ(again.body[5], pair_error::unavailable);
        expect_keys_of(server, client.key);
    }
}

// The sender's reply parser loses the next reply after a body with CRLF: M2 never holds one
// (about 0.6 % of random salts and Bs would).
TEST(PairSetup, M2NeverHoldsCrlf)
{
    const bytes crlf = {'\r', '\n'};
    // At 0.6 % each, 1000 unfiltered M2s would hold about six CRLFs, and all of them would pass by
    // luck only about once in 400 runs.
    for (int i = 0; i < 1000; i++) {
        pair_setup server;
        const pair_setup::answer m2 = server.handle(transient_m1);
        ASSERT_EQ(m2.event, pair_setup_event::salt_sent);
        // The search covers the whole body, so a pair formed with a type or length byte, or across
        // two items, counts too.
        ASSERT_EQ(std::search(m2.body.begin(), m2.body.end(), crlf.begin(), crlf.end()), m2.body.end()) << i;
    }
}

} // namespace
