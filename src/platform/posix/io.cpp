// The completion engine: overlapped reads and writes on stream sockets, with
// their completions run on threads of our own.
//
// One poller thread waits in epoll for every bound descriptor and moves the
// bytes; a small pool of completion threads runs the bound routines, so that a
// routine that blocks never stalls the I/O of other handles. Each descriptor
// is armed one-shot, and only for the directions that have an operation
// pending: an idle or half-dead socket can never make the poller spin.
//
// A handle is an id into a table of shared I/O objects; ids are never reused.
// Whoever looks a handle up holds the object alive, and every system call on
// its descriptor happens under the object's lock after a look at its closed
// flag, so a close on another thread can neither free the object under the
// poller nor let it touch a descriptor number that has since been reused.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/io_object.h"
#include "platform/posix/last_error.h"
#include "platform/posix/test_hooks.h"

namespace simwire::platform {

namespace {

using posix::fail;
using posix::IoKind;

// One read or one write in progress.
struct PendingIo {
    bool active = false;
    char* data = nullptr;
    uint32_t length = 0;
    uint32_t done = 0;
    Overlapped* overlapped = nullptr;
    // Our own reference on the operation's event, taken when it started: the
    // caller may close its handle on the event before the operation ends.
    EventHandle event = nullptr;
};

struct IoObject {
    IoObject(uint64_t object_id, int descriptor, IoKind io_kind)
        : id(object_id), fd(descriptor), kind(io_kind) {}

    const uint64_t id;
    std::mutex mutex; // guards everything below
    int fd;
    const IoKind kind;
    CompletionRoutine routine = nullptr;
    bool registered = false; // in the epoll set
    bool closed = false;
    PendingIo read;
    PendingIo write;
};

// A finished operation on its way to the routine.
struct Completion {
    CompletionRoutine routine = nullptr;
    uint32_t status = 0;
    uint32_t bytes = 0;
    Overlapped* overlapped = nullptr;
    EventHandle event = nullptr;
    uint32_t error = 0; // errno of a failure, kept as the thread's last error
};

// Ends `op` with the given result; the routine runs later, on the pool.
Completion finish(IoObject& object, PendingIo& op, uint32_t status, uint32_t bytes,
                  uint32_t error) {
    Completion completion{object.routine, status, bytes, op.overlapped, op.event, error};
    op = PendingIo{};
    return completion;
}

uint32_t status_for_errno(int error, IoKind kind) {
    if (error == ECONNRESET)
        return posix::kStatusConnectionReset;
    if (error == EPIPE)
        return kind == IoKind::kPipe ? posix::kStatusPipeBroken : posix::kStatusConnectionReset;
    return posix::kStatusErrnoBase | static_cast<uint32_t>(error);
}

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
    explicit CompletionPool(std::function<void()> wake_watcher) : wake_watcher_(std::move(wake_watcher)) {}

    void post(const Completion& completion) {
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

    // Milliseconds until the next stall check is due; -1 with nothing to watch.
    int stall_check_due_ms() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!watching_)
            return -1;
        const auto left = watch_mark_ + kStallTime - Clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        return ms > 0 ? static_cast<int>(ms) + 1 : 0;
    }

    // On the poller: one more thread when the queue has not moved for the
    // stall time.
    void check_stall() {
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

private:
    using Clock = std::chrono::steady_clock;

    void start_thread() {
        try {
            std::thread(&CompletionPool::run, this).detach();
        } catch (...) {
            // The threads already running take the work; the next stall
            // check tries again.
            std::lock_guard<std::mutex> guard(mutex_);
            --threads_;
        }
    }

    void run() {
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

    static void deliver(const Completion& completion) {
        // The system sets the operation's event before it queues the
        // completion; our reference on it goes with it.
        if (completion.event) {
            event_set(completion.event);
            event_close(completion.event);
        }
        if (completion.status != posix::kStatusSuccess)
            posix::set_last_error(completion.error);
        completion.overlapped->internal = completion.status;
        completion.overlapped->internal_high = completion.bytes;
        completion.routine(completion.status, completion.bytes, completion.overlapped);
    }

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

class IoEngine {
public:
    // Made on first use and never destroyed: its threads outlive every static.
    static IoEngine& get() {
        static IoEngine* engine = new IoEngine;
        return *engine;
    }

    // 0 when the poller runs, else the errno that stopped it.
    uint32_t start_error() const { return start_error_; }
    int epoll_fd() const { return epoll_fd_; }
    CompletionPool& pool() { return pool_; }

    // Takes the descriptor; closes it when there is no memory for it.
    IoHandle add(int fd, IoKind kind) {
        const uint64_t id = next_id_.fetch_add(1);
        try {
            auto object = std::make_shared<IoObject>(id, fd, kind);
            std::lock_guard<std::mutex> guard(table_mutex_);
            table_.emplace(id, std::move(object));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            fail(ENOMEM);
            return kInvalidIoHandle;
        }
        return id;
    }

    std::shared_ptr<IoObject> find(IoHandle handle) {
        std::lock_guard<std::mutex> guard(table_mutex_);
        auto found = table_.find(handle);
        return found == table_.end() ? nullptr : found->second;
    }

    std::shared_ptr<IoObject> remove(IoHandle handle) {
        std::lock_guard<std::mutex> guard(table_mutex_);
        auto found = table_.find(handle);
        if (found == table_.end())
            return nullptr;
        std::shared_ptr<IoObject> object = std::move(found->second);
        table_.erase(found);
        return object;
    }

private:
    // Names the wake-up descriptor in the epoll set; handles start at 1.
    static constexpr uint64_t kWakeId = 0;

    IoEngine() : pool_([this] { wake(); }) {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeId;
        if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
            start_error_ = static_cast<uint32_t>(errno);
            return;
        }
        try {
            std::thread(&IoEngine::poll_loop, this).detach();
        } catch (...) {
            start_error_ = EAGAIN;
        }
    }

    void poll_loop();

    void wake() {
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) {
            // Already pending (the counter is full) is as good as woken.
        }
    }

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    uint32_t start_error_ = 0;
    std::atomic<uint64_t> next_id_{1};
    std::mutex table_mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<IoObject>> table_;
    CompletionPool pool_;
};

// Arms the descriptor for the directions that have an operation pending; with
// none it stays disarmed. Under the object's lock. 0 or the errno.
int arm(IoObject& object) {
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
    if (epoll_ctl(IoEngine::get().epoll_fd(), EPOLL_CTL_MOD, object.fd, &event) != 0)
        return errno;
    return 0;
}

// One stream read: whatever is there, up to the length. False while nothing is.
bool try_read(IoObject& object, Completion* out) {
    PendingIo& op = object.read;
    ssize_t n;
    do {
        n = recv(object.fd, op.data, op.length, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *out = finish(object, op, posix::kStatusSuccess, static_cast<uint32_t>(n), 0);
    } else if (n == 0) {
        // The peer's orderly close: a socket says so with 0 bytes, a pipe
        // breaks.
        *out = object.kind == IoKind::kPipe
                   ? finish(object, op, posix::kStatusPipeBroken, 0, EPIPE)
                   : finish(object, op, posix::kStatusSuccess, 0, 0);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return false;
    } else {
        const int error = errno;
        *out = finish(object, op, status_for_errno(error, object.kind), 0,
                      static_cast<uint32_t>(error));
    }
    return true;
}

// Carries the write on as far as the socket takes it; it completes only with
// its whole block. False while part of it is still to go.
bool try_write(IoObject& object, Completion* out) {
    PendingIo& op = object.write;
    while (op.done < op.length) {
        const ssize_t n = send(object.fd, op.data + op.done, op.length - op.done, MSG_NOSIGNAL);
        if (n > 0) {
            op.done += static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else {
            const int error = n < 0 ? errno : EPIPE;
            *out = finish(object, op, status_for_errno(error, object.kind), op.done,
                          static_cast<uint32_t>(error));
            return true;
        }
    }
    *out = finish(object, op, posix::kStatusSuccess, op.length, 0);
    return true;
}

// Takes every pending operation off the object, each ending as cancelled.
int take_cancelled(IoObject& object, Completion out[2]) {
    int count = 0;
    for (PendingIo* op : {&object.read, &object.write}) {
        if (op->active)
            out[count++] = finish(object, *op, posix::kStatusCancelled, op->done, ECANCELED);
    }
    return count;
}

// Hands finished operations to the completion pool, outside the object's lock.
void post_all(Completion* done, int count) {
    for (int i = 0; i < count; ++i)
        IoEngine::get().pool().post(done[i]);
}

void service(IoObject& object, uint32_t events) {
    Completion done[2];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(object.mutex);
        if (object.closed)
            return;
        const uint32_t broken = EPOLLERR | EPOLLHUP;
        if (object.read.active && (events & (EPOLLIN | broken)) && try_read(object, &done[count]))
            ++count;
        if (object.write.active && (events & (EPOLLOUT | broken)) && try_write(object, &done[count]))
            ++count;
        if (const int error = arm(object)) {
            // Not armed again, so nothing would ever finish what is left.
            for (PendingIo* op : {&object.read, &object.write}) {
                if (op->active)
                    done[count++] = finish(object, *op, status_for_errno(error, object.kind),
                                           op->done, static_cast<uint32_t>(error));
            }
        }
    }
    post_all(done, count);
}

// Waits without a time-out, except while completions wait for a thread.
void IoEngine::poll_loop() {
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
            if (std::shared_ptr<IoObject> object = find(events[i].data.u64))
                service(*object, events[i].events);
        }
        pool_.check_stall();
    }
}

uint32_t start_io(IoHandle handle, bool is_write, char* data, uint32_t length,
                  Overlapped* overlapped) {
    if (!overlapped)
        return fail(posix::kErrorInvalidParameter);
    std::shared_ptr<IoObject> object = IoEngine::get().find(handle);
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
            at_once = finish(*object, op, posix::kStatusSuccess, 0, 0);
        } else if (is_write && try_write(*object, &at_once)) {
            // The socket took the whole block (or failed) at once, which spares
            // a round through the poller; the completion still runs on the pool.
        } else if (const int error = arm(*object)) {
            op = PendingIo{};
            if (event)
                event_close(event);
            return fail(static_cast<uint32_t>(error));
        }
    }
    if (at_once.routine)
        IoEngine::get().pool().post(at_once);
    return 0;
}

void close_io(IoHandle handle) {
    std::shared_ptr<IoObject> object = IoEngine::get().remove(handle);
    if (!object) {
        posix::set_last_error(kErrorInvalidHandle);
        return;
    }
    Completion cancelled[2];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(object->mutex);
        object->closed = true;
        if (object->registered)
            epoll_ctl(IoEngine::get().epoll_fd(), EPOLL_CTL_DEL, object->fd, nullptr);
        ::close(object->fd);
        object->fd = -1;
        count = take_cancelled(*object, cancelled);
    }
    post_all(cancelled, count);
}

} // namespace

namespace posix {

IoHandle make_io_handle(int fd, IoKind kind) { return IoEngine::get().add(fd, kind); }

bool with_io_fd(IoHandle handle, const std::function<void(int fd)>& use) {
    std::shared_ptr<IoObject> object = IoEngine::get().find(handle);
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

namespace test_hooks {

IoHandle adopt_connected_fd(int fd, bool as_pipe) {
    return posix::make_io_handle(fd, as_pipe ? IoKind::kPipe : IoKind::kSocket);
}

int tcp_nodelay(IoHandle handle) {
    int value = -1;
    posix::with_io_fd(handle, [&value](int fd) {
        socklen_t length = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
            value = -1;
    });
    return value;
}

} // namespace test_hooks

bool bind_io_completion(IoHandle handle, CompletionRoutine routine) {
    if (!routine) {
        fail(posix::kErrorInvalidParameter);
        return false;
    }
    IoEngine& engine = IoEngine::get();
    if (engine.start_error()) {
        fail(engine.start_error());
        return false;
    }
    std::shared_ptr<IoObject> object = engine.find(handle);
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
    const int flags = fcntl(object->fd, F_GETFL);
    if (flags < 0 || fcntl(object->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail(static_cast<uint32_t>(errno));
        return false;
    }
    // Added disarmed: the first operation arms it.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = object->id;
    if (epoll_ctl(engine.epoll_fd(), EPOLL_CTL_ADD, object->fd, &event) != 0) {
        fail(static_cast<uint32_t>(errno));
        return false;
    }
    object->registered = true;
    object->routine = routine;
    return true;
}

uint32_t pipe_read(IoHandle handle, void* buffer, uint32_t length, Overlapped* overlapped) {
    return start_io(handle, false, static_cast<char*>(buffer), length, overlapped);
}

uint32_t pipe_write(IoHandle handle, const void* buffer, uint32_t length, Overlapped* overlapped) {
    // The engine only reads from a write's buffer.
    return start_io(handle, true, static_cast<char*>(const_cast<void*>(buffer)), length, overlapped);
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
    std::shared_ptr<IoObject> object = IoEngine::get().find(handle);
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
        count = take_cancelled(*object, cancelled);
    }
    post_all(cancelled, count);
}

uint32_t last_system_error() { return posix::t_last_error; }
uint32_t last_socket_error() { return posix::t_last_error; }

} // namespace simwire::platform
