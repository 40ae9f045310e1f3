// SPDX-License-Identifier: MIT
// The budgets the receiver keeps per source address: which addresses share an entry, what a full
// table does with a newcomer, the turns of guesses and the shared pacing burst.
#include "address_book.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace
{

using namespace std::chrono_literals;
using clock_type = address_book::clock_type;

struct address {
    std::array<unsigned char, 16> bytes{};
    int length = 0;
};

address parse(const std::string &text)
{
    address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.length = 4;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.length = 16;
    }
    return a;
}

std::shared_ptr<address_entry> entry_of(address_book &book, const std::string &text,
                                        clock_type::time_point now)
{
    const address a = parse(text);
    return book.entry(a.bytes.data(), a.length, now);
}

TEST(AddressBook, AddressesShareAnEntryByIPv4AddressOrIPv6Prefix)
{
    const auto now = clock_type::now();
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "::ffff:192.0.2.7", true}, // IPv4-mapped
        {"192.0.2.7", "192.0.2.8", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true}, // one /64
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"fe80::1", "fe80::2", true},
    };
    for (const auto &c : cases) {
        address_book book(16);
        EXPECT_EQ(entry_of(book, c.a, now) == entry_of(book, c.b, now), c.same) << c.a << " and " << c.b;
    }
}

TEST(AddressBook, StreamStartsAreTheAddressesAndComeBackWithTime)
{
    address_book book(16);
    auto now = clock_type::now();
    auto entry = entry_of(book, "192.0.2.7", now);
    for (int i = 0; i < address_entry::stream_burst; i++)
        EXPECT_TRUE(entry->take_stream(now)) << i;
    EXPECT_FALSE(entry->take_stream(now));
    // Another connection of the address finds the same budget; a refill gives back one.
    EXPECT_FALSE(entry_of(book, "192.0.2.7", now)->take_stream(now));
    now += address_entry::stream_refill;
    EXPECT_TRUE(entry->take_stream(now));
    EXPECT_FALSE(entry->take_stream(now));
}

// A full table forgets only entries whose forgetting gives nothing away; otherwise newcomers share
// the overflow entry, which the pool of them spends together.
TEST(AddressBook, FullTableNeverHandsANewcomerAFreshBudget)
{
    address_book book(4);
    auto now = clock_type::now();
    for (int i = 0; i < 4; i++) {
        auto entry = entry_of(book, "192.0.2." + std::to_string(i + 1), now);
        while (entry->take_stream(now)) {
        }
    }
    ASSERT_EQ(book.size(), 4u);
    auto first = entry_of(book, "198.51.100.1", now);
    auto second = entry_of(book, "198.51.100.2", now);
    EXPECT_EQ(first, second) << "newcomers to a full table of spent budgets share one entry";
    EXPECT_EQ(book.size(), 4u);
    for (int i = 0; i < address_entry::stream_burst; i++)
        EXPECT_TRUE(first->take_stream(now));
    EXPECT_FALSE(entry_of(book, "198.51.100.3", now)->take_stream(now));

    // Once an entry's budget has come back whole (and no connection holds it), it makes room.
    first.reset();
    second.reset();
    now += address_entry::stream_refill * (address_entry::stream_burst + 1);
    auto third = entry_of(book, "198.51.100.3", now);
    EXPECT_TRUE(third->take_stream(now));
    EXPECT_EQ(book.size(), 4u);
}

TEST(AddressBook, EntriesInUseOrStillCountingAreKept)
{
    address_book book(2);
    auto now = clock_type::now();
    auto held = entry_of(book, "192.0.2.1", now); // a connection holds it, though its budget is whole
    entry_of(book, "192.0.2.2", now)->guess_failed(now);
    auto newcomer = entry_of(book, "192.0.2.3", now);
    EXPECT_NE(newcomer, held);
    EXPECT_EQ(entry_of(book, "192.0.2.1", now), held);
    EXPECT_EQ(entry_of(book, "192.0.2.3", now), newcomer) << "the overflow, the same for every newcomer";
    EXPECT_EQ(entry_of(book, "192.0.2.4", now), newcomer);
    // An address that authenticated keeps its entry while it is remembered.
    held->authenticated = now;
    held.reset();
    EXPECT_EQ(entry_of(book, "192.0.2.5", now), newcomer);
    now += address_entry::authenticated_time;
    EXPECT_NE(entry_of(book, "192.0.2.5", now), newcomer);
}

TEST(AddressBook, GuessesPastTheFreeOnesTakeTurnsThatGrowLonger)
{
    address_entry entry;
    auto now = clock_type::now();
    for (int i = 0; i < address_entry::guesses_free; i++) {
        ASSERT_EQ(entry.guess_wait(now), 0ms) << i;
        entry.guess_read(now);
        entry.guess_failed(now);
    }
    // From here one guess a turn: the turn is taken when the guess is read, so a second connection
    // of the address waits for the next one.
    std::chrono::milliseconds last{0}; // 250, 500, 1000, 2000, then 4000 ms
    for (int i = 0; i < 8; i++) {
        const auto wait = entry.guess_wait(now);
        const auto expected =
            i == 0 ? address_entry::guess_delay_first
                   : std::min(2 * last, std::chrono::milliseconds(address_entry::guess_delay_max));
        EXPECT_EQ(wait, expected) << "turn " << i;
        now += wait;
        ASSERT_EQ(entry.guess_wait(now), 0ms);
        entry.guess_read(now);
        EXPECT_GT(entry.guess_wait(now), 0ms) << "a second guess in the same turn";
        entry.guess_failed(now);
        last = wait;
    }
    EXPECT_EQ(last, address_entry::guess_delay_max);
    // Quiet long enough, the address starts again with free guesses.
    now += address_entry::guess_quiet;
    EXPECT_EQ(entry.guess_wait(now), 0ms);
}

TEST(PacePool, StreamsOfOneAddressShareOneBurstThatRefillsInRealTime)
{
    pace_pool pool;
    const int64_t t0 = 1'000'000'000;
    EXPECT_DOUBLE_EQ(pool.take(pace_pool::burst_s, t0), pace_pool::burst_s);
    EXPECT_DOUBLE_EQ(pool.take(pace_pool::burst_s, t0), 0.0) << "a second stream at once gets no burst";
    EXPECT_NEAR(pool.take(pace_pool::burst_s, t0 + 1'000'000'000), 1.0, 1e-9);
    EXPECT_FALSE(pool.whole(t0 + 2'000'000'000));
    EXPECT_TRUE(pool.whole(t0 + 4'000'000'000));
    EXPECT_DOUBLE_EQ(pool.take(10.0, t0 + 60'000'000'000), pace_pool::burst_s) << "never more than one burst";
}

// A session plays at real time once its burst is spent, and what it took stays ahead of real time
// until it ends: the next stream of the address gets only what came back while none held the pool.
TEST(PacePool, NothingComesBackWhileASessionHoldsThePool)
{
    auto pool = std::make_shared<pace_pool>();
    auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch())
            .count();
    };
    // The session's times run ahead of the clock: a second later nothing has come back.
    std::optional<pace_pool::hold> session(std::in_place, pool);
    const int64_t t0 = now_ns();
    EXPECT_DOUBLE_EQ(pool->take(pace_pool::burst_s, t0), pace_pool::burst_s);
    EXPECT_DOUBLE_EQ(pool->take(pace_pool::burst_s, t0 + 1'000'000'000), 0.0);
    // Refilling goes on once the session lets go (between `before` and `after`, or from the time the
    // pool was last asked, whichever is later).
    const int64_t before = now_ns();
    session.reset();
    const int64_t after = now_ns();
    const int64_t asked = t0 + 1'000'000'000;
    const int64_t later = asked + 1'000'000'000;
    const double back = pool->take(pace_pool::burst_s, later);
    EXPECT_LE(back, double(later - std::max(asked, before)) / 1e9 + 1e-9);
    EXPECT_GE(back, double(later - std::max(asked, after)) / 1e9 - 1e-9);
}

} // namespace
