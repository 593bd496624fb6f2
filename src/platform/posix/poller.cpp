#include "platform/posix/poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace simwire::platform::posix {

namespace {

// Names the wake-up descriptor in the epoll set; handles start at 1.
constexpr uint64_t kWakeId = 0;

} // namespace

Poller::Poller(IoTable& table, CompletionPool& pool) : table_(table), pool_(pool) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_fd_ < 0 || wake_fd_ < 0 ||
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
        start_error_ = static_cast<uint32_t>(errno);
        return;
    }
    try {
        std::thread(&Poller::run, this).detach();
    } catch (...) {
        start_error_ = EAGAIN;
    }
}

int Poller::add(IoObject& object) {
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = object.id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, object.fd, &event) != 0)
        return errno;
    object.registered = true;
    return 0;
}

int Poller::arm(IoObject& object) {
    uint32_t events = 0;
    if (object.read.active)
        events |= EPOLLIN;
    if (object.write.active)
        events |= EPOLLOUT;
    if (events == 0 || !object.registered)
        return 0;
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = object.id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, object.fd, &event) != 0)
        return errno;
    return 0;
}

void Poller::remove(IoObject& object) {
    if (object.registered)
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, object.fd, nullptr);
    object.registered = false;
}

void Poller::wake() {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // Already pending (the counter is full) is as good as woken.
    }
}

void Poller::service(IoObject& object, uint32_t events) {
    Completion done[2];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(object.mutex);
        if (object.closed)
            return;
        const uint32_t broken = EPOLLERR | EPOLLHUP;
        if (object.read.active && (events & (EPOLLIN | broken)) && try_read(object, &done[count]))
            ++count;
        if (object.write.active && (events & (EPOLLOUT | broken)) &&
            try_write(object, &done[count]))
            ++count;
        // Not armed again, nothing would ever finish what is left.
        if (const int error = arm(object))
            count += take_failed(object, error, done + count);
    }
    pool_.post_all(done, count);
}

// Waits without a time-out, except while completions wait for a thread.
void Poller::run() {
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(epoll_fd_, events, 64, pool_.stall_check_due_ms());
        if (n < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) {
                uint64_t count;
                while (read(wake_fd_, &count, sizeof count) > 0) {
                }
                continue;
            }
            // A handle closed since the event was queued is gone from the
            // table, or found closed under its lock.
            if (std::shared_ptr<IoObject> object = table_.find(events[i].data.u64))
                service(*object, events[i].events);
        }
        pool_.check_stall();
    }
}

} // namespace simwire::platform::posix
