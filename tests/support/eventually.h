// SPDX-License-Identifier: MIT
// eventually: polls a condition until it holds or a time limit passes, for tests that wait on
// another thread or process without a notification to wait on.
#ifndef RAOP_TESTS_EVENTUALLY_H
#define RAOP_TESTS_EVENTUALLY_H

#include <chrono>
#include <functional>

namespace support
{

// True as soon as `condition` holds; false when it still does not after `timeout`. Polls every
// millisecond.
bool eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace support

#endif
