// SPDX-License-Identifier: MIT
#include "srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <atomic>
#include <string>
#include <vector>

#include "srp_client.h"

#include "support/counting_memcmp.h"

namespace
{

using srp_client::bytes;
using srp_client::from_hex;

// Copies what the span views into a vector of its own, so that gtest can compare it with other
// vectors and it stays valid after the server it came from is gone.
bytes of(std::span<const uint8_t> s)
{
    return bytes(s.begin(), s.end());
}

// The vector computed with the sender's SRP library (salt 00..0f, a = 32 x 0x11, b = 32 x 0x22).
const bytes vector_salt = from_hex("000102030405060708090a0b0c0d0e0f");
const bytes vector_a(32, 0x11), vector_b(32, 0x22);
// Of each 384-byte public key only the first and last 16 bytes are kept here. The bytes between
// are covered indirectly, since the SRP session key and proofs depend on the whole of A and B.
const std::string vector_a_head = "c95341372ca4d0b469f87c0ae37bda63",
                  vector_a_tail = "7fbe8f06e90dcbb99c7b39b5eb2b45fb";
const std::string vector_b_head = "38a1dc4492f83794767e3cf2e3d00fa6",
                  vector_b_tail = "ab509d888b4921049af61f624373f936";
const bytes vector_k = from_hex("11cd0bf774fc3f46deec845cfe85124d900b2fbe4465003258aaad2d403c7b45"
                                "4821bab9966e7e4d3c1b65c0363457943e9706bafdc8edc2fd445a2613af263c");
const bytes vector_m1 = from_hex("31c7d6299c9df932774f39ada21317fca27f572ff43951295e2809273fc45554"
                                 "64305fd502c5b9980a1598bcb4078a096d96f5ce76a51f59b6409b3808cbfa46");
const bytes vector_m2 = from_hex("bec54d2d6c1b56d60c425e103d3711008295f58bb9e78972740298a8c3792dab"
                                 "a22a22c6f391a104a23f112333efc8432d35f12c6ebe96ca06e37e73336fd998");

// Both public keys must be 384 bytes, the width of the 3072-bit prime. The size is asserted first
// because the slices below need at least 16 bytes; a failed assert leaves only this helper, and
// the calling test goes on.
void expect_ends(const bytes &value, const std::string &head, const std::string &tail)
{
    ASSERT_EQ(value.size(), 384u);
    EXPECT_EQ(bytes(value.begin(), value.begin() + 16), from_hex(head));
    EXPECT_EQ(bytes(value.end() - 16, value.end()), from_hex(tail));
}

TEST(Srp, SendersVectorIsMetByteForByte)
{
    std::optional<srp_server> server = srp_server::make("3939", vector_salt, vector_b);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->salt(), vector_salt);
    const bytes b_public = of(server->public_key());
    expect_ends(b_public, vector_b_head, vector_b_tail);

    // The test's own client agrees with the vector too, so its A is the sender's.
    const srp_client::result client = srp_client::compute(vector_salt, b_public, "3939", vector_a);
    expect_ends(client.a_public, vector_a_head, vector_a_tail);
    EXPECT_EQ(client.proof, vector_m1);
    EXPECT_EQ(client.key, vector_k);

    // Key and proof stay empty until a client proof has been accepted.
    EXPECT_TRUE(server->session_key().empty());
    EXPECT_TRUE(server->server_proof().empty());
    // The counter may already stand above zero from earlier comparisons, so the test looks at its
    // growth across verify, not at its value.
    const int calls = counting_memcmp::calls;
    ASSERT_EQ(server->verify(client.a_public, vector_m1), srp_server::verdict::accepted);
    EXPECT_EQ(counting_memcmp::calls, calls + 1); // the proof is compared in constant time
    EXPECT_EQ(counting_memcmp::last_length, 64u);
    EXPECT_EQ(of(server->session_key()), vector_k);
    EXPECT_EQ(of(server->server_proof()), vector_m2);
}

TEST(Srp, RandomSaltAndSecretPairWithTheClient)
{
    // Without a given salt and secret, each server picks its own, so two servers with the same PIN
    // must still differ in salt and public key.
    std::optional<srp_server> first = srp_server::make("3939"), second = srp_server::make("3939");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->salt().size(), 16u);
    EXPECT_NE(first->salt(), second->salt());
    EXPECT_NE(of(first->public_key()), of(second->public_key()));

    for (const std::string pin : {"3939", "1234", "a longer password"}) {
        SCOPED_TRACE(pin);
        std::optional<srp_server> server = srp_server::make(pin);
        ASSERT_TRUE(server);
        bytes a(32);
        // RAND_bytes returns 1 only on success; anything else would leave the client's secret
        // unusable.
        ASSERT_EQ(RAND_bytes(a.data(), 32), 1);
        // The client needs this very server's salt and B: a proof computed against another server
        // would not match.
        const srp_client::result client =
            srp_client::compute(server->salt(), of(server->public_key()), pin, a);
        ASSERT_EQ(server->verify(client.a_public, client.proof), srp_server::verdict::accepted);
        EXPECT_EQ(of(server->session_key()), client.key);
        EXPECT_EQ(of(server->server_proof()), client.server_proof);
    }
}

// A and proofs the server must not accept; no key comes out of any of them.
TEST(Srp, ForbiddenPublicKeysAndWrongProofsAreRejected)
{
    const srp_client::bn n = srp_client::prime();
    // Taken before BN_add_word, which changes n in place. N is 0 modulo N and N + 1 is 1, so both
    // would make the shared secret predictable without the PIN.
    const bytes n_bytes = srp_client::to(n.get());
    BN_add_word(n.get(), 1);
    const bytes n_plus_one = srp_client::to(n.get());
    // The same salt and secret give the same B each time, so this proof fits every server made in
    // the loop below. A rejection there comes from what the case changed.
    const srp_client::result good = srp_client::compute(
        vector_salt,
        [] {
            std::optional<srp_server> s = srp_server::make("3939", vector_salt, vector_b);
            return of(s->public_key());
        }(),
        "3939", vector_a);
    // The client secret is unchanged, so its A equals the good one and only the proof differs.
    const srp_client::result wrong_pin = srp_client::compute(
        vector_salt,
        [] {
            std::optional<srp_server> s = srp_server::make("3939", vector_salt, vector_b);
            return of(s->public_key());
        }(),
        "3940", vector_a);
    bytes flipped = good.proof;
    flipped[17] ^= 0x01;
    bytes unpadded_zero(1, 0);

    struct rejected {
        const char *what;
        bytes a;
        bytes proof;
        srp_server::verdict verdict;
    };
    // The public key cases carry the good proof, so that only A can be the reason for the verdict.
    const rejected cases[] = {
        {"no A", {}, good.proof, srp_server::verdict::bad_public_key},
        {"A of 385 bytes",
         [&] {
             // A leading zero leaves the number unchanged, so this A is refused for its length of
             // 385 bytes alone.
             bytes a(1, 0);
             a.insert(a.end(), good.a_public.begin(), good.a_public.end());
             return a;
         }(),
         good.proof, srp_server::verdict::bad_public_key},
        {"A = 0", bytes(384, 0), good.proof, srp_server::verdict::bad_public_key},
        {"A = 0 in one byte", unpadded_zero, good.proof, srp_server::verdict::bad_public_key},
        {"A = N", n_bytes, good.proof, srp_server::verdict::bad_public_key},
        {"A = N + 1", n_plus_one, good.proof, srp_server::verdict::bad_public_key},
        {"A = 2^3072 - 1", bytes(384, 0xff), good.proof, srp_server::verdict::bad_public_key},
        {"a proof with one bit flipped", good.a_public, flipped, srp_server::verdict::bad_proof},
        {"the proof of a wrong PIN", wrong_pin.a_public, wrong_pin.proof, srp_server::verdict::bad_proof},
        {"a proof of 63 bytes", good.a_public, bytes(good.proof.begin(), good.proof.end() - 1),
         srp_server::verdict::bad_proof},
        {"a proof of 65 bytes", good.a_public,
         [&] {
             // The first 64 bytes still match, so a comparison that ignored the length would
             // accept it.
             bytes p = good.proof;
             p.push_back(0);
             return p;
         }(),
         srp_server::verdict::bad_proof},
        {"no proof", good.a_public, {}, srp_server::verdict::bad_proof},
    };
    for (const rejected &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh server, because the first verify uses it up even when it fails.
        std::optional<srp_server> server = srp_server::make("3939", vector_salt, vector_b);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->verify(c.a, c.proof), c.verdict);
        EXPECT_TRUE(server->session_key().empty());
        EXPECT_TRUE(server->server_proof().empty());
        // One proof per server: the good one comes too late.
        EXPECT_EQ(server->verify(good.a_public, good.proof), srp_server::verdict::already_verified);
        EXPECT_TRUE(server->session_key().empty());
    }
}

} // namespace
