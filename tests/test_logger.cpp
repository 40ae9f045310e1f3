// SPDX-License-Identifier: MIT
// The logger: delivery, escaping, the repeat limit of each call site, and what running out of memory
// costs. Every form of operator new is replaced here, so that a case can make the allocations of
// one thread fail from a given one on.
#include "logger.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/stalled_stderr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

// While non-negative: how many more allocations of this thread succeed before every one fails.
thread_local long allocations_before_failure = -1;
thread_local bool allocation_failed = false; // one did since the last arming
std::atomic<long> live_allocations{0};       // of every thread

void *allocate(size_t size)
{
    if (allocations_before_failure == 0) {
        allocation_failed = true;
        return nullptr;
    }
    if (allocations_before_failure > 0) allocations_before_failure--;
    void *p = std::malloc(size ? size : 1);
    if (p) live_allocations++;
    return p;
}

void release(void *p)
{
    if (!p) return;
    live_allocations--;
    std::free(p);
}

// Makes this thread's allocations fail from the `after`th on, for its life.
class FailingAllocations
{
  public:
    explicit FailingAllocations(long after)
    {
        allocation_failed = false;
        allocations_before_failure = after;
    }
    ~FailingAllocations() { allocations_before_failure = -1; }
    FailingAllocations(const FailingAllocations &) = delete;
    FailingAllocations &operator=(const FailingAllocations &) = delete;
    bool failed() const { return allocation_failed; }
};

// Lets this thread's allocations succeed for its life, as they do for the callbacks of the test,
// which note what they get: the failures are the logger's alone.
class AllocationsSucceed
{
  public:
    AllocationsSucceed() : saved_(allocations_before_failure) { allocations_before_failure = -1; }
    ~AllocationsSucceed() { allocations_before_failure = saved_; }
    AllocationsSucceed(const AllocationsSucceed &) = delete;
    AllocationsSucceed &operator=(const AllocationsSucceed &) = delete;

  private:
    long saved_;
};

} // namespace

void *operator new(size_t size)
{
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}

void *operator new[](size_t size)
{
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

void operator delete(void *p) noexcept
{
    release(p);
}

void operator delete[](void *p) noexcept
{
    release(p);
}

void operator delete(void *p, size_t) noexcept
{
    release(p);
}

void operator delete[](void *p, size_t) noexcept
{
    release(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    release(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    release(p);
}

namespace
{

// The log callback has no context pointer, so the captured lines live here.
std::mutex captured_mutex;
std::vector<std::pair<int, std::string>> captured;

void capture_callback(int level, const char *message)
{
    AllocationsSucceed succeed;
    std::lock_guard<std::mutex> lock(captured_mutex);
    captured.emplace_back(level, message);
}

class LoggerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        captured.clear();
        logger = logger_init();
    }
    void TearDown() override { logger_destroy(logger); }

    std::string stderr_of(int level, const char *text)
    {
        ::testing::internal::CaptureStderr();
        logger_log(logger, level, "%s", text);
        return ::testing::internal::GetCapturedStderr();
    }

    logger_t *logger = nullptr;
};

TEST_F(LoggerTest, DefaultWritesFormattedTextAndOneNewlineToStderr)
{
    ::testing::internal::CaptureStderr();
    logger_log(logger, 7, "Accepted %s client on socket %d", "IPv6", 12);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Accepted IPv6 client on socket 12\n");
    EXPECT_EQ(stderr_of(7, "Gr\xc3\xbc\xc3\x9f"
                           "e"),
              "Gr\xc3\xbc\xc3\x9f"
              "e\n");
}

TEST_F(LoggerTest, ThresholdFiltersByLevel)
{
    struct Case {
        int threshold;
        int level;
        bool delivered;
    };
    const Case cases[] = {
        {3, 3, true}, {3, 4, false}, {3, 6, false},  {3, 7, false},  {3, 0, true},
        {7, 7, true}, {7, 8, false}, {-1, 0, false}, {-1, -1, true}, {0, 0, true},
    };
    for (const Case &c : cases) {
        logger_set_level(logger, c.threshold);
        const std::string out = stderr_of(c.level, "line");
        EXPECT_EQ(out, c.delivered ? "line\n" : "") << "threshold " << c.threshold << " level " << c.level;
    }
}

TEST_F(LoggerTest, CallbackReceivesLevelAndTextInsteadOfStderr)
{
    logger_set_callback(logger, capture_callback);
    ::testing::internal::CaptureStderr();
    logger_log(logger, 6, "Connection %d closed", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].first, 6);
    EXPECT_EQ(captured[0].second, "Connection 3 closed");

    logger_set_callback(logger, nullptr);
    EXPECT_EQ(stderr_of(6, "back"), "back\n");
    EXPECT_EQ(captured.size(), 1u);
}

TEST_F(LoggerTest, LongMessageIsCutAt4094Characters)
{
    logger_set_callback(logger, capture_callback);
    for (size_t length : {4093u, 4094u, 4095u, 10000u}) {
        captured.clear();
        const std::string text(length, 'x');
        logger_log(logger, 7, "%s", text.c_str());
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].second, text.substr(0, 4094)) << length;
    }
}

TEST_F(LoggerTest, CallbackIsNeverEnteredByTwoThreadsAtOnce)
{
    static std::atomic<int> inside{0};
    static std::atomic<int> overlaps{0};
    static std::atomic<int> calls{0};
    inside = overlaps = calls = 0;
    auto callback = [](int, const char *) {
        if (inside.fetch_add(1) != 0) overlaps++;
        std::this_thread::yield();
        inside--;
        calls++;
    };
    logger_set_callback(logger, callback);
    logger_set_clock(logger, log_lines::clock_without_repeat_limit); // every line counts
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; i++)
                logger_log(logger, 6, "thread %d line %d", t, i);
        });
    }
    std::thread setter([this, callback] {
        for (int i = 0; i < 50; i++)
            logger_set_callback(logger, callback);
    });
    for (auto &thread : threads)
        thread.join();
    setter.join();
    EXPECT_EQ(calls.load(), 800);
    EXPECT_EQ(overlaps.load(), 0);
}

// The lines a context callback got, each noted as it returns, and whether two calls ever ran at
// once. A line equal to `hold` keeps its call until release().
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string hold;
    bool held = false;
    bool released = false;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

    static void callback(void *context, int, const char *message)
    {
        AllocationsSucceed succeed;
        auto *sink = static_cast<Sink *>(context);
        if (sink->inside.fetch_add(1) != 0) sink->overlaps++;
        std::unique_lock lock(sink->mutex);
        if (message == sink->hold) {
            sink->held = true;
            sink->changed.notify_all();
            sink->changed.wait(lock, [sink] { return sink->released; });
        }
        sink->lines.push_back(message);
        sink->inside--;
    }
    bool holding()
    {
        std::lock_guard lock(mutex);
        return held;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Runs `work` on a thread of its own: true when it returned. When it does not (a deadlock), the
// thread and the logger it may hold are left behind, and the fixture gets a new logger.
bool finishes(logger_t *&logger, const std::function<void()> &work)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([work, done] {
        work();
        *done = true;
    });
    if (support::eventually([&] { return done->load(); })) {
        worker.join();
        return true;
    }
    worker.detach();
    logger = logger_init();
    return false;
}

// A callback that blocks holds only the thread it runs on: another thread's lines wait in a queue
// and that thread goes on; once the callback returns they follow in order, and those beyond the
// queue's 256 are counted in a line of their own before the next one.
TEST_F(LoggerTest, BlockedCallbackHoldsOnlyItsOwnThread)
{
    Sink sink;
    sink.hold = "first";
    logger_set_clock(logger, log_lines::clock_without_repeat_limit);
    logger_set_context_callback(logger, Sink::callback, &sink);
    std::thread blocked([this] { logger_log(logger, 6, "first"); });
    ASSERT_TRUE(support::eventually([&] { return sink.holding(); }));

    constexpr int lines = 300, queued = 256;
    std::atomic<bool> went_on{false};
    std::thread other([this, &went_on] {
        for (int i = 0; i < lines; i++)
            logger_log(logger, 6, "line %d", i);
        went_on = true;
    });
    const bool went_on_while_blocked = support::eventually([&] { return went_on.load(); });
    sink.release();
    blocked.join();
    other.join();
    EXPECT_TRUE(went_on_while_blocked) << "the other thread waited for the blocked callback";
    logger_log(logger, 6, "after");

    std::vector<std::string> expected{"first"};
    for (int i = 0; i < queued; i++)
        expected.push_back("line " + std::to_string(i));
    expected.push_back(std::to_string(lines - queued) +
                       " log lines lost: the log callback was not keeping up");
    expected.push_back("after");
    EXPECT_EQ(sink.lines, expected);
    EXPECT_EQ(sink.overlaps.load(), 0);
}

// From inside, a callback may log (its line follows once the callback has returned, not inside
// it) and may replace the callback (the lines after the current one go to the new one).
TEST_F(LoggerTest, CallbackMayLogAndReplaceTheCallback)
{
    struct Host {
        logger_t *logger;
        Sink second;
        std::vector<std::string> first_lines; // noted as each call returns
        int depth = 0;
        int deepest = 0;
    } host{logger, {}, {}};
    auto first = [](void *context, int, const char *message) {
        auto *h = static_cast<Host *>(context);
        h->deepest = std::max(h->deepest, ++h->depth);
        const std::string line = message;
        if (line == "log") logger_log(h->logger, 6, "logged inside");
        if (line == "replace") logger_set_context_callback(h->logger, Sink::callback, &h->second);
        h->first_lines.push_back(line);
        h->depth--;
    };
    logger_set_context_callback(logger, first, &host);
    ASSERT_TRUE(finishes(logger, [&host] {
        for (const char *line : {"log", "replace", "next"})
            logger_log(host.logger, 6, "%s", line);
    })) << "a callback that logs or replaces itself deadlocked";
    EXPECT_EQ(host.first_lines, (std::vector<std::string>{"log", "logged inside", "replace"}));
    EXPECT_EQ(host.second.lines, std::vector<std::string>{"next"});
    EXPECT_EQ(host.deepest, 1) << "a line was delivered inside the callback";
}

// Three callbacks set in turn by one thread, set i installing callback i % 3 with a context of
// its own; `returned` is the last set to return. A set does not return while a call of an older
// callback runs, so a call of callback k sees only sets k - 1 or k returned (k when set k + 1 is
// waiting for it): one that sees set k + 1 returned (callback k + 2 being the newest) ran after its
// replacement was complete.
struct Installed {
    std::atomic<int> returned{-1};
    std::atomic<int> wrong{0};
    std::atomic<int> calls{0};
    int ids[3] = {0, 1, 2};
} installed;

void check_installed(int self, void *context)
{
    const int returned = installed.returned;
    if ((returned >= 0 && self == (returned + 2) % 3) || context != &installed.ids[self]) installed.wrong++;
}

template <int self> void installed_callback(void *context, int, const char *)
{
    check_installed(self, context);
    std::this_thread::yield();
    check_installed(self, context);
    installed.calls++;
}

TEST_F(LoggerTest, ReplacedCallbackIsNotCalledOnceTheSetterReturns)
{
    installed.returned = -1;
    installed.wrong = installed.calls = 0;
    const logger_context_callback_t callbacks[3] = {installed_callback<0>, installed_callback<1>,
                                                    installed_callback<2>};
    logger_set_clock(logger, log_lines::clock_without_repeat_limit);
    logger_set_context_callback(logger, callbacks[0], &installed.ids[0]);
    installed.returned = 0;
    std::atomic<bool> logging{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([this, &logging] {
            while (logging)
                logger_log(logger, 6, "line");
        });
    }
    // Sets until the callbacks have had 2000 lines, 400 sets at least.
    int set = 1;
    for (; set <= 400 || installed.calls < 2000; set++) {
        logger_set_context_callback(logger, callbacks[set % 3], &installed.ids[set % 3]);
        installed.returned = set;
    }
    logging = false;
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(installed.wrong.load(), 0) << "of " << installed.calls << " calls, " << set << " sets";
}

TEST(LoggerContract, NullLoggerAborts)
{
    EXPECT_DEATH(logger_set_level(nullptr, 3), "logger:[0-9]+: assertion failed: logger");
    EXPECT_DEATH(logger_set_callback(nullptr, nullptr), "logger:[0-9]+: assertion failed: logger");
}

} // namespace

TEST(LoggerEscape, ControlsBackslashesAndIllFormedUtf8BecomeHexEscapes)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"Plain text: 1-2 (ok)", "Plain text: 1-2 (ok)"},
        {"", ""},
        {"\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},                 // ESC, BEL
        {std::string("a\0b\r\n\t\x7f", 7), "a\\x00b\\x0d\\x0a\\x09\\x7f"}, // NUL, CR, LF, TAB, DEL
        {"C:\\dir", "C:\\\\dir"}, // so that \x in the text stays apart
        {"\x9b"
         "31m",
         "\\x9b31m"},                                                   // a raw 8-bit CSI
        {"\xc2\x9b\xc2\x80\xc2\x9f", "\\xc2\\x9b\\xc2\\x80\\xc2\\x9f"}, // C1 controls written in UTF-8
        {"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf",
         "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf"}, // printable UTF-8 up to
                                                                               // U+10FFFF
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},                 // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                   // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                          // past U+10FFFF
        {"\xe2\x82 end\xc3", "\\xe2\\x82 end\\xc3"},                           // cut sequences
        {"\x80\xbf\xfe\xff", "\\x80\\xbf\\xfe\\xff"},                          // stray and never-valid bytes
    };
    for (const auto &c : cases) {
        char out[256];
        const size_t n = logger_escape(out, sizeof out, c.in.data(), c.in.size());
        EXPECT_EQ(std::string(out, n), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(std::strlen(out), n);
    }
}

TEST(LoggerEscape, StopsBeforeWhatDoesNotFitWhole)
{
    const struct {
        const char *in;
        size_t size;
        std::string out;
    } cases[] = {
        {"abc\x1b", 7, "abc"},      // the escape needs 4 characters; 3 are left
        {"abc\x1b", 8, "abc\\x1b"}, // exactly enough
        {"ab\xc3\xa9", 4, "ab"},    // a character is not split
        {"ab\xc3\xa9", 5, "ab\xc3\xa9"},
        {"a\\", 3, "a"}, // nor a doubled backslash
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> out(c.size, '#');
        const size_t n = logger_escape(out.data(), out.size(), c.in, std::strlen(c.in));
        EXPECT_EQ(std::string(out.data(), n), c.out) << c.in << " in " << c.size;
        EXPECT_EQ(out[n], '\0');
    }
}

TEST_F(LoggerTest, MessagesAreEscapedForCallbackAndStderrAlike)
{
    logger_set_callback(logger, capture_callback);
    logger_log(logger, 6, "Got request %s with URL %s", "OPTIONS", "*\x1b[2J\x9b");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].second, "Got request OPTIONS with URL *\\x1b[2J\\x9b");
    logger_set_callback(logger, nullptr);
    EXPECT_EQ(stderr_of(6, "\r\x07"), "\\x0d\\x07\n");
}

TEST_F(LoggerTest, EscapedMessageStaysWithin4094Characters)
{
    logger_set_callback(logger, capture_callback);
    const std::string text(3000, '\x1b');
    logger_log(logger, 7, "%s", text.c_str());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].second.size(), 4092u); // 1023 whole escapes of 4 characters
    EXPECT_EQ(captured[0].second.substr(0, 8), "\\x1b\\x1b");
}

// A clock that the test moves by hand.
std::atomic<uint64_t> manual_now{0};
uint64_t manual_clock()
{
    return manual_now.load();
}

TEST_F(LoggerTest, RepeatedLinesAreLimitedPerSiteAndCounted)
{
    const struct {
        int lines;
        size_t passed;
    } cases[] = {{1, 1},
                 {LOGGER_REPEAT_LIMIT, LOGGER_REPEAT_LIMIT},
                 {LOGGER_REPEAT_LIMIT + 1, LOGGER_REPEAT_LIMIT},
                 {73000, LOGGER_REPEAT_LIMIT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        logger_t *l = logger_init();
        logger_set_callback(l, capture_callback);
        logger_set_clock(l, manual_clock);
        manual_now = 5000;
        captured.clear();
        for (int i = 0; i < c.lines; i++) {
            logger_log(l, 4, "Resend failed: %d", i);
            if (i % 7 == 0) logger_log(l, 6, "Other line %d", i); // another site, its own count
        }
        size_t resend = 0, other = 0;
        for (const auto &line : captured) {
            resend += line.second.rfind("Resend failed: ", 0) == 0;
            other += line.second.rfind("Other line ", 0) == 0;
        }
        EXPECT_EQ(resend, c.passed);
        EXPECT_EQ(other, std::min<size_t>((c.lines + 6) / 7, LOGGER_REPEAT_LIMIT));
        EXPECT_EQ(captured.size(), resend + other);

        // A second later the next line passes, after the count of what was held back.
        manual_now = 6000;
        captured.clear();
        logger_log(l, 4, "Resend failed: %d", -1);
        const int held = c.lines - static_cast<int>(c.passed);
        std::vector<std::pair<int, std::string>> want;
        if (held > 0)
            want.emplace_back(4, "Suppressed " + std::to_string(held) +
                                     " more lines like \"Resend failed: %d\"");
        const int other_held = (c.lines + 6) / 7 - LOGGER_REPEAT_LIMIT;
        if (other_held > 0)
            want.emplace_back(6, "Suppressed " + std::to_string(other_held) +
                                     " more lines like \"Other line %d\"");
        std::sort(want.begin(), want.end()); // the order of the reports is the logger's own
        auto got = captured;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), std::make_pair(4, std::string("Resend failed: -1")));
        got.pop_back();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);

        // What is held back when the logger goes is reported then.
        captured.clear();
        for (int i = 0; i < c.lines; i++)
            logger_log(l, 4, "Resend failed: %d", i);
        logger_destroy(l);
        const std::string last = captured.empty() ? "" : captured.back().second;
        if (c.lines + 1 > LOGGER_REPEAT_LIMIT) {
            EXPECT_EQ(last, "Suppressed " + std::to_string(c.lines + 1 - LOGGER_REPEAT_LIMIT) +
                                " more lines like \"Resend failed: %d\"");
        } else {
            EXPECT_EQ(last, "Resend failed: " + std::to_string(c.lines - 1));
        }
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_info(logger_t *logger, const char *format, int line)
{
    logger_log(logger, LOGGER_INFO, format, line);
}
#pragma GCC diagnostic pop

// Call sites made at run time: the logger tells sites apart by the address of their format, and each
// site here has a format of its own, "<name> <site> line %d".
class Sites
{
  public:
    Sites(const std::string &name, int count) : name_(name)
    {
        for (int i = 0; i < count; i++)
            formats_.push_back(name + " " + std::to_string(i) + " line %d");
    }
    void log(logger_t *logger, int site, int line) const { log_info(logger, formats_[site].c_str(), line); }
    int size() const { return static_cast<int>(formats_.size()); }

    // Per site: the lines passed and the lines the reports of held-back lines counted, in `lines`.
    struct Tally {
        std::vector<int> passed, reports;
        std::vector<unsigned long long> reported;
        int others = 0; // lines of no site here
    };
    Tally tally(const std::vector<std::pair<int, std::string>> &lines) const
    {
        Tally t{std::vector<int>(formats_.size()), std::vector<int>(formats_.size()),
                std::vector<unsigned long long>(formats_.size()), 0};
        for (const auto &[level, text] : lines) {
            int site = -1;
            unsigned long long held = 0;
            if (level == LOGGER_INFO && passed_site(text.c_str(), &site)) {
                t.passed[site]++;
            } else if (level == LOGGER_INFO && reported_site(text.c_str(), &held, &site)) {
                t.reports[site]++;
                t.reported[site] += held;
            } else {
                t.others++;
            }
        }
        return t;
    }

  private:
    // "<name> <site> line <n>" of a site here.
    bool passed_site(const char *text, int *site) const
    {
        int line, end = -1;
        if (std::strncmp(text, name_.c_str(), name_.size()) != 0) return false;
        text += name_.size();
        return std::sscanf(text, " %d line %d%n", site, &line, &end) == 2 && text[end] == '\0' &&
               *site >= 0 && *site < size();
    }
    // "Suppressed <held> more lines like "<name> <site> line %d"" of a site here.
    bool reported_site(const char *text, unsigned long long *held, int *site) const
    {
        int end = -1;
        if (std::sscanf(text, "Suppressed %llu more lines like \"%n", held, &end) != 1 || end < 0)
            return false;
        text += end;
        if (std::strncmp(text, name_.c_str(), name_.size()) != 0) return false;
        text += name_.size();
        end = -1;
        return std::sscanf(text, " %d line %%d\"%n", site, &end) == 1 && end >= 0 && text[end] == '\0' &&
               *site >= 0 && *site < size();
    }

    std::string name_;
    std::vector<std::string> formats_;
};

// However many sites log in turn, each passes LOGGER_REPEAT_LIMIT lines in its second, and once
// the second is over the next line brings one report per site with the count of what it held back.
TEST_F(LoggerTest, RepeatLimitHoldsForAnyNumberOfSitesInRotation)
{
    const struct {
        int sites;
        int lines; // of each site, round-robin within one second
    } cases[] = {{17, LOGGER_REPEAT_LIMIT + 1}, {100, 30}, {1000, 12}};
    for (const auto &c : cases)
        [&] {
            SCOPED_TRACE(std::to_string(c.sites) + " sites of " + std::to_string(c.lines) + " lines");
            logger_t *l = logger_init();
            logger_set_callback(l, capture_callback);
            logger_set_clock(l, manual_clock);
            captured.clear();
            const Sites sites("Site", c.sites);
            for (int line = 0; line < c.lines; line++) {
                manual_now = 20000 + static_cast<uint64_t>(line * 999 / c.lines);
                for (int site = 0; site < c.sites; site++)
                    sites.log(l, site, line);
            }
            const int held = c.lines - LOGGER_REPEAT_LIMIT;
            Sites::Tally t = sites.tally(captured);
            EXPECT_EQ(t.others, 0);
            for (int site = 0; site < c.sites; site++) {
                ASSERT_EQ(t.passed[site], LOGGER_REPEAT_LIMIT) << "site " << site;
                ASSERT_EQ(t.reports[site], 0) << "site " << site << ": reported within its second";
            }

            manual_now = 21000;
            captured.clear();
            logger_log(l, LOGGER_INFO, "after the second");
            ASSERT_FALSE(captured.empty());
            EXPECT_EQ(captured.back().second, "after the second");
            captured.pop_back();
            t = sites.tally(captured);
            EXPECT_EQ(t.others, 0);
            EXPECT_EQ(captured.size(), static_cast<size_t>(c.sites));
            for (int site = 0; site < c.sites; site++) {
                ASSERT_EQ(t.reports[site], 1) << "site " << site;
                ASSERT_EQ(t.reported[site], static_cast<unsigned long long>(held)) << "site " << site;
            }

            // Each site has its limit anew in the next second, and what it holds back then is
            // reported when the logger goes.
            captured.clear();
            for (int line = 0; line <= LOGGER_REPEAT_LIMIT; line++)
                for (int site = 0; site < c.sites; site++)
                    sites.log(l, site, line);
            logger_destroy(l);
            t = sites.tally(captured);
            EXPECT_EQ(t.others, 0);
            for (int site = 0; site < c.sites; site++) {
                ASSERT_EQ(t.passed[site], LOGGER_REPEAT_LIMIT) << "site " << site;
                ASSERT_EQ(t.reported[site], 1u) << "site " << site;
            }
        }();
}

// A site over its limit stays held back while sites it has never seen before arrive, second after
// second, and its report comes once for each second.
TEST_F(LoggerTest, SiteOverItsLimitStaysLimitedWhileOtherSitesComeAndGo)
{
    logger_set_callback(logger, capture_callback);
    logger_set_clock(logger, manual_clock);
    constexpr int seconds = 5, newcomers = 300, hot_lines = 30;
    const Sites sites("Newcomer", seconds * newcomers);
    for (int second = 0; second < seconds; second++) {
        SCOPED_TRACE(second);
        captured.clear();
        for (int i = 0; i < newcomers; i++) {
            manual_now = 50000 + static_cast<uint64_t>(second * 1000 + i * 3);
            sites.log(logger, second * newcomers + i, i);
            if (i % (newcomers / hot_lines) == 0) logger_log(logger, LOGGER_WARNING, "Hot line %d", i);
        }
        int hot = 0, reports = 0;
        for (const auto &[level, text] : captured) {
            hot += text.rfind("Hot line ", 0) == 0;
            if (text.rfind("Suppressed ", 0) == 0) {
                reports++;
                EXPECT_EQ(std::make_pair(level, text),
                          std::make_pair(LOGGER_WARNING, "Suppressed " +
                                                             std::to_string(hot_lines - LOGGER_REPEAT_LIMIT) +
                                                             " more lines like \"Hot line %d\""));
            }
        }
        EXPECT_EQ(hot, LOGGER_REPEAT_LIMIT);
        EXPECT_EQ(reports, second == 0 ? 0 : 1);
        const Sites::Tally t = sites.tally(captured);
        for (int i = 0; i < newcomers; i++)
            ASSERT_EQ(t.passed[second * newcomers + i], 1) << i;
    }
}

// Out of memory at any allocation in turn, logger_init returns null, and everything it had made is
// freed again.
TEST(LoggerMemory, InitReturnsNullAndLeavesNothingBehind)
{
    int nulls = 0;
    for (long n = 0;; n++) {
        ASSERT_LT(n, 100) << "logger_init never got past its failing allocations";
        const long live = live_allocations;
        logger_t *l = nullptr;
        bool failed;
        {
            FailingAllocations failing(n);
            EXPECT_NO_THROW(l = logger_init()) << "allocation " << n;
            failed = failing.failed();
        }
        if (!failed) {
            ASSERT_NE(l, nullptr);
            logger_destroy(l);
            break;
        }
        EXPECT_EQ(l, nullptr) << "allocation " << n << " failed";
        if (l) logger_destroy(l);
        EXPECT_EQ(live_allocations.load(), live) << "left behind when allocation " << n << " failed";
        nulls++;
    }
    EXPECT_GT(nulls, 0);
}

// Out of memory while logging, from any allocation on, a line may be lost but nothing throws, no
// site passes more than its limit nor is reported as holding back more than it did, and once memory
// is back the logger works as before.
TEST(LoggerMemory, AllocationFailureWhileLoggingNeverLetsASiteOverItsLimit)
{
    constexpr int site_count = 300, lines = LOGGER_REPEAT_LIMIT + 2;
    const Sites sites("Site", site_count);
    for (long n = 0;; n++) {
        SCOPED_TRACE("allocations fail from " + std::to_string(n));
        ASSERT_LT(n, 100);
        logger_t *l = logger_init();
        ASSERT_NE(l, nullptr);
        logger_set_callback(l, capture_callback);
        logger_set_clock(l, manual_clock);
        manual_now = 30000;
        captured.clear();
        bool failed;
        {
            FailingAllocations failing(n);
            EXPECT_NO_THROW({
                for (int line = 0; line < lines; line++)
                    for (int site = 0; site < site_count; site++)
                        sites.log(l, site, line);
                manual_now = 31000;
                logger_log(l, LOGGER_INFO, "after the second");
            });
            failed = failing.failed();
        }
        ASSERT_FALSE(captured.empty());
        EXPECT_EQ(captured.back().second, "after the second");
        Sites::Tally t = sites.tally(captured);
        EXPECT_EQ(t.others, 1);
        for (int site = 0; site < site_count; site++) {
            ASSERT_LE(t.passed[site], LOGGER_REPEAT_LIMIT) << "site " << site;
            ASSERT_LE(t.passed[site] + t.reported[site], static_cast<unsigned long long>(lines))
                << "site " << site;
        }

        // Memory is back: every site passes its limit in the next second.
        captured.clear();
        manual_now = 32000;
        for (int line = 0; line <= LOGGER_REPEAT_LIMIT; line++)
            for (int site = 0; site < site_count; site++)
                sites.log(l, site, line);
        logger_destroy(l);
        t = sites.tally(captured);
        for (int site = 0; site < site_count; site++) {
            ASSERT_EQ(t.passed[site], LOGGER_REPEAT_LIMIT) << "site " << site;
            ASSERT_EQ(t.reported[site], 1u) << "site " << site;
        }
        if (!failed) break;
    }
}

// Out of memory from any allocation on, a line that must wait (for another thread's callback, or
// for a standard error that is not a regular file) may be lost, but it is counted, and nothing
// throws: each line logged arrives or is in the count.
TEST(LoggerMemory, LinesThatCannotBeQueuedAreCountedAsLost)
{
    constexpr int lines = 20;
    // Counts the lines that arrived and the lines reported lost ("N log lines lost: <reason>").
    const auto tally = [](const std::vector<std::string> &got, const std::string &reason, int *passed,
                          unsigned long long *lost) {
        int next = 0;
        for (const std::string &line : got) {
            int number, end = -1;
            unsigned long long n;
            if (std::sscanf(line.c_str(), "queued line number %d of the test", &number) == 1) {
                EXPECT_GE(number, next) << "out of order";
                next = number + 1;
                (*passed)++;
            } else if (std::sscanf(line.c_str(), "%llu log lines lost: %n", &n, &end) == 1 && end >= 0 &&
                       line.substr(static_cast<size_t>(end)) == reason) {
                *lost += n;
            } else if (line != "first" && line != "after") {
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
    };
    for (long n : {0L, 1L, 2L, 3L, 5L, 8L, 13L, 21L, 1000L}) {
        SCOPED_TRACE("allocations fail from " + std::to_string(n));
        {
            // Behind a callback that blocks another thread.
            logger_t *l = logger_init();
            ASSERT_NE(l, nullptr);
            Sink sink;
            sink.hold = "first";
            logger_set_clock(l, log_lines::clock_without_repeat_limit);
            logger_set_context_callback(l, Sink::callback, &sink);
            std::thread blocked([l] { logger_log(l, LOGGER_INFO, "first"); });
            ASSERT_TRUE(support::eventually([&] { return sink.holding(); }));
            std::thread other([l, n] {
                FailingAllocations failing(n);
                EXPECT_NO_THROW({
                    for (int i = 0; i < lines; i++)
                        logger_log(l, LOGGER_INFO, "queued line number %d of the test", i);
                });
            });
            other.join();
            sink.release();
            blocked.join();
            logger_log(l, LOGGER_INFO, "after");
            logger_destroy(l);
            int passed = 0;
            unsigned long long lost = 0;
            tally(sink.lines, "the log callback was not keeping up", &passed, &lost);
            EXPECT_EQ(passed + lost, static_cast<unsigned long long>(lines)) << passed << " passed";
            EXPECT_EQ(sink.lines.front(), "first");
            EXPECT_EQ(sink.lines.back(), "after");
        }
        {
            // Through a pipe.
            stalled_stderr::StalledStderr stderr_pipe;
            stderr_pipe.start_reading();
            logger_t *l = logger_init();
            ASSERT_NE(l, nullptr);
            logger_set_clock(l, log_lines::clock_without_repeat_limit);
            {
                FailingAllocations failing(n);
                EXPECT_NO_THROW({
                    for (int i = 0; i < lines; i++)
                        logger_log(l, LOGGER_INFO, "queued line number %d of the test", i);
                });
            }
            logger_destroy(l);
            int passed = 0;
            unsigned long long lost = 0;
            tally(stderr_pipe.finish(), "standard error was not keeping up", &passed, &lost);
            EXPECT_EQ(passed + lost, static_cast<unsigned long long>(lines)) << passed << " passed";
        }
    }
}

TEST(LoggerStderr, StalledReaderCostsCountedLinesNotTheLoggingThread)
{
    constexpr int lines = 3000;
    stalled_stderr::StalledStderr stalled;
    logger_t *logger = logger_init();
    logger_set_clock(logger, log_lines::clock_without_repeat_limit);
    for (int i = 0; i < lines; i++)
        logger_log(logger, 6, "line %d", i); // returns although nothing is read
    stalled.start_reading();
    logger_destroy(logger); // the queue drains to the reader
    const std::vector<std::string> got = stalled.finish();

    int written = 0, next = 0;
    unsigned long long lost = 0;
    for (const std::string &line : got) {
        int number;
        unsigned long long n;
        if (std::sscanf(line.c_str(), "line %d", &number) == 1) {
            EXPECT_GE(number, next) << "out of order";
            next = number + 1;
            written++;
        } else if (std::sscanf(line.c_str(), "%llu log lines lost: standard error was not keeping up", &n) ==
                   1) {
            lost += n;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_GT(written, 0);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(written + lost, static_cast<unsigned long long>(lines));
}

TEST(LoggerStderr, DestroyDoesNotWaitForAReaderThatNeverReads)
{
    stalled_stderr::StalledStderr stalled;
    logger_t *logger = logger_init();
    for (int i = 0; i < 5; i++)
        logger_log(logger, 6, "waiting line %d", i);
    logger_destroy(logger);  // gives up on the stalled writer after its moment of grace
    stalled.start_reading(); // lets the writer left behind finish its line and end
    const std::vector<std::string> got = stalled.finish();
    EXPECT_LE(got.size(), 5u);
    for (const std::string &line : got)
        EXPECT_EQ(line.rfind("waiting line ", 0), 0u) << line;
}
