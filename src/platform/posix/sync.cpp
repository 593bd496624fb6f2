// Critical sections, events and sleeping.
#include <pthread.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/event_poll.h"
#include "platform/posix/last_error.h"
#include "platform/posix/wake_channel.h"

namespace simwire::platform {

// ---------------------------------------------------------------------------
// Lock: a recursive mutex living in the storage that the header reserves, so
// that the interface needs no system header.

static_assert(sizeof(pthread_mutex_t) <= 64, "the Lock's storage is too small");
static_assert(alignof(pthread_mutex_t) <= 16, "the Lock's storage is not aligned enough");

static pthread_mutex_t* native(unsigned char* storage) {
    return reinterpret_cast<pthread_mutex_t*>(storage);
}

Lock::Lock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Lock::~Lock() { pthread_mutex_destroy(native(storage_)); }

void Lock::enter() { pthread_mutex_lock(native(storage_)); }

void Lock::leave() { pthread_mutex_unlock(native(storage_)); }

// ---------------------------------------------------------------------------
// Events.

namespace posix {

// The event itself, shared by every handle on it.
//
// An auto-reset event gives each set to exactly one thread: a set that finds
// a thread waiting (and not yet released) releases that thread and leaves the
// event unsignalled; a set that finds none signals the event for the next
// wait. So two sets with two waiters release both, while two sets with no
// waiter collapse into one.
struct EventState {
    explicit EventState(bool manual, bool initially_set)
        : manual_reset(manual), signalled(initially_set) {}

    const bool manual_reset;
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled;
    uint64_t sets =
        0; // manual-reset: a set releases whoever waits, even if a reset follows at once
    unsigned waiters = 0;     // auto-reset threads waiting
    unsigned releases = 0;    // sets handed to waiters and not yet taken; never above waiters
    WakeChannel poll_channel; // for EventPoll, opened on its first use
    unsigned pollers = 0;     // EventPolls alive
    // poll_channel was signalled and not cleared since: a stream of sets then
    // costs one write to the channel, not one each.
    bool poll_signalled = false;

    void set() {
        std::lock_guard<std::mutex> guard(mutex);
        if (manual_reset) {
            signalled = true;
            ++sets;
            changed.notify_all();
        } else if (waiters > releases) {
            ++releases;
            changed.notify_one();
        } else {
            signalled = true;
        }
        if (pollers > 0 && !poll_signalled) {
            poll_channel.signal();
            poll_signalled = true;
        }
    }

    // For an EventPoll: a set signals the event for it (it waits on no
    // condition), and signals poll_channel while any thread polls it.
    int start_polling() {
        std::lock_guard<std::mutex> guard(mutex);
        if (!poll_channel.is_open() && poll_channel.open() != 0)
            return -1;
        ++pollers;
        return poll_channel.fd();
    }
    void stop_polling() {
        std::lock_guard<std::mutex> guard(mutex);
        --pollers;
    }
    void clear_polling() {
        std::lock_guard<std::mutex> guard(mutex);
        poll_signalled = false;
        poll_channel.drain();
    }
    bool take_signal() {
        std::lock_guard<std::mutex> guard(mutex);
        if (!signalled)
            return false;
        if (!manual_reset)
            signalled = false;
        return true;
    }

    void reset() {
        std::lock_guard<std::mutex> guard(mutex);
        signalled = false;
    }

    // Waits until the deadline, or for ever with none; true when released.
    bool wait(const std::chrono::steady_clock::time_point* deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (manual_reset) {
            const uint64_t sets_before = sets;
            const auto released = [&] { return signalled || sets != sets_before; };
            if (deadline)
                return changed.wait_until(lock, *deadline, released);
            changed.wait(lock, released);
            return true;
        }
        if (signalled) {
            signalled = false;
            return true;
        }
        ++waiters;
        const auto released = [this] { return releases > 0 || signalled; };
        const bool ok = deadline ? changed.wait_until(lock, *deadline, released)
                                 : (changed.wait(lock, released), true);
        --waiters;
        if (!ok)
            return false;
        if (releases > 0)
            --releases;
        else
            signalled = false;
        return true;
    }
};

} // namespace posix

namespace {

using posix::EventState;

// What an EventHandle points at: one handle, closed on its own.
struct EventHandleObject {
    std::shared_ptr<EventState> state;
};

std::shared_ptr<EventState> state_of(EventHandle event) {
    if (!event) {
        posix::set_last_error(kErrorInvalidHandle);
        return nullptr;
    }
    return static_cast<EventHandleObject*>(event)->state;
}

bool wait_on(EventHandle event, const std::chrono::steady_clock::time_point* deadline) {
    // Our own reference: the handle may be closed while we wait.
    std::shared_ptr<EventState> state = state_of(event);
    return state && state->wait(deadline);
}

} // namespace

EventHandle event_create(bool manual_reset, bool initially_set) {
    auto* handle = new (std::nothrow) EventHandleObject;
    if (!handle) {
        posix::set_last_error(ENOMEM);
        return nullptr;
    }
    try {
        handle->state = std::make_shared<EventState>(manual_reset, initially_set);
    } catch (const std::bad_alloc&) {
        delete handle;
        posix::set_last_error(ENOMEM);
        return nullptr;
    }
    return handle;
}

bool event_set(EventHandle event) {
    std::shared_ptr<EventState> state = state_of(event);
    if (!state)
        return false;
    state->set();
    return true;
}

bool event_reset(EventHandle event) {
    std::shared_ptr<EventState> state = state_of(event);
    if (!state)
        return false;
    state->reset();
    return true;
}

bool event_wait(EventHandle event) { return wait_on(event, nullptr); }

bool event_wait_for(EventHandle event, uint32_t timeout_ms) {
    if (timeout_ms == kWaitForever)
        return wait_on(event, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (wait_on(event, &deadline))
        return true;
    if (event)
        posix::set_last_error(kErrorSemTimeout);
    return false;
}

EventHandle event_duplicate(EventHandle event) {
    std::shared_ptr<EventState> state = state_of(event);
    if (!state)
        return nullptr;
    auto* handle = new (std::nothrow) EventHandleObject{std::move(state)};
    if (!handle)
        posix::set_last_error(ENOMEM);
    return handle;
}

void event_close(EventHandle event) {
    if (!event) {
        posix::set_last_error(kErrorInvalidHandle);
        return;
    }
    delete static_cast<EventHandleObject*>(event);
}

void sleep_ms(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace posix {

EventPoll::EventPoll(EventHandle event) : state_(state_of(event)) {
    if (state_)
        fd_ = state_->start_polling();
}

EventPoll::~EventPoll() {
    if (fd_ >= 0)
        state_->stop_polling();
}

bool EventPoll::take() { return state_ && state_->take_signal(); }

void EventPoll::clear() { state_->clear_polling(); }

} // namespace posix

EventWatchHandle event_watch_open(EventHandle event) {
    auto* poll = new (std::nothrow) posix::EventPoll(event);
    if (!poll) {
        posix::set_last_error(ENOMEM);
        return nullptr;
    }
    if (!poll->valid()) {
        delete poll;
        return nullptr;
    }
    return poll;
}

int event_watch_fd(EventWatchHandle watch) {
    return watch ? static_cast<posix::EventPoll*>(watch)->fd() : -1;
}

void event_watch_clear(EventWatchHandle watch) {
    if (watch)
        static_cast<posix::EventPoll*>(watch)->clear();
}

void event_watch_close(EventWatchHandle watch) { delete static_cast<posix::EventPoll*>(watch); }

} // namespace simwire::platform
