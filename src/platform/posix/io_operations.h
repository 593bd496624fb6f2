// One I/O object (a connected stream socket behind a handle) and the reads
// and writes pending on it: carrying them on as far as the socket allows and
// ending them with a completion. Every function here runs under the object's
// lock and makes no system call but the read or write itself.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/completion.h"
#include "platform/posix/io_object.h"

namespace simwire::platform::posix {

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
    bool registered = false; // in the poller's set
    bool armed = false;      // may be armed in that set (one-shot: a readiness disarms it)
    int reading_here = 0;    // threads in wait_event_and_read: the poller leaves reads to them
    bool closed = false;
    PendingIo read;
    PendingIo write;
};

// The completion status of a failed read or write.
uint32_t status_for_errno(int error, IoKind kind);

// Ends `op` with the given result; the routine runs later, on the pool.
Completion finish(IoObject& object, PendingIo& op, uint32_t status, uint32_t bytes, uint32_t error);

// One stream read: whatever is there, up to the length. False while nothing is.
bool try_read(IoObject& object, Completion* out);

// Carries the write on as far as the socket takes it; it completes only with
// its whole block. False while part of it is still to go.
bool try_write(IoObject& object, Completion* out);

// Takes every pending operation off the object, each ending as cancelled.
int take_cancelled(IoObject& object, Completion out[2]);

// Ends every pending operation with the failure `error`.
int take_failed(IoObject& object, int error, Completion out[2]);

} // namespace simwire::platform::posix
