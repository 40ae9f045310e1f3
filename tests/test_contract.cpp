// SPDX-License-Identifier: MIT
#include "contract.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Checks that a failed assertion ends the process after printing module, line and condition. The
// constant is the line of the RAOP_ASSERT, three below, so the two must move together.
constexpr int assert_line = __LINE__ + 3;
int checked_half(int value)
{
    RAOP_ASSERT("demo", value % 2 == 0);
    return value / 2;
}

TEST(Contract, FailureNamesModuleLineAndConditionAsWritten)
{
    EXPECT_DEATH(raop_contract_fail("httpd", 42, "max_clients < 100"),
                 "^httpd:42: assertion failed: max_clients < 100\n$");
    EXPECT_DEATH(checked_half(3),
                 "^demo:" + std::to_string(assert_line) + ": assertion failed: value % 2 == 0\n$");
}

TEST(Contract, HoldingConditionPasses)
{
    EXPECT_EQ(checked_half(8), 4);
}

} // namespace
