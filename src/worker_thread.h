// SPDX-License-Identifier: MIT
/* worker_thread: the life of one worker thread (start, stop, wake, join), written once for the
 * connection server and the RTP session. The helper's mutex guards the thread's state, and the
 * owner may guard its own run state with it too, marked GUARDED_BY(thread.mutex()); clang's
 * -Wthread-safety checks those marks (other compilers ignore them). A stop may come from any
 * thread but the worker itself; the worker's body asks `should_run` under the owner's lock. */
#ifndef RAOP_WORKER_THREAD_H
#define RAOP_WORKER_THREAD_H

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "contract.h"

#if defined(__clang__)
#define RAOP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RAOP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) RAOP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RAOP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) RAOP_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) RAOP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) RAOP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RAOP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) RAOP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCK_RETURNED(x) RAOP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RAOP_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex that the thread-safety analysis knows as a capability.
class CAPABILITY("mutex") checked_mutex
{
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // For waits on a std::condition_variable through checked_lock::native.
    std::mutex &native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a checked_mutex for its scope.
class SCOPED_CAPABILITY checked_lock
{
  public:
    explicit checked_lock(checked_mutex &mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~checked_lock() RELEASE() {}
    checked_lock(const checked_lock &) = delete;
    checked_lock &operator=(const checked_lock &) = delete;
    // For std::condition_variable waits; the lock is held again whenever a wait returns.
    std::unique_lock<std::mutex> &native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

class worker_thread
{
  public:
    worker_thread() = default;
    worker_thread(const worker_thread &) = delete;
    worker_thread &operator=(const worker_thread &) = delete;
    // The owner stops the thread first: a thread left running is a contract violation.
    ~worker_thread() { RAOP_ASSERT("worker_thread", !thread_.joinable()); }

    // The lock of the thread's state; the owner may guard its own run state with it too.
    checked_mutex &mutex() LOCK_RETURNED(mutex_) { return mutex_; }

    // True while the body should go on: from the start until a stop asks it to end.
    bool should_run() const REQUIRES(mutex_) { return state_ == state::running; }

    // From a successful start until the end of the matching stop, unless the body returned by
    // itself before any stop: a thread that ended on its own is not running.
    bool is_running() const REQUIRES(mutex_) { return state_ == state::running || state_ == state::stopping; }

    // True when a start may begin: never started, stopped, or ended by itself.
    bool can_start() const REQUIRES(mutex_) { return state_ == state::idle || state_ == state::ended; }

    // Runs `body` on a new thread; call only when can_start(). A thread that ended by itself is
    // joined first (it has returned, so that is quick). False, with nothing changed but that
    // join, when the thread can't be created.
    template <class Body> bool start(Body body) REQUIRES(mutex_)
    {
        RAOP_ASSERT("worker_thread", can_start());
        if (state_ == state::ended) {
            thread_.join();
            state_ = state::idle;
        }
        try {
            thread_ = std::thread([this, body = std::move(body)]() mutable {
                body();
                checked_lock lock(mutex_);
                if (state_ == state::running) state_ = state::ended;
            });
        } catch (const std::exception &) { // std::system_error, or std::bad_alloc for its state
            return false;
        }
        state_ = state::running;
        return true;
    }

    // Asks the body to end, calls `wake` (without the lock) so that a body waiting for input
    // sees it, and joins the thread. Does nothing when no thread runs or another stop is under
    // way. Not from the worker itself.
    template <class Wake> bool stop(Wake wake) EXCLUDES(mutex_)
    {
        {
            checked_lock lock(mutex_);
            if (state_ != state::running && state_ != state::ended) return false;
            state_ = state::stopping;
        }
        wake();
        thread_.join();
        checked_lock lock(mutex_);
        state_ = state::idle;
        return true;
    }

  private:
    enum class state { idle, running, stopping, ended };
    checked_mutex mutex_;
    state state_ GUARDED_BY(mutex_) = state::idle;
    std::thread thread_;
};

#endif
