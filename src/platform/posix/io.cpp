// The platform's overlapped I/O on POSIX: binding a handle to its routine,
// starting reads and writes, closing and cancelling, over the completion
// engine (io_engine.h).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/event_poll.h"
#include "platform/posix/io_engine.h"
#include "platform/posix/io_object.h"
#include "platform/posix/last_error.h"
#include "platform/posix/socket_setup.h"

namespace simwire::platform {

namespace posix {

IoHandle make_io_handle(int fd, IoKind kind) { return IoEngine::get().table().add(fd, kind); }

bool with_io_fd(IoHandle handle, const std::function<void(int fd)>& use) {
    std::shared_ptr<IoObject> object = IoEngine::get().table().find(handle);
    if (!object) {
        set_last_error(kErrorInvalidHandle);
        return false;
    }
    std::lock_guard<std::mutex> guard(object->mutex);
    if (object->closed) {
        set_last_error(kErrorInvalidHandle);
        return false;
    }
    use(object->fd);
    return true;
}

} // namespace posix

namespace {

using posix::Completion;

// The completions kept by the scopes of this thread (CompletionsOnThisThread).
// The outermost scope runs them one after the other, also those that its
// routines keep in scopes of their own: a chain of writes then runs in a loop,
// never deeper on the stack. Past the few kept, they go to the pool.
struct KeptCompletions {
    static constexpr int kMost = 4;
    Completion items[kMost];
    int count = 0;
    int scopes = 0;
    bool running = false;
};

thread_local KeptCompletions t_kept;

bool keep_on_this_thread(const Completion& completion) {
    if (t_kept.scopes == 0 || t_kept.count == KeptCompletions::kMost)
        return false;
    t_kept.items[t_kept.count++] = completion;
    return true;
}

using posix::fail;
using posix::IoEngine;
using posix::IoObject;
using posix::PendingIo;

uint32_t start_io(IoHandle handle, bool is_write, char* data, uint32_t length,
                  Overlapped* overlapped) {
    if (!overlapped)
        return fail(posix::kErrorInvalidParameter);
    IoEngine& engine = IoEngine::get();
    std::shared_ptr<IoObject> object = engine.table().find(handle);
    if (!object)
        return fail(kErrorInvalidHandle);
    Completion at_once;
    {
        std::lock_guard<std::mutex> guard(object->mutex);
        if (object->closed || !object->routine)
            return fail(kErrorInvalidHandle);
        PendingIo& op = is_write ? object->write : object->read;
        if (op.active)
            return fail(posix::kErrorBusy);
        EventHandle event = nullptr;
        if (overlapped->event) {
            // As the system does: the event is reset when the operation starts.
            event_reset(overlapped->event);
            event = event_duplicate(overlapped->event);
        }
        op = PendingIo{true, data, length, 0, overlapped, event};
        if (length == 0) {
            // Nothing to move; it still completes on the pool.
            at_once = posix::finish(*object, op, posix::kStatusSuccess, 0, 0);
        } else if (is_write ? posix::try_write(*object, &at_once)
                            : posix::try_read(*object, &at_once)) {
            // The socket took the whole block, or had bytes waiting (or
            // failed), at once, which spares a round through the poller; the
            // completion still runs on the pool.
        } else if (const int error = engine.poller().arm(*object)) {
            op = PendingIo{};
            if (event)
                event_close(event);
            return fail(static_cast<uint32_t>(error));
        }
    }
    if (at_once.routine && !keep_on_this_thread(at_once))
        engine.pool().post(at_once);
    return 0;
}

void close_io(IoHandle handle) {
    IoEngine& engine = IoEngine::get();
    std::shared_ptr<IoObject> object = engine.table().remove(handle);
    if (!object) {
        posix::set_last_error(kErrorInvalidHandle);
        return;
    }
    Completion cancelled[2];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(object->mutex);
        object->closed = true;
        engine.poller().remove(*object);
        ::close(object->fd);
        object->fd = -1;
        count = posix::take_cancelled(*object, cancelled);
    }
    engine.pool().post_all(cancelled, count);
}

} // namespace

CompletionsOnThisThread::CompletionsOnThisThread() { ++t_kept.scopes; }

CompletionsOnThisThread::~CompletionsOnThisThread() {
    if (--t_kept.scopes > 0 || t_kept.running)
        return;
    t_kept.running = true;
    const uint32_t caller_error = posix::t_last_error;
    while (t_kept.count > 0) {
        const Completion completion = t_kept.items[0];
        --t_kept.count;
        for (int i = 0; i < t_kept.count; ++i)
            t_kept.items[i] = t_kept.items[i + 1];
        posix::deliver(completion);
    }
    posix::set_last_error(caller_error);
    t_kept.running = false;
}

bool bind_io_completion(IoHandle handle, CompletionRoutine routine) {
    if (!routine) {
        fail(posix::kErrorInvalidParameter);
        return false;
    }
    IoEngine& engine = IoEngine::get();
    if (const uint32_t error = engine.poller().start_error()) {
        fail(error);
        return false;
    }
    // The first bound handle starts the threads that wait for readiness.
    if (const uint32_t error = engine.pool().start()) {
        fail(error);
        return false;
    }
    std::shared_ptr<IoObject> object = engine.table().find(handle);
    if (!object) {
        fail(kErrorInvalidHandle);
        return false;
    }
    std::lock_guard<std::mutex> guard(object->mutex);
    if (object->closed) {
        fail(kErrorInvalidHandle);
        return false;
    }
    if (object->routine) {
        fail(posix::kErrorInvalidParameter); // bound once only
        return false;
    }
    if (const int error = posix::prepare_for_io(object->fd)) {
        fail(static_cast<uint32_t>(error));
        return false;
    }
    if (const int error = engine.poller().add(*object)) {
        fail(static_cast<uint32_t>(error));
        return false;
    }
    object->routine = routine;
    return true;
}

uint32_t pipe_read(IoHandle handle, void* buffer, uint32_t length, Overlapped* overlapped) {
    return start_io(handle, false, static_cast<char*>(buffer), length, overlapped);
}

uint32_t pipe_write(IoHandle handle, const void* buffer, uint32_t length, Overlapped* overlapped) {
    // The engine only reads from a write's buffer.
    return start_io(handle, true, static_cast<char*>(const_cast<void*>(buffer)), length,
                    overlapped);
}

uint32_t socket_recv(IoHandle handle, IoBuffer* buffer, uint32_t* /*bytes_received*/,
                     uint32_t* /*flags*/, Overlapped* overlapped) {
    if (!buffer)
        return fail(posix::kErrorInvalidParameter);
    return start_io(handle, false, buffer->buf, buffer->len, overlapped);
}

uint32_t socket_send(IoHandle handle, IoBuffer* buffer, uint32_t* /*bytes_sent*/,
                     Overlapped* overlapped) {
    if (!buffer)
        return fail(posix::kErrorInvalidParameter);
    return start_io(handle, true, buffer->buf, buffer->len, overlapped);
}

void close_pipe(IoHandle handle) { close_io(handle); }
void close_socket(IoHandle handle) { close_io(handle); }

void shutdown_socket(IoHandle handle) {
    posix::with_io_fd(handle, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

void cancel_io(IoHandle handle) {
    IoEngine& engine = IoEngine::get();
    std::shared_ptr<IoObject> object = engine.table().find(handle);
    if (!object) {
        posix::set_last_error(kErrorInvalidHandle);
        return;
    }
    Completion cancelled[2];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(object->mutex);
        // The descriptor may stay armed; an event for it then finds nothing
        // pending and leaves it disarmed.
        count = posix::take_cancelled(*object, cancelled);
    }
    engine.pool().post_all(cancelled, count);
}

namespace {

// Milliseconds left until `deadline` for poll: -1 for none, 0 once past.
int poll_time_left(bool forever, std::chrono::steady_clock::time_point deadline) {
    if (forever)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The read pending on `object`, finished here if its bytes are there (or its
// socket failed); the poller may have it armed for the write.
void read_here(IoEngine& engine, IoObject& object) {
    Completion done[1 + posix::Poller::kMostCompletions];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(object.mutex);
        if (object.closed || !object.read.active || !posix::try_read(object, &done[0]))
            return;
        count = 1;
        if (const int error = engine.poller().arm(object))
            count += posix::take_failed(object, error, done + count);
    }
    for (int i = 0; i < count; ++i)
        posix::deliver(done[i]);
}

// This thread starts or stops watching the read pending on `object` (under
// its lock), and the descriptor is armed for what the pool is to wait for
// now: not the read while a thread watches it. Should arming fail, what it
// left pending fails as the poller fails it; those go to `failed`.
int watch_read(IoEngine& engine, IoObject& object, bool watch, Completion failed[2]) {
    object.reading_here += watch ? 1 : -1;
    if (object.closed)
        return 0;
    if (const int error = engine.poller().arm(object))
        return posix::take_failed(object, error, failed);
    return 0;
}

} // namespace

bool wait_event_and_read(EventHandle event, IoHandle handle, uint32_t timeout_ms) {
    const bool forever = timeout_ms == kWaitForever;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    IoEngine& engine = IoEngine::get();
    std::shared_ptr<IoObject> object = engine.table().find(handle);
    posix::EventPoll signal(event);
    if (!object || !signal.valid())
        return event_wait_for(event, timeout_ms);
    // This thread watches the read only while one is pending: a read that
    // starts while nobody watches is armed for the pool, so that bytes never
    // wait for a thread that looks elsewhere.
    bool watching = false;
    bool signalled = false;
    for (;;) {
        if (signal.take()) {
            signalled = true;
            break;
        }
        int fd = -1;
        Completion failed[2];
        int failures = 0;
        {
            std::lock_guard<std::mutex> guard(object->mutex);
            if (object->closed)
                break;
            if (object->read.active != watching) {
                watching = !watching;
                failures = watch_read(engine, *object, watching, failed);
            }
            if (watching)
                fd = object->fd;
        }
        engine.pool().post_all(failed, failures);
        const int left = poll_time_left(forever, deadline);
        if (left == 0)
            break;
        pollfd watched[2] = {{signal.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = ::poll(watched, 2, left);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && watched[0].revents != 0)
            signal.clear();
        if (n > 0 && watched[1].revents != 0)
            read_here(engine, *object);
    }
    if (watching) {
        Completion failed[2];
        int failures = 0;
        {
            std::lock_guard<std::mutex> guard(object->mutex);
            failures = watch_read(engine, *object, false, failed); // the pool's again
        }
        engine.pool().post_all(failed, failures);
    }
    if (signalled)
        return true;
    // A closed handle, or a failed poll: the rest of the time on the event.
    const int left = poll_time_left(forever, deadline);
    if (left != 0)
        return event_wait_for(event, forever ? kWaitForever : static_cast<uint32_t>(left));
    if (signal.take())
        return true;
    posix::set_last_error(kErrorSemTimeout);
    return false;
}

uint32_t last_system_error() { return posix::t_last_error; }
uint32_t last_socket_error() { return posix::t_last_error; }

} // namespace simwire::platform
