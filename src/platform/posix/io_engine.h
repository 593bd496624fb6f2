// The completion engine: overlapped reads and writes on stream sockets, with
// their completions run on threads of our own. It joins the handle table, the
// poller (the set of descriptors that wait for readiness) and the pool whose
// threads wait on it, move the bytes and run the routines.
//
// Every system call on an object's descriptor happens under the object's lock
// after a look at its closed flag, so a close on another thread can neither
// free the object under the poller nor let it touch a descriptor number that
// has since been reused.
#pragma once

#include "platform/posix/completion_pool.h"
#include "platform/posix/io_table.h"
#include "platform/posix/poller.h"

namespace simwire::platform::posix {

class IoEngine {
public:
    // Made on first use and never destroyed: its threads outlive every static.
    static IoEngine& get();

    IoTable& table() { return table_; }
    CompletionPool& pool() { return pool_; }
    Poller& poller() { return poller_; }

private:
    IoEngine() : poller_(table_), pool_(poller_) {}

    IoTable table_;
    Poller poller_;
    CompletionPool pool_;
};

} // namespace simwire::platform::posix
