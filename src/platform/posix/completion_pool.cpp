// The completion pool: its threads, its queue and its starvation rule.
#include "platform/posix/completion_pool.h"

#include <thread>

#include "platform/posix/last_error.h"

namespace simwire::platform::posix {

namespace {

void deliver(const Completion& completion) {
    // The system sets the operation's event before it queues the
    // completion; our reference on it goes with it.
    if (completion.event) {
        event_set(completion.event);
        event_close(completion.event);
    }
    if (completion.status != kStatusSuccess)
        set_last_error(completion.error);
    completion.overlapped->internal = completion.status;
    completion.overlapped->internal_high = completion.bytes;
    completion.routine(completion.status, completion.bytes, completion.overlapped);
}

} // namespace

void CompletionPool::post(const Completion& completion) {
    size_t spawn = 0;
    bool watch = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(completion);
        if (threads_ < kFirstThreads) {
            spawn = kFirstThreads - threads_;
            threads_ = kFirstThreads;
        } else if (queue_.size() > idle_ && !watching_) {
            watching_ = true;
            watch_mark_ = Clock::now();
            taken_at_mark_ = taken_;
            watch = true;
        }
    }
    for (; spawn > 0; --spawn)
        start_thread();
    wake_.notify_one();
    if (watch)
        wake_watcher_();
}

void CompletionPool::post_all(const Completion* completions, int count) {
    for (int i = 0; i < count; ++i)
        post(completions[i]);
}

int CompletionPool::stall_check_due_ms() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!watching_)
        return -1;
    const auto left = watch_mark_ + kStallTime - Clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    return ms > 0 ? static_cast<int>(ms) + 1 : 0;
}

void CompletionPool::check_stall() {
    bool spawn = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = Clock::now();
        if (!watching_ || now < watch_mark_ + kStallTime)
            return;
        if (queue_.size() <= idle_) {
            watching_ = false; // the idle threads take what is there
            return;
        }
        if (taken_ == taken_at_mark_ && threads_ < kMaxThreads) {
            ++threads_;
            spawn = true;
        }
        watch_mark_ = now;
        taken_at_mark_ = taken_;
    }
    if (spawn)
        start_thread();
}

void CompletionPool::start_thread() {
    try {
        std::thread(&CompletionPool::run, this).detach();
    } catch (...) {
        // The threads already running take the work; the next stall
        // check tries again.
        std::lock_guard<std::mutex> guard(mutex_);
        --threads_;
    }
}

void CompletionPool::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (queue_.empty()) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        Completion completion = queue_.front();
        queue_.pop_front();
        ++taken_;
        lock.unlock();
        deliver(completion);
        lock.lock();
    }
}

} // namespace simwire::platform::posix
