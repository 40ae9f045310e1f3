// SPDX-License-Identifier: MIT
// avahi_gtest: starting a private avahi-daemon (avahi_env.h) from a GoogleTest test, skipping the
// test where the machine cannot run one. Header only, for the suites: the support library itself
// uses no test framework.
#ifndef RAOP_TESTS_AVAHI_GTEST_H
#define RAOP_TESTS_AVAHI_GTEST_H

#include "support/avahi_env.h"

#include <gtest/gtest.h>

namespace raop_test
{

// Starts the bus and, with `daemon`, avahi-daemon. False when the test cannot go on: skipped (no
// namespaces or programs here) or failed (they should have worked).
inline bool start_avahi_or_skip(AvahiEnv &env, bool daemon)
{
    AvahiEnv::Outcome started = daemon ? env.start() : env.start_bus();
    if (started.status == AvahiEnv::Status::unavailable) {
        [&] { GTEST_SKIP() << "no private avahi-daemon on this machine: " << started.reason; }();
        return false;
    }
    EXPECT_EQ(started.status, AvahiEnv::Status::ready) << started.reason;
    return started.status == AvahiEnv::Status::ready;
}

} // namespace raop_test

#endif
