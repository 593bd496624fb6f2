// The poller: one thread that waits in epoll for every bound descriptor and
// moves the bytes, handing finished operations to the completion pool. Each
// descriptor is armed one-shot, and only for the directions that have an
// operation pending: an idle or half-dead socket can never make it spin.
#pragma once

#include <cstdint>

#include "platform/posix/completion_pool.h"
#include "platform/posix/io_operations.h"
#include "platform/posix/io_table.h"

namespace simwire::platform::posix {

class Poller {
public:
    // Starts the thread; start_error() says whether it runs.
    Poller(IoTable& table, CompletionPool& pool);

    // 0 when the poller runs, else the errno that stopped it.
    uint32_t start_error() const { return start_error_; }

    // The object joins the set, disarmed: its first operation arms it. Under
    // the object's lock. 0 or the errno.
    int add(IoObject& object);
    // Arms the descriptor for the directions that have an operation pending;
    // with none it stays disarmed. Under the object's lock. 0 or the errno.
    int arm(IoObject& object);
    // The object leaves the set. Under the object's lock, before its
    // descriptor is closed.
    void remove(IoObject& object);

    // Gets the thread out of its wait, to look at the pool's stall watch.
    void wake();

private:
    void run();
    // Carries on what the readiness `events` allow and ends what finished.
    void service(IoObject& object, uint32_t events);

    IoTable& table_;
    CompletionPool& pool_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    uint32_t start_error_ = 0;
};

} // namespace simwire::platform::posix
