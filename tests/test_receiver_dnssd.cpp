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

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

namespace
{

using raop_test::AvahiEnv;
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
    // address 02:00:00:00:00:01, on a port of its own.
    void run_receiver(int n, const std::string &name)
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
                      "--no-airplay",
                      "-q"};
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
