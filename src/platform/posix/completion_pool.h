// The threads that run completion routines. A free thread waits in the
// poller itself: the thread that sees a descriptor ready moves its bytes and
// runs the routine, so a reply reaches its routine with one wake and no
// hand-off between threads. The other free threads go on waiting meanwhile,
// so a routine that blocks never stalls the I/O of other handles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/posix/completion.h"
#include "platform/posix/poller.h"

namespace simwire::platform::posix {

// Threads start with the first bound handle and never end. A routine may
// block (for a lock, or even for another completion), so when work waits with
// no thread free (queued completions, or readiness that no thread waits for)
// and no thread has taken any for a while, one more thread joins, up to a
// limit: the starvation rule of the system pool that this stands in for.
// Short bursts never add threads.
class CompletionPool {
public:
    static constexpr size_t kFirstThreads = 2;
    static constexpr size_t kMaxThreads = 32;
    static constexpr std::chrono::milliseconds kStallTime{50};

    explicit CompletionPool(Poller& poller) : poller_(poller) {}

    // Starts the first threads and the stall watch, once. 0 or the errno.
    uint32_t start();

    // A completion that finished outside the poller (at once, or cancelled).
    void post(const Completion& completion);
    // Each of `count` completions, in order.
    void post_all(const Completion* completions, int count);

private:
    using Clock = std::chrono::steady_clock;

    void start_thread();
    // A pool thread: runs queued completions, else waits in the poller and
    // runs what the readiness finished.
    void run();
    // The watch thread: one more pool thread when work has waited, untaken,
    // for the stall time.
    void watch();
    // Under the lock: one more completion waits in the queue; gives whether
    // a waiting thread must be woken for it.
    bool queued_one_more();
    // Under the lock: no thread is free to take what may come.
    void start_watch();
    // Under the lock: a completion or readiness waits with no thread free.
    bool work_waits();

    Poller& poller_;
    std::mutex mutex_;
    std::condition_variable watch_wake_;
    std::deque<Completion> queue_;
    bool started_ = false;
    uint32_t start_error_ = 0;
    size_t threads_ = 0;
    size_t waiting_ = 0; // pool threads free, waiting in the poller
    uint64_t taken_ = 0; // completions that a thread has taken
    bool watching_ = false;
    Clock::time_point watch_mark_;
    uint64_t taken_at_mark_ = 0;
};

} // namespace simwire::platform::posix
