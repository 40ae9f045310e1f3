// SPDX-License-Identifier: MIT
// The receiver's long-term Ed25519 identity: RFC 8032's answers, signatures OpenSSL verifies, the
// pairing identifier; and the public functions that set it and the pairing PIN.
#include "raop_identity.h"

#include "support/receiver.h"
#include "support/recording_host.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Each step turns two hex digits into one byte, so "72" gives the single byte 0x72 and an empty
// string gives an empty vector, which is how the empty message is written in the table below.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    // The test on i + 1 keeps both digits of a pair inside the string; a lone last digit would be
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the fixed-size results of the library into the same type that from_hex returns, so that
// EXPECT_EQ can compare the two directly.
template <typename Container> Bytes bytes_of(const Container &c)
{
    return Bytes(c.begin(), c.end());
}

// RFC 8032, section 7.1, tests 1 and 2; the pairing identifiers worked out apart from the library
// (SHA-512 of the public key, its first 16 bytes with the UUID version and variant bits set).
struct Vector {
    const char *seed;
    const char *public_key;
    const char *message;
    const char *signature;
    const char *pairing_id;
};
// The tests of the public functions use these entries by index too: the first as the identity set,
// the second as its replacement.
const Vector vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b",
     "0e02a502-25b4-8aaa-98a0-470ed9bfc7dc"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00",
     "56c04d48-d44f-85fb-993d-d4909f50af58"},
};

// OpenSSL's own verification of an Ed25519 signature by `public_key`.
bool verifies(const identity::public_key_t &public_key, const Bytes &message,
              const identity::signature_t &sig)
{
    // Working from the raw public key alone keeps this check independent of the signing code under
    // test.
    c_ptr<EVP_PKEY, EVP_PKEY_free> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
    // digest for it.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Ed25519 has no incremental verification, so the whole message goes in one call. Only 1 means
    // a valid signature; 0 and negative values both count as a refusal.
    return EVP_DigestVerify(context.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

TEST(Identity, SeedGivesTheKnownPublicKeySignatureAndPairingIdentifier)
{
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.seed);
        std::optional<identity> id = identity::from_seed(from_hex(v.seed));
        ASSERT_TRUE(id);
        EXPECT_EQ(bytes_of(id->public_key()), from_hex(v.public_key));
        // Ed25519 signing is deterministic: the same seed and message always give the same 64
        // bytes, so the signature can be compared with a fixed answer.
        std::optional<identity::signature_t> sig = id->sign(from_hex(v.message));
        ASSERT_TRUE(sig);
        EXPECT_EQ(bytes_of(*sig), from_hex(v.signature));
        EXPECT_EQ(id->pairing_id(), v.pairing_id);
        // The free function gets only the public key, so agreement here shows that the identifier
        // depends on nothing else in the identity.
        std::optional<pairing_id_text> derived = identity_pairing_id(id->public_key());
        ASSERT_TRUE(derived);
        EXPECT_EQ(std::string(derived->data()), v.pairing_id);
    }
}

TEST(Identity, SignaturesVerifyOnlyForTheirMessageAndKey)
{
    std::optional<identity> one = identity::generate(), other = identity::generate();
    ASSERT_TRUE(one && other);
    EXPECT_NE(one->public_key(), other->public_key());
    EXPECT_NE(one->pairing_id(), other->pairing_id());
    for (size_t length : {0u, 1u, 32u, 100u, 4096u}) {
        SCOPED_TRACE(length);
        Bytes message(length);
        // The pattern 3, 10, 17 and so on gives neighbouring bytes different values and repeats
        // only after 256 bytes.
        for (size_t i = 0; i < length; ++i)
            message[i] = static_cast<uint8_t>(i * 7 + 3);
        std::optional<identity::signature_t> sig = one->sign(message);
        ASSERT_TRUE(sig);
        EXPECT_TRUE(verifies(one->public_key(), message, *sig));
        EXPECT_FALSE(verifies(other->public_key(), message, *sig));
        // An appended zero byte changes the message even when it was empty, so this case covers
        // every length in the list.
        Bytes changed = message;
        changed.push_back(0);
        EXPECT_FALSE(verifies(one->public_key(), changed, *sig));
        // An empty message has no byte to flip; for length 1 the index length / 2 is 0, the only
        // byte.
        if (length > 0) {
            changed = message;
            changed[length / 2] ^= 0x01;
            EXPECT_FALSE(verifies(one->public_key(), changed, *sig));
        }
    }
}

TEST(Identity, PairingIdentifierIsAVersion8UuidOfThePublicKey)
{
    // The keys are random, so several rounds are needed to see that the fixed digits hold whatever
    // the hash gives.
    for (int i = 0; i < 32; ++i) {
        std::optional<identity> id = identity::generate();
        ASSERT_TRUE(id);
        const std::string text(id->pairing_id());
        SCOPED_TRACE(text);
        ASSERT_EQ(text.size(), 36u);
        for (size_t at = 0; at < text.size(); ++at) {
            // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and
            // 23.
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(text[at], '-');
            else
                EXPECT_TRUE(std::strchr("0123456789abcdef", text[at]) && text[at]);
        }
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the two top bits are 10 and leave only 8, 9, a or b. In
        // 0e02a502-25b4-8aaa-98a0-470ed9bfc7dc these are 8 and 9.
        EXPECT_EQ(text[14], '8');
        EXPECT_TRUE(std::strchr("89ab", text[19]));
    }
}

TEST(Identity, SeedsOfAnotherLengthAreRefused)
{
    for (size_t length : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(identity::from_seed(Bytes(length, 1)));
    }
    uint8_t short_seed[31];
    EXPECT_FALSE(identity::generate_seed(short_seed));
    // Both buffers start equal, so a call that reported success without writing would fail the
    // comparison below.
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(identity::generate_seed(a));
    ASSERT_TRUE(identity::generate_seed(b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// ---- The public functions ----

class IdentityApi : public testing::Test
{
  protected:
    void SetUp() override
    {
        raop_callbacks_t cbs = host.callbacks();
        raop = raop_init(1, &cbs, support::test_key().pem().c_str());
        ASSERT_NE(raop, nullptr);
        raop_set_log_level(raop, -1);
    }
    void TearDown() override { raop_destroy(raop); }

    // Returns nothing because the ASSERT macros need a void function; a failure here ends this
    // helper but not the test that called it.
    void start(const char *password)
    {
        unsigned short port = 0;
        ASSERT_EQ(raop_start(raop, &port, support::test_hwaddr, 6, password), 1);
    }

    recording_host::Host host;
    raop_t *raop = nullptr;
};

// The PIN pair-setup checks: a password is never passed by the well-known "3939".
TEST_F(IdentityApi, PinIsTheHostsOrThePasswordAndNeverTheWellKnownOneOverAPassword)
{
    // A set PIN wins over the password, and the password over "3939". The one exception is a PIN
    // of "3939" together with a password, where the password applies.
    const struct {
        const char *pin;      // set; null: none
        const char *password; // given to raop_start; null: none
        const char *applies;
    } cases[] = {
        {nullptr, nullptr, "3939"},    {"1234", nullptr, "1234"},    {nullptr, "secret", "secret"},
        {"1234", "secret", "1234"},    {"3939", "secret", "secret"}, {"3939", nullptr, "3939"},
        {"Ab12Cd34", "s", "Ab12Cd34"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.pin ? c.pin : "no PIN") << ", " << (c.password ? c.password : "no password"));
        // The receiver is shared by all the cases, so a null PIN also clears the one left by the
        // case before.
        ASSERT_EQ(raop_set_pairing_pin(raop, c.pin), 0);
        start(c.password);
        EXPECT_EQ(raop_pairing_pin(raop), c.applies);
        EXPECT_EQ(raop_set_pairing_pin(raop, "5678"), -2) << "refused while running";
        // Without the stop, setting the PIN for the next case would be refused with -2.
        raop_stop(raop);
        EXPECT_EQ(raop_pairing_pin(raop), c.applies) << "unchanged by the refused call";
    }
}

TEST_F(IdentityApi, PinMustBeFourToSixteenAsciiDigitsOrLetters)
{
    // Lengths 4 and 16 are the accepted ends, 3 and 17 the first refused. The entries with a
    // space, hyphen, newline or accented letter are five bytes long, so only their characters can
    // be the reason for refusal.
    const struct {
        std::string pin;
        int result;
    } cases[] = {
        {"0000", 0},         {"zZ09", 0},   {std::string(16, '7'), 0},
        {"123", -1},         {"", -1},      {std::string(17, '7'), -1},
        {"12 34", -1},       {"12-34", -1}, {"1234\n", -1},
        {"caf\xc3\xa9", -1},
    };
    ASSERT_EQ(raop_set_pairing_pin(raop, "4321"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin);
        // A refused PIN must leave the earlier one in force, so the text is copied before the
        // call.
        const std::string before = raop_pairing_pin(raop);
        EXPECT_EQ(raop_set_pairing_pin(raop, c.pin.c_str()), c.result);
        EXPECT_EQ(raop_pairing_pin(raop), c.result == 0 ? c.pin : before);
    }
    // Null is not an invalid PIN but removes the one set, which brings back the default.
    EXPECT_EQ(raop_set_pairing_pin(raop, nullptr), 0);
    EXPECT_EQ(raop_pairing_pin(raop), "3939");
}

TEST_F(IdentityApi, HostsSeedIsTheIdentityAndItsPublicKeyIsGiven)
{
    const Vector &v = vectors[0];
    const Bytes seed = from_hex(v.seed);
    // The byte past the 32 of the key is a guard that shows whether the call wrote too far.
    uint8_t key[33] = {};
    ASSERT_EQ(raop_set_identity(raop, seed.data(), 32), 0);
    ASSERT_EQ(raop_get_public_key(raop, key, 32), 0);
    EXPECT_EQ(Bytes(key, key + 32), from_hex(v.public_key));
    EXPECT_EQ(key[32], 0) << "32 bytes written";
    EXPECT_EQ(raop_identity(raop).pairing_id(), v.pairing_id);

    // Refused calls leave that identity.
    EXPECT_EQ(raop_set_identity(raop, nullptr, 32), -1);
    EXPECT_EQ(raop_set_identity(raop, seed.data(), 31), -1);
    EXPECT_EQ(raop_set_identity(raop, seed.data(), 33), -1);
    EXPECT_EQ(raop_set_identity(raop, seed.data(), -1), -1);
    EXPECT_EQ(raop_get_public_key(raop, nullptr, 32), -1);
    EXPECT_EQ(raop_get_public_key(raop, key, 31), -1);
    start(nullptr);
    // This seed is valid, so the refusal with -2 can come only from the receiver running; the same
    // seed is accepted after the stop.
    const Bytes other = from_hex(vectors[1].seed);
    EXPECT_EQ(raop_set_identity(raop, other.data(), 32), -2);
    raop_stop(raop);
    // Clears the earlier answer, so that the comparison cannot pass on bytes left from the first
    // read.
    std::memset(key, 0, sizeof key);
    ASSERT_EQ(raop_get_public_key(raop, key, 64), 0);
    EXPECT_EQ(Bytes(key, key + 32), from_hex(v.public_key));

    ASSERT_EQ(raop_set_identity(raop, other.data(), 32), 0);
    ASSERT_EQ(raop_get_public_key(raop, key, 32), 0);
    EXPECT_EQ(Bytes(key, key + 32), from_hex(vectors[1].public_key));
}

TEST_F(IdentityApi, EachReceiverWithoutASeedHasAnIdentityOfItsOwn)
{
    raop_callbacks_t cbs = host.callbacks();
    // Built from the same callbacks and the same test key as the fixture's receiver, so a
    // difference in identity cannot come from those.
    raop_t *second = raop_init(1, &cbs, support::test_key().pem().c_str());
    ASSERT_NE(second, nullptr);
    uint8_t a[32], b[32];
    ASSERT_EQ(raop_get_public_key(raop, a, 32), 0);
    ASSERT_EQ(raop_get_public_key(second, b, 32), 0);
    EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
    EXPECT_EQ(Bytes(a, a + 32), bytes_of(raop_identity(raop).public_key()));
    // TearDown destroys only the fixture's own receiver.
    raop_destroy(second);
}

TEST_F(IdentityApi, GeneratedSeedsDifferAndMakeTheIdentity)
{
    uint8_t seed[32], again[32];
    EXPECT_EQ(raop_generate_identity(nullptr, 32), -1);
    EXPECT_EQ(raop_generate_identity(seed, 31), -1);
    ASSERT_EQ(raop_generate_identity(seed, 32), 0);
    ASSERT_EQ(raop_generate_identity(again, 32), 0);
    EXPECT_NE(Bytes(seed, seed + 32), Bytes(again, again + 32));
    ASSERT_EQ(raop_set_identity(raop, seed, 32), 0);
    // Derives the identity directly from the same seed, giving a public key to hold against the
    // one the receiver reports.
    std::optional<identity> expected = identity::from_seed(seed);
    ASSERT_TRUE(expected);
    uint8_t key[32];
    ASSERT_EQ(raop_get_public_key(raop, key, 32), 0);
    EXPECT_EQ(Bytes(key, key + 32), bytes_of(expected->public_key()));
}

// Uses no fixture, since no receiver is needed. The other arguments are valid, so the null
// receiver alone must end the process, and the pattern leaves the number in the message open.
TEST(IdentityApiDeathTest, NullReceiverIsAContractViolation)
{
    const uint8_t seed[32] = {};
    uint8_t key[32];
    EXPECT_DEATH(raop_set_pairing_pin(nullptr, "1234"), "raop:[0-9]+: assertion failed: raop");
    EXPECT_DEATH(raop_set_identity(nullptr, seed, 32), "raop:[0-9]+: assertion failed: raop");
    EXPECT_DEATH(raop_get_public_key(nullptr, key, 32), "raop:[0-9]+: assertion failed: raop");
}

} // namespace
