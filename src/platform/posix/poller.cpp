#include "platform/posix/poller.h"

#include <errno.h>
#include <poll.h>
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

Poller::Poller(IoTable& table) : table_(table) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    // A semaphore: each wake-up ends one wait.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0)
        start_error_ = static_cast<uint32_t>(errno);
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
    if (object.read.active && object.reading_here == 0)
        events |= EPOLLIN;
    if (object.write.active)
        events |= EPOLLOUT;
    if (!object.registered || (events == 0 && !object.armed))
        return 0;
    // With nothing to wait for, an earlier arming is taken back: a thread
    // reading here now would otherwise share each readiness with the pool.
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = object.id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, object.fd, &event) != 0)
        return errno;
    object.armed = events != 0;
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
        // The counter is full: waits end anyway.
    }
}

bool Poller::has_ready() {
    pollfd ready{epoll_fd_, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

int Poller::service(IoObject& object, uint32_t events, Completion out[kMostCompletions]) {
    int count = 0;
    std::lock_guard<std::mutex> guard(object.mutex);
    if (object.closed)
        return 0;
    object.armed = false; // one-shot: this readiness disarmed it
    const uint32_t broken = EPOLLERR | EPOLLHUP;
    if (object.read.active && (events & (EPOLLIN | broken)) && try_read(object, &out[count]))
        ++count;
    if (object.write.active && (events & (EPOLLOUT | broken)) && try_write(object, &out[count]))
        ++count;
    // Not armed again, nothing would ever finish what is left.
    if (const int error = arm(object))
        count += take_failed(object, error, out + count);
    return count;
}

int Poller::wait(Completion out[kMostCompletions]) {
    // One event per wait: what else is ready goes to the other waiting
    // threads, not behind this one's routine.
    epoll_event event;
    const int n = epoll_wait(epoll_fd_, &event, 1, -1);
    if (n <= 0) {
        if (n < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    }
    if (event.data.u64 == kWakeId) {
        uint64_t unit;
        if (read(wake_fd_, &unit, sizeof unit) < 0) {
            // Another thread took this wake-up.
        }
        return 0;
    }
    // A handle closed since the event was queued is gone from the table, or
    // found closed under its lock.
    if (std::shared_ptr<IoObject> object = table_.find(event.data.u64))
        return service(*object, event.events, out);
    return 0;
}

} // namespace simwire::platform::posix
