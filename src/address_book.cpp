// SPDX-License-Identifier: MIT
// address_book: budgets per source address, in a bounded table with one shared overflow entry.
#include "address_book.h"

#include <algorithm>
#include <cstring>
#include <new>

double pace_pool::take(double wanted_s, int64_t now_ns)
{
    checked_lock lock(mutex_);
    refill(now_ns);
    const double given = std::clamp(wanted_s, 0.0, seconds_);
    seconds_ -= given;
    return given;
}

bool pace_pool::whole(int64_t now_ns)
{
    checked_lock lock(mutex_);
    refill(now_ns);
    return seconds_ >= burst_s;
}

void pace_pool::refill(int64_t now_ns)
{
    if (holders_ == 0 && refilled_ns_ != 0 && now_ns > refilled_ns_)
        seconds_ = std::min(burst_s, seconds_ + double(now_ns - refilled_ns_) / 1e9);
    refilled_ns_ = std::max(refilled_ns_, now_ns);
}

namespace
{

int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

pace_pool::hold::hold(std::shared_ptr<pace_pool> pool) : pool_(std::move(pool))
{
    checked_lock lock(pool_->mutex_);
    pool_->refill(monotonic_ns());
    pool_->holders_++;
}

pace_pool::hold::~hold()
{
    checked_lock lock(pool_->mutex_);
    pool_->refill(monotonic_ns());
    pool_->holders_--;
}

bool address_entry::take_stream(clock_type::time_point now, int burst, std::chrono::milliseconds refill)
{
    const double back = std::chrono::duration<double>(now - stream_time) / refill;
    streams_spent = std::max(0.0, streams_spent - std::max(back, 0.0));
    stream_time = now;
    if (streams_spent + 1 > burst) return false;
    streams_spent += 1;
    return true;
}

std::chrono::milliseconds address_entry::guess_wait(clock_type::time_point now)
{
    if (failures > 0 && now - last_failure >= guess_quiet) failures = 0;
    if (failures < guesses_free || now >= next_guess) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(next_guess - now);
}

void address_entry::guess_read(clock_type::time_point now)
{
    if (failures < guesses_free) return;
    // The turn after the one that ends the free guesses is guess_delay_first (guess_failed), each
    // later one twice the one before.
    const int doublings = std::min(failures - guesses_free + 1, 8);
    next_guess = now + std::min(guess_delay_max, guess_delay_first * (1 << doublings));
}

void address_entry::guess_failed(clock_type::time_point now)
{
    if (failures > 0 && now - last_failure >= guess_quiet) failures = 0;
    failures++;
    last_failure = now;
    // The failure that ends the free guesses makes the next one wait already.
    if (failures == guesses_free) next_guess = now + guess_delay_first;
}

bool address_entry::recently_authenticated(clock_type::time_point now) const
{
    return authenticated && now - *authenticated < authenticated_time;
}

bool address_entry::whole(clock_type::time_point now) const
{
    if (failures > 0 && now - last_failure < guess_quiet) return false;
    if (recently_authenticated(now)) return false;
    const double back = std::chrono::duration<double>(now - stream_time) / stream_refill;
    if (streams_spent > back) return false;
    // A pool that one of the address's streams still draws from is not whole either.
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return pace.use_count() == 1 && pace->whole(now_ns);
}

namespace
{

// The key of an address: IPv4 as its 4 bytes, IPv6 (not IPv4-mapped) as its first 8.
std::string key_of(const unsigned char *address, int length)
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (length == 16 && std::memcmp(address, mapped, sizeof mapped) == 0) {
        address += 12;
        length = 4;
    }
    if (length == 16) length = 8;
    if (length != 4 && length != 8) length = 0;
    return std::string(reinterpret_cast<const char *>(address), static_cast<size_t>(length));
}

} // namespace

std::shared_ptr<address_entry> address_book::entry(const unsigned char *address, int length,
                                                   clock_type::time_point now)
{
    const std::string key = key_of(address, length);
    if (auto found = entries_.find(key); found != entries_.end()) return found->second;
    if (entries_.size() >= capacity_) {
        // An entry no connection uses and whose forgetting gives nothing away makes room; the
        // one unused longest of those (its budgets refilled longest ago).
        auto chosen = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.use_count() > 1 || !it->second->whole(now)) continue;
            if (chosen == entries_.end() || it->second->stream_time < chosen->second->stream_time)
                chosen = it;
        }
        if (chosen == entries_.end()) return overflow_;
        entries_.erase(chosen);
    }
    auto made = std::make_shared<address_entry>();
    entries_.emplace(key, made);
    return made;
}

void address_book::clear()
{
    entries_.clear();
    try {
        overflow_ = std::make_shared<address_entry>();
    } catch (const std::bad_alloc &) {
        // The overflow goes on with what it counted: it only ever limits.
    }
}
