// The readiness set on epoll: the kernel keeps the set, each descriptor is
// armed EPOLLONESHOT, and every waiting thread sits in epoll_wait on it. The
// wake-ups are an eventfd semaphore in the same set: each one ends one wait.
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/posix/readiness_set.h"

namespace simwire::platform::posix {

namespace {

// Names the wake-up descriptor in the epoll set; ids start at 1.
constexpr uint64_t kWakeId = 0;

} // namespace

struct ReadinessSet::State {
    int epoll_fd = -1;
    int wake_fd = -1;
    uint32_t start_error = 0;
};

ReadinessSet::ReadinessSet() : state_(new State) {
    state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (state_->epoll_fd < 0 || state_->wake_fd < 0 ||
        epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &event) != 0)
        state_->start_error = static_cast<uint32_t>(errno);
}

ReadinessSet::~ReadinessSet() {
    if (state_->wake_fd >= 0)
        close(state_->wake_fd);
    if (state_->epoll_fd >= 0)
        close(state_->epoll_fd);
}

uint32_t ReadinessSet::start_error() const { return state_->start_error; }

int ReadinessSet::add(int fd, uint64_t id) {
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = id;
    return epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

int ReadinessSet::watch(int fd, uint64_t id, Interest interest) {
    epoll_event event{};
    event.events = EPOLLONESHOT | (interest.read ? EPOLLIN : 0u) | (interest.write ? EPOLLOUT : 0u);
    event.data.u64 = id;
    return epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

void ReadinessSet::remove(int fd, uint64_t /*id*/) {
    epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

bool ReadinessSet::wait(Readiness* out) {
    // One event per wait: what else is ready goes to the other waiting
    // threads, not behind this one's routine.
    epoll_event event;
    const int n = epoll_wait(state_->epoll_fd, &event, 1, -1);
    if (n <= 0) {
        if (n < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }
    if (event.data.u64 == kWakeId) {
        uint64_t unit;
        if (read(state_->wake_fd, &unit, sizeof unit) < 0) {
            // Another thread took this wake-up.
        }
        return false;
    }
    out->id = event.data.u64;
    out->readable = (event.events & EPOLLIN) != 0;
    out->writable = (event.events & EPOLLOUT) != 0;
    out->broken = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    return true;
}

void ReadinessSet::wake() {
    const uint64_t one = 1;
    if (write(state_->wake_fd, &one, sizeof one) < 0) {
        // The counter is full: waits end anyway.
    }
}

bool ReadinessSet::has_ready() {
    pollfd ready{state_->epoll_fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

} // namespace simwire::platform::posix
