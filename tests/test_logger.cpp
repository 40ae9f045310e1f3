// SPDX-License-Identifier: MIT
#include "logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

// The log callback has no context pointer, so the captured lines live here.
std::mutex captured_mutex;
std::vector<std::pair<int, std::string>> captured;

void capture_callback(int level, const char *message)
{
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

TEST(LoggerContract, NullLoggerAborts)
{
    EXPECT_DEATH(logger_set_level(nullptr, 3), "logger:[0-9]+: assertion failed: logger");
    EXPECT_DEATH(logger_set_callback(nullptr, nullptr), "logger:[0-9]+: assertion failed: logger");
}

} // namespace
