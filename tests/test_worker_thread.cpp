// SPDX-License-Identifier: MIT
#include "worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace
{

// A worker whose body waits on a condition until it is asked to stop, or returns by itself when
// `return_by_itself` is set; it counts its runs and the wake-ups the stops sent.
struct waiting_worker {
    worker_thread thread;
    std::condition_variable wake_cond;
    bool return_by_itself = false;
    std::atomic<int> runs{0};
    std::atomic<int> wakes{0};
    bool woken GUARDED_BY(thread.mutex()) = false;

    bool start()
    {
        checked_lock lock(thread.mutex());
        if (!thread.can_start()) return false;
        return thread.start([this] { body(); });
    }
    bool is_running()
    {
        checked_lock lock(thread.mutex());
        return thread.is_running();
    }
    bool stop()
    {
        return thread.stop([this] {
            wakes++;
            {
                checked_lock lock(thread.mutex());
                // A stop is under way until its join ends: the thread still counts as running.
                EXPECT_TRUE(thread.is_running());
                woken = true;
            }
            wake_cond.notify_all();
        });
    }
    void body()
    {
        runs++;
        if (return_by_itself) return;
        checked_lock lock(thread.mutex());
        while (thread.should_run() || !woken)
            wake_cond.wait(lock.native());
        woken = false;
    }
    // The state change after a body returned by itself is the thread's last step; bounded wait.
    bool ended_by_itself()
    {
        for (int i = 0; i < 10000; i++) {
            if (!is_running()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST(WorkerThread, StopWakesTheBodyOnceJoinsItAndAllowsAnotherStart)
{
    waiting_worker worker;
    EXPECT_FALSE(worker.is_running());
    ASSERT_TRUE(worker.start());
    EXPECT_TRUE(worker.is_running());
    EXPECT_FALSE(worker.start()) << "a running thread can't be started again";
    EXPECT_TRUE(worker.stop());
    EXPECT_FALSE(worker.is_running());
    EXPECT_EQ(worker.wakes.load(), 1);

    ASSERT_TRUE(worker.start());
    EXPECT_TRUE(worker.stop());
    EXPECT_EQ(worker.runs.load(), 2);
    EXPECT_EQ(worker.wakes.load(), 2);
}

TEST(WorkerThread, StopWithoutARunningThreadDoesNothing)
{
    waiting_worker worker;
    EXPECT_FALSE(worker.stop());
    ASSERT_TRUE(worker.start());
    EXPECT_TRUE(worker.stop());
    EXPECT_FALSE(worker.stop()) << "a second stop finds nothing to stop";
    EXPECT_EQ(worker.wakes.load(), 1);
    EXPECT_EQ(worker.runs.load(), 1);
}

TEST(WorkerThread, BodyThatReturnsByItselfIsNoLongerRunningAndCanBeStartedAgain)
{
    waiting_worker worker;
    worker.return_by_itself = true;
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(worker.ended_by_itself());
    EXPECT_TRUE(worker.start()) << "the ended thread is joined by the next start";
    ASSERT_TRUE(worker.ended_by_itself());
    EXPECT_EQ(worker.runs.load(), 2);

    // A stop still joins an ended thread, so the owner can be destroyed after it.
    EXPECT_TRUE(worker.stop());
    EXPECT_FALSE(worker.stop());
    EXPECT_EQ(worker.wakes.load(), 1);
}

} // namespace
