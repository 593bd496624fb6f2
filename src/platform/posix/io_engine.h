// The completion engine: overlapped reads and writes on stream sockets, with
// their completions run on threads of our own. It joins the handle table, the
// poller that moves the bytes and the pool that runs the routines, so that a
// routine that blocks never stalls the I/O of other handles.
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
    IoEngine() : pool_([this] { poller_.wake(); }), poller_(table_, pool_) {}

    IoTable table_;
    CompletionPool pool_;
    Poller poller_;
};

} // namespace simwire::platform::posix
