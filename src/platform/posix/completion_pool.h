// The threads that run completion routines, and the finished operations that
// wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/platform.h"

namespace simwire::platform::posix {

// A finished operation on its way to the routine.
struct Completion {
    CompletionRoutine routine = nullptr;
    uint32_t status = 0;
    uint32_t bytes = 0;
    Overlapped* overlapped = nullptr;
    EventHandle event = nullptr;
    uint32_t error = 0; // errno of a failure, kept as the thread's last error
};

// Runs completion routines on threads that start with the first completion
// and never end. A routine may block (for a lock, or even for another
// completion), so when queued completions wait and no thread has taken one
// for a while, one more thread joins, up to a limit: the starvation rule of
// the system pool that this stands in for. Short bursts never add threads.
class CompletionPool {
public:
    static constexpr size_t kFirstThreads = 2;
    static constexpr size_t kMaxThreads = 32;
    static constexpr std::chrono::milliseconds kStallTime{50};

    // `wake_watcher` gets the poller out of its wait to watch for a stall.
    explicit CompletionPool(std::function<void()> wake_watcher)
        : wake_watcher_(std::move(wake_watcher)) {}

    void post(const Completion& completion);
    // Each of `count` completions, in order.
    void post_all(const Completion* completions, int count);

    // Milliseconds until the next stall check is due; -1 with nothing to watch.
    int stall_check_due_ms();

    // On the poller: one more thread when the queue has not moved for the
    // stall time.
    void check_stall();

private:
    using Clock = std::chrono::steady_clock;

    void start_thread();
    void run();

    const std::function<void()> wake_watcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Completion> queue_;
    size_t idle_ = 0;
    size_t threads_ = 0;
    uint64_t taken_ = 0;
    bool watching_ = false;
    Clock::time_point watch_mark_;
    uint64_t taken_at_mark_ = 0;
};

} // namespace simwire::platform::posix
