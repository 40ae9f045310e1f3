// SPDX-License-Identifier: MIT
#include "support/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace support
{

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) : what_(std::move(what))
{
    thread_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (done_changed_.wait_for(lock, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "\nDEADLOCK: \"%s\" did not finish within %lld ms; aborting the test process\n",
                     what_.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
}

} // namespace support
