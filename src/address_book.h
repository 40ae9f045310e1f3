// SPDX-License-Identifier: MIT
/* address_book: what the receiver remembers of each source address (an IPv4 address, an IPv6
 * /64): its stream starts, its wrong passwords, its pacing burst and whether it authenticated.
 * The budgets are the address's, shared by all its connections and kept after they close, in a
 * bounded table. When the table is full and no entry can be forgotten without handing its address
 * a fresh budget, new addresses share one entry, the overflow, as limited as they make it together.
 * The book and its entries belong to the connection server's thread; a pace_pool is shared with
 * the receive threads of the address's streams and locks itself. */
#ifndef RAOP_ADDRESS_BOOK_H
#define RAOP_ADDRESS_BOOK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "worker_thread.h"

// The burst of audio ahead of real time that an address's streams may have between them: each new
// stream takes its burst from here, and the pool refills at one second of audio per second while
// none of the address's sessions holds it (a session plays at real time meanwhile, and what it took
// stays ahead until it ends).
class pace_pool
{
  public:
    static constexpr double burst_s = 3.0;

    // Takes up to `wanted_s` seconds of burst at `now_ns` (CLOCK_MONOTONIC); returns what was given.
    double take(double wanted_s, int64_t now_ns);
    // Whether the whole burst is there at `now_ns`.
    bool whole(int64_t now_ns);

    // A session of the address holds the pool from its making to its end.
    class hold
    {
      public:
        explicit hold(std::shared_ptr<pace_pool> pool);
        ~hold();
        hold(const hold &) = delete;
        hold &operator=(const hold &) = delete;

      private:
        std::shared_ptr<pace_pool> pool_;
    };

  private:
    void refill(int64_t now_ns) REQUIRES(mutex_);

    checked_mutex mutex_;
    double seconds_ GUARDED_BY(mutex_) = burst_s;
    int64_t refilled_ns_ GUARDED_BY(mutex_) = 0;
    int holders_ GUARDED_BY(mutex_) = 0;
};

struct address_entry {
    using clock_type = std::chrono::steady_clock;

    // Stream starts: `stream_burst` in a row, one more back every `stream_refill`.
    static constexpr int stream_burst = 8;
    static constexpr std::chrono::seconds stream_refill{10};
    // Wrong passwords: `guesses_free` answered at once, then one guess every `guess_delay_first`,
    // doubling with each further failure up to `guess_delay_max`; forgotten after `guess_quiet`
    // without a failure.
    static constexpr int guesses_free = 3;
    static constexpr std::chrono::milliseconds guess_delay_first{250};
    static constexpr std::chrono::milliseconds guess_delay_max{4000};
    static constexpr std::chrono::seconds guess_quiet{60};
    // An address that authenticated opens its next connections within this time without a challenge,
    // and keeps its entry as long.
    static constexpr std::chrono::seconds authenticated_time{30};

    // Stream starts not yet given back, as of `stream_time`.
    double streams_spent = 0;
    clock_type::time_point stream_time = clock_type::now();
    int failures = 0;
    clock_type::time_point last_failure;
    // The next guess from this address is not read before this time.
    clock_type::time_point next_guess;
    std::optional<clock_type::time_point> authenticated;
    std::shared_ptr<pace_pool> pace = std::make_shared<pace_pool>();

    // Takes one stream start of `burst` in a row, one back every `refill`; false when they are spent.
    bool take_stream(clock_type::time_point now, int burst = stream_burst,
                     std::chrono::milliseconds refill = stream_refill);
    // How long the address's next guess must wait (zero for one of its free guesses).
    std::chrono::milliseconds guess_wait(clock_type::time_point now);
    // A request carrying a guess is read now: the next one waits its turn.
    void guess_read(clock_type::time_point now);
    // The guess read was wrong.
    void guess_failed(clock_type::time_point now);
    // Whether the address authenticated within `authenticated_time`.
    bool recently_authenticated(clock_type::time_point now) const;
    // Forgetting the entry gives its address nothing it does not have: every budget is whole,
    // no failure counts and no authentication is remembered.
    bool whole(clock_type::time_point now) const;
};

class address_book
{
  public:
    using clock_type = address_entry::clock_type;

    explicit address_book(size_t capacity) : capacity_(capacity) {}

    // The entry of the address (4 or 16 bytes; an IPv4-mapped IPv6 address is its IPv4 form, an
    // IPv6 address counts by its first 64 bits). Made when missing, in place of an entry that can
    // be forgotten (whole and used by no connection), else the overflow's. Never null.
    std::shared_ptr<address_entry> entry(const unsigned char *address, int length,
                                         clock_type::time_point now);

    // Entries in the table (the overflow not counted).
    size_t size() const { return entries_.size(); }
    void clear();

  private:
    size_t capacity_;
    std::map<std::string, std::shared_ptr<address_entry>> entries_;
    std::shared_ptr<address_entry> overflow_ = std::make_shared<address_entry>();
};

#endif
