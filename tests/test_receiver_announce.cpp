// SPDX-License-Identifier: MIT
// raop-receiver's lines about its DNS-SD announcement, and its check of the name's length.
#include "announce.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using raop_receiver::announce_event_line;
using raop_receiver::announce_name_problem;

// The RAOP service name is the address in hex, an "@" and the name, and it has to fit in 63 bytes.
// With a 6-byte address that is 12 + 1 + 50 = 63, so 50 fits and 51 does not. The "@" counts even
// without an address: 62 + 1 fits, 63 + 1 does not.
TEST(ReceiverAnnounce, NameMustFitOneLabelWithTheHardwareAddress)
{
    const struct {
        size_t name_length;
        size_t hwaddr_bytes;
        bool fits;
    } cases[] = {{1, 6, true}, {50, 6, true}, {51, 6, false}, {200, 6, false}, {62, 0, true}, {63, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name_length << " bytes, address of " << c.hwaddr_bytes);
        // 'k' is one byte, so name_length is the length in bytes, which is what the limit counts.
        const std::string problem = announce_name_problem(std::string(c.name_length, 'k'), c.hwaddr_bytes);
        EXPECT_EQ(problem.empty(), c.fits) << problem;
        // A name that fits yields an empty string, so there is no wording left to check.
        if (c.fits) continue;
        EXPECT_NE(problem.find("at most 63 bytes"), std::string::npos) << problem;
        // The parentheses pin the whole number, so a longer one that merely contains these digits
        // cannot match.
        EXPECT_NE(problem.find("(it has " + std::to_string(c.name_length) + ")"), std::string::npos)
            << problem;
    }
}

// "is avahi-daemon running?" is asked when no daemon answers, and only then; the names shown are
// the ones senders show, without the RAOP service's "<HWADDR>@".
TEST(ReceiverAnnounce, EachEventHasItsLine)
{
    const std::string question = "(is avahi-daemon running?)";
    const struct {
        int service;
        // A plain int, so that the last row can pass 99, which must yield no line.
        int event;
        std::string name;
        std::string expected; // a part of the line; empty: no line at all
        bool asks;
    } cases[] = {
        {DNSSD_SERVICE_RAOP, DNSSD_EVENT_ANNOUNCED, "001122AABBCC@Kitchen",
         "raop-receiver: announced over DNS-SD as \"Kitchen\" (_raop._tcp)", false},
        {DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_ANNOUNCED, "Kitchen",
         "raop-receiver: announced over DNS-SD as \"Kitchen\" (_airplay._tcp)", false},
        {DNSSD_SERVICE_RAOP, DNSSD_EVENT_RENAMED, "001122AABBCC@Kitchen (2)",
         "the name \"Kitchen\" is taken on the network; announced over DNS-SD as \"Kitchen (2)\" instead",
         false},
        {DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_RENAMED, "Kitchen (3)",
         "as \"Kitchen (3)\" instead (_airplay._tcp)", false},
        {DNSSD_SERVICE_RAOP, DNSSD_EVENT_NO_DAEMON, "001122AABBCC@Kitchen", "cannot reach avahi-daemon",
         true},
        {DNSSD_SERVICE_AIRPLAY, DNSSD_EVENT_NO_DAEMON, "Kitchen", "", false}, // said once, for RAOP
        {DNSSD_SERVICE_RAOP, DNSSD_EVENT_REFUSED, "001122AABBCC@Kitchen",
         "avahi-daemon refused to announce \"Kitchen\" (_raop._tcp)", false},
        {DNSSD_SERVICE_RAOP, 99, "001122AABBCC@Kitchen", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "service " << c.service << " event " << c.event);
        // "Kitchen" is the name asked for and c.name the one the event reports; a rename line
        // quotes both.
        const std::string line = announce_event_line(c.service, c.event, "Kitchen", c.name);
        // Searching for an empty string succeeds in any line, so rows that expect silence need an
        // exact comparison.
        if (c.expected.empty()) {
            EXPECT_EQ(line, "");
            continue;
        }
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        // Compared both ways: the question must appear where asks is set and be absent elsewhere,
        // as when the daemon refuses.
        EXPECT_EQ(line.find(question) != std::string::npos, c.asks) << line;
    }
}

} // namespace
