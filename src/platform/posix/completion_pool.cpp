// The completion pool: its threads, their waits in the poller, its queue and
// its starvation rule.
#include "platform/posix/completion_pool.h"

#include <errno.h>

#include <thread>

#include "platform/posix/last_error.h"

namespace simwire::platform::posix {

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

uint32_t CompletionPool::start() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (started_)
            return start_error_;
        started_ = true;
        try {
            std::thread(&CompletionPool::watch, this).detach();
        } catch (...) {
            start_error_ = EAGAIN;
            return start_error_;
        }
        threads_ = kFirstThreads;
    }
    for (size_t i = 0; i < kFirstThreads; ++i)
        start_thread();
    return 0;
}

bool CompletionPool::queued_one_more() {
    if (waiting_ > 0)
        return true;
    start_watch();
    return false;
}

void CompletionPool::post(const Completion& completion) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(completion);
        wake = queued_one_more();
    }
    if (wake)
        poller_.wake();
}

void CompletionPool::post_all(const Completion* completions, int count) {
    for (int i = 0; i < count; ++i)
        post(completions[i]);
}

void CompletionPool::start_thread() {
    try {
        std::thread(&CompletionPool::run, this).detach();
    } catch (...) {
        // The threads already running take the work; the watch tries again.
        std::lock_guard<std::mutex> guard(mutex_);
        --threads_;
        start_watch();
    }
}

void CompletionPool::run() {
    Completion done[Poller::kMostCompletions];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Completion completion;
        if (!queue_.empty()) {
            completion = queue_.front();
            queue_.pop_front();
        } else {
            ++waiting_;
            lock.unlock();
            const int count = poller_.wait(done);
            lock.lock();
            --waiting_;
            if (count == 0)
                continue; // woken for the queue
            completion = done[0];
            bool wake = false;
            for (int i = 1; i < count; ++i) {
                queue_.push_back(done[i]);
                wake = queued_one_more() || wake;
            }
            if (wake)
                poller_.wake();
        }
        ++taken_;
        if (waiting_ == 0)
            start_watch(); // while this routine runs, no thread is free
        lock.unlock();
        deliver(completion);
        lock.lock();
    }
}

void CompletionPool::start_watch() {
    if (watching_)
        return;
    watching_ = true;
    watch_mark_ = Clock::now();
    taken_at_mark_ = taken_;
    watch_wake_.notify_one();
}

bool CompletionPool::work_waits() {
    if (waiting_ > 0)
        return false; // a free thread takes it
    return !queue_.empty() || poller_.has_ready();
}

void CompletionPool::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!watching_) {
            watch_wake_.wait(lock);
            continue;
        }
        const auto due = watch_mark_ + kStallTime;
        if (Clock::now() < due) {
            watch_wake_.wait_until(lock, due);
            continue;
        }
        // Fewer threads than the first ones: a start failed; try again.
        const bool short_of_threads = threads_ < kFirstThreads;
        if (!short_of_threads && !work_waits()) {
            watching_ = false; // the threads keep up
            continue;
        }
        if ((short_of_threads || taken_ == taken_at_mark_) && threads_ < kMaxThreads) {
            ++threads_;
            lock.unlock();
            start_thread();
            lock.lock();
        }
        watch_mark_ = Clock::now();
        taken_at_mark_ = taken_;
    }
}

} // namespace simwire::platform::posix
