// SPDX-License-Identifier: MIT
// raop-receiver's announcement against a private avahi-daemon (support/avahi_env): what the
// program says when the daemon is missing, comes late or is there, and under which name it is
// announced when its name is taken; a name too long for one DNS label is refused at start.
#include "support/avahi_env.h"
#include "support/avahi_gtest.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/test_key.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

using raop_test::AvahiEnv;
using raop_test::BrowsedService;
using support::Child;
using support::ScratchDir;

const std::string question = "(is avahi-daemon running?)";

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class ReceiverDnssd : public ::testing::Test
{
  protected:
    void SetUp() override { support::write_file(dir.file("key.pem"), support::shared_key().pem()); }
    void TearDown() override
    {
        for (auto &r : receivers)
            r->signal(SIGTERM);
        for (auto &r : receivers)
            EXPECT_EQ(r->wait(std::chrono::seconds(10)), 0);
    }

    // Starts the bus and, with `daemon`, avahi-daemon; false when the test cannot go on.
    bool start(bool daemon) { return raop_test::start_avahi_or_skip(env, daemon); }

    // Runs raop-receiver number `n` (its log in log-N.txt), announced as `name` with the hardware
    // address 02:00:00:00:00:01, on a port of its own, with `options`.
    void run_receiver(int n, const std::string &name,
                      const std::vector<std::string> &options = {"--no-airplay"})
    {
        Child::Setup setup;
        setup.argv = {RAOP_RECEIVER,
                      "--name",
                      name,
                      "--hwaddr",
                      "02:00:00:00:00:01",
                      "--port",
                      "0",
                      "--key",
                      dir.file("key.pem"),
                      "--output",
                      "wav:" + dir.file("out.wav"),
                      "-q"};
        setup.argv.insert(setup.argv.end(), options.begin(), options.end());
        setup.stdout_path = setup.stderr_path = log_path(n);
        receivers.push_back(std::make_unique<Child>(setup));
    }
    std::string log_path(int n) const { return dir.file("log-" + std::to_string(n) + ".txt"); }
    std::string log(int n) const { return support::read_text(log_path(n)); }
    bool logged(int n, const std::string &part, double seconds = 15)
    {
        return support::eventually([&] { return log(n).find(part) != std::string::npos; },
                                   std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    }

    ScratchDir dir;
    AvahiEnv env;
    std::vector<std::unique_ptr<Child>> receivers;
};

TEST_F(ReceiverDnssd, AsksForTheDaemonWhileItIsMissingAndAnnouncesOnceItStarts)
{
    if (!start(false)) return;
    run_receiver(1, "Kitchen");
    ASSERT_TRUE(logged(1, question)) << log(1);
    AvahiEnv::Outcome started = env.start_daemon();
    ASSERT_EQ(started.status, AvahiEnv::Status::ready) << started.reason;
    EXPECT_TRUE(logged(1, "raop-receiver: announced over DNS-SD as \"Kitchen\" (_raop._tcp)")) << log(1);
    EXPECT_TRUE(env.wait_for("_raop._tcp", "020000000001@Kitchen", true, 10)) << env.daemon_log();
    EXPECT_EQ(count_of(log(1), question), 1u) << "asked once per absence:\n" << log(1);
}

TEST_F(ReceiverDnssd, ATakenNameIsAnnouncedAsTheNextNumberAndTheRunningDaemonIsNotQuestioned)
{
    if (!start(true)) return;
    run_receiver(1, "Kitchen");
    ASSERT_TRUE(logged(1, "raop-receiver: announced over DNS-SD as \"Kitchen\" (_raop._tcp)")) << log(1);
    run_receiver(2, "Kitchen");
    EXPECT_TRUE(logged(2, "the name \"Kitchen\" is taken on the network; announced over DNS-SD as "
                          "\"Kitchen (2)\" instead (_raop._tcp)"))
        << log(2);
    EXPECT_TRUE(env.wait_for("_raop._tcp", "020000000001@Kitchen", true, 10)) << env.daemon_log();
    EXPECT_TRUE(env.wait_for("_raop._tcp", "020000000001@Kitchen (2)", true, 10)) << env.daemon_log();
    EXPECT_EQ(count_of(log(1) + log(2), question), 0u) << log(1) << log(2);
}

// The value of `key` in a TXT record, or "" without one.
std::string value_of(const std::vector<std::string> &txt, const std::string &key)
{
    for (const std::string &entry : txt)
        if (entry.rfind(key + "=", 0) == 0) return entry.substr(key.size() + 1);
    return "";
}

// The public key of the Ed25519 private key in the PEM file `path`, in hex; "" when it holds none.
std::string public_key_hex(const std::string &path)
{
    const std::string pem = support::read_text(path);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != sizeof raw)
        return "";
    std::string hex;
    for (unsigned char b : raw) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

// With --announce-airplay2 the AirPlay record carries the identity kept next to the key, the same
// in every run; without it the record is the plain one.
TEST_F(ReceiverDnssd, AirPlay2IsAnnouncedWithTheKeptIdentityOnlyWhenAsked)
{
    if (!start(true)) return;
    const struct {
        const char *name;
        std::vector<std::string> options;
        const char *flags; // "": AirPlay 2 not announced
    } cases[] = {
        {"Kitchen", {"--announce-airplay2"}, "0x4"},
        {"Attic", {"--announce-airplay2", "--password", "secret"}, "0x84"},
        {"Cellar", {}, ""},
    };
    std::string first_pi;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(&c - cases) + 1;
        run_receiver(n, c.name, c.options);
        BrowsedService airplay;
        ASSERT_TRUE(env.wait_for("_airplay._tcp", c.name, true, 15, &airplay)) << env.daemon_log() << log(n);
        EXPECT_EQ(value_of(airplay.txt, "deviceid"), "02:00:00:00:00:01");
        if (!*c.flags) {
            EXPECT_EQ(value_of(airplay.txt, "features"), "0x7");
            EXPECT_EQ(value_of(airplay.txt, "pk"), "");
            EXPECT_EQ(value_of(airplay.txt, "pi"), "");
            continue;
        }
        const std::string pk = public_key_hex(dir.file("identity.pem"));
        ASSERT_EQ(pk.size(), 64u) << "no Ed25519 key in identity.pem";
        EXPECT_EQ(value_of(airplay.txt, "pk"), pk);
        EXPECT_EQ(value_of(airplay.txt, "features"), "0x3C0200,0x14000");
        EXPECT_EQ(value_of(airplay.txt, "flags"), c.flags);
        EXPECT_EQ(value_of(airplay.txt, "srcvers"), "366.0");
        const std::string pi = value_of(airplay.txt, "pi");
        EXPECT_EQ(pi.size(), 36u) << pi;
        EXPECT_EQ(value_of(airplay.txt, "gid"), pi);
        if (first_pi.empty()) first_pi = pi;
        EXPECT_EQ(pi, first_pi) << "the identity of the file, in every run";
    }
}

TEST_F(ReceiverDnssd, NameTooLongForOneLabelIsRefusedAtStart)
{
    run_receiver(1, std::string(51, 'k'));
    EXPECT_EQ(receivers.back()->wait(std::chrono::seconds(10)), 1);
    receivers.clear();
    EXPECT_NE(
        log(1).find("is one DNS label of at most 63 bytes, which leaves 50 bytes for the name (it has 51)"),
        std::string::npos)
        << log(1);
    EXPECT_EQ(log(1).find("listening"), std::string::npos) << "refused before listening:\n" << log(1);
}

} // namespace
