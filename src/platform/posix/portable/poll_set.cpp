// The readiness set on poll(2), for systems without epoll. poll has no set
// in the kernel and reports readiness to every thread that polls the same
// descriptor, so one waiting thread at a time leads: it polls every watched
// descriptor and the wake channel, takes what is ready out of the set (the
// one-shot rule) and queues it, and the next waiting thread takes the lead
// while this one serves what it found. The other waiting threads sleep on a
// condition and take queued readiness or wake-ups first.
//
// A change to the set while the leader polls (a descriptor newly watched,
// one leaving before its close) signals the wake channel, so the leader
// polls again with the set as it is now: a new watch is not missed, and a
// closed descriptor is not held open by a poll that still has it.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/readiness_set.h"
#include "platform/posix/wake_channel.h"

namespace simwire::platform::posix {

namespace {

struct Watched {
    int fd = -1;
    Interest interest;
    uint64_t poll_round = 0; // the leader's poll that has it, when it is the current one
};

short poll_events(Interest interest) {
    return static_cast<short>((interest.read ? POLLIN : 0) | (interest.write ? POLLOUT : 0));
}

} // namespace

struct ReadinessSet::State {
    std::mutex mutex; // guards everything below
    std::condition_variable idle;
    std::unordered_map<uint64_t, Watched> watched; // only descriptors watched for something
    std::deque<Readiness> ready;                   // found, and not yet taken by a wait
    uint64_t wakes = 0;
    unsigned idle_threads = 0; // waiting while another thread leads
    // Notifications sent to idle threads that may not have woken yet: a
    // notification with none of them still asleep would be lost, and with it
    // a wake-up. Never above the notifications still to arrive.
    unsigned notified = 0;
    bool leading = false;     // a thread is in poll()
    uint64_t poll_round = 0;  // counts the leader's polls
    bool interrupted = false; // the channel was signalled and not yet drained
    WakeChannel channel;
    uint32_t start_error = 0;
    // The leader's poll: the channel first, then the watched descriptors.
    std::vector<pollfd> polled;
    std::vector<uint64_t> polled_ids;

    bool in_current_poll(const Watched& entry) const {
        return leading && entry.poll_round == poll_round;
    }

    void interrupt() {
        if (leading && !interrupted) {
            interrupted = true;
            channel.signal();
        }
    }

    // Under the lock: wakes one idle thread that no notification is on its
    // way to yet; false when there is none.
    bool wake_idle() {
        if (idle_threads <= notified)
            return false;
        ++notified;
        idle.notify_one();
        return true;
    }

    // Under the lock: another waiting thread is needed to lead the next poll
    // or to take what is queued; with no idle thread left, the leader takes
    // what is queued once its poll is interrupted.
    void hand_on() {
        const bool queued = wakes > 0 || !ready.empty();
        if ((queued || !leading) && !wake_idle() && queued)
            interrupt();
    }

    // Under the lock, which it lets go during the poll: one round of polling.
    void lead(std::unique_lock<std::mutex>& lock);
    // Under the lock: what the leader's poll found goes to the queue.
    void collect();
};

void ReadinessSet::State::lead(std::unique_lock<std::mutex>& lock) {
    leading = true;
    ++poll_round;
    bool built = true;
    try {
        polled.clear();
        polled_ids.clear();
        polled.push_back(pollfd{channel.fd(), POLLIN, 0});
        polled_ids.push_back(0);
        for (auto& item : watched) {
            polled.push_back(pollfd{item.second.fd, poll_events(item.second.interest), 0});
            polled_ids.push_back(item.first);
            item.second.poll_round = poll_round;
        }
    } catch (const std::bad_alloc&) {
        built = false;
    }
    int n = -1;
    int error = ENOMEM;
    if (built) {
        lock.unlock();
        n = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), -1);
        error = errno;
        lock.lock();
    }
    leading = false;
    if (n > 0) {
        collect();
    } else if (n < 0 && error != EINTR) {
        // Out of memory, most likely: give the system a moment.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
    }
}

void ReadinessSet::State::collect() {
    if (polled[0].revents != 0) {
        channel.drain();
        interrupted = false;
    }
    for (size_t i = 1; i < polled.size(); ++i) {
        const short revents = polled[i].revents;
        if (revents == 0)
            continue;
        // Left the set, or no longer watched, since the poll began: its
        // readiness is nobody's.
        auto found = watched.find(polled_ids[i]);
        if (found == watched.end() || found->second.fd != polled[i].fd)
            continue;
        const Interest interest = found->second.interest;
        Readiness readiness;
        readiness.id = found->first;
        readiness.readable = interest.read && (revents & POLLIN) != 0;
        readiness.writable = interest.write && (revents & POLLOUT) != 0;
        readiness.broken = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if (!readiness.readable && !readiness.writable && !readiness.broken)
            continue;
        try {
            ready.push_back(readiness);
        } catch (const std::bad_alloc&) {
            continue; // still watched: the next poll finds it again
        }
        watched.erase(found); // one-shot
    }
}

ReadinessSet::ReadinessSet() : state_(new State) {
    state_->start_error = static_cast<uint32_t>(state_->channel.open());
}

ReadinessSet::~ReadinessSet() = default;

uint32_t ReadinessSet::start_error() const { return state_->start_error; }

int ReadinessSet::add(int fd, uint64_t /*id*/) { return fd >= 0 ? 0 : EBADF; }

int ReadinessSet::watch(int fd, uint64_t id, Interest interest) {
    State& state = *state_;
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!interest.any()) {
        // A leader that still polls it finds it unwatched and drops it.
        state.watched.erase(id);
        return 0;
    }
    try {
        Watched& entry = state.watched[id];
        const bool unchanged = state.in_current_poll(entry) && entry.fd == fd &&
                               entry.interest.read == interest.read &&
                               entry.interest.write == interest.write;
        if (unchanged)
            return 0;
        entry.fd = fd;
        entry.interest = interest;
        entry.poll_round = 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    state.interrupt();
    return 0;
}

void ReadinessSet::remove(int /*fd*/, uint64_t id) {
    State& state = *state_;
    std::lock_guard<std::mutex> guard(state.mutex);
    state.watched.erase(id);
    // The leader may still poll it, even unwatched: that poll would keep the
    // descriptor's file (and a connection) open after its close.
    state.interrupt();
}

bool ReadinessSet::wait(Readiness* out) {
    State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (state.wakes > 0) {
            --state.wakes;
            state.hand_on();
            return false;
        }
        if (!state.ready.empty()) {
            *out = state.ready.front();
            state.ready.pop_front();
            state.hand_on();
            return true;
        }
        if (state.leading) {
            ++state.idle_threads;
            state.idle.wait(lock);
            --state.idle_threads;
            if (state.notified > 0)
                --state.notified;
            continue;
        }
        state.lead(lock);
    }
}

void ReadinessSet::wake() {
    State& state = *state_;
    std::lock_guard<std::mutex> guard(state.mutex);
    ++state.wakes;
    if (!state.wake_idle())
        state.interrupt();
}

bool ReadinessSet::has_ready() {
    State& state = *state_;
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.wakes > 0 || !state.ready.empty())
        return true;
    if (state.leading)
        return false; // the leader takes it
    try {
        std::vector<pollfd> probe;
        probe.reserve(state.watched.size());
        for (const auto& item : state.watched)
            probe.push_back(pollfd{item.second.fd, poll_events(item.second.interest), 0});
        return ::poll(probe.data(), static_cast<nfds_t>(probe.size()), 0) > 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace simwire::platform::posix
