// Reads and writes on a non-blocking stream socket, carried on and ended.
#include "platform/posix/io_operations.h"

#include <errno.h>
#include <sys/socket.h>

#include "platform/posix/last_error.h"
#include "platform/posix/socket_setup.h"

namespace simwire::platform::posix {

// A reset gives the same status for both kinds, while EPIPE depends on the kind. Another errno is
// or-ed into the base: on Linux ETIMEDOUT, 110, becomes 0xE000006E.
uint32_t status_for_errno(int error, IoKind kind) {
    if (error == ECONNRESET)
        return kStatusConnectionReset;
    if (error == EPIPE)
        return kind == IoKind::kPipe ? kStatusPipeBroken : kStatusConnectionReset;
    return kStatusErrnoBase | static_cast<uint32_t>(error);
}

Completion finish(IoObject& object, PendingIo& op, uint32_t status, uint32_t bytes,
                  uint32_t error) {
    Completion completion{object.routine, status, bytes, op.overlapped, op.event, error};
    // The slot is cleared only after the copy, since the completion takes over the event
    // reference; with active false, start_io accepts the next operation.
    op = PendingIo{};
    return completion;
}

bool try_read(IoObject& object, Completion* out) {
    PendingIo& op = object.read;
    ssize_t n;
    do {
        // start_io completes zero-length reads itself, so a 0 from recv means that the peer
        // closed.
        n = recv(object.fd, op.data, op.length, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *out = finish(object, op, kStatusSuccess, static_cast<uint32_t>(n), 0);
    } else if (n == 0) {
        // The peer's orderly close: a socket says so with 0 bytes, a pipe
        // breaks.
        *out = object.kind == IoKind::kPipe ? finish(object, op, kStatusPipeBroken, 0, EPIPE)
                                            : finish(object, op, kStatusSuccess, 0, 0);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return false;
    } else {
        const int error = errno;
        *out = finish(object, op, status_for_errno(error, object.kind), 0,
                      static_cast<uint32_t>(error));
    }
    return true;
}

bool try_write(IoObject& object, Completion* out) {
    PendingIo& op = object.write;
    while (op.done < op.length) {
        // The offset survives between calls: if 4000 of 10000 bytes go out before EAGAIN, the next
        // call resumes at 4000 with 6000 left.
        const ssize_t n = send_without_signal(object.fd, op.data + op.done, op.length - op.done);
        if (n > 0) {
            op.done += static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else {
            // A send that returns 0 sets no errno, so it is reported as EPIPE.
            const int error = n < 0 ? errno : EPIPE;
            *out = finish(object, op, status_for_errno(error, object.kind), op.done,
                          static_cast<uint32_t>(error));
            return true;
        }
    }
    *out = finish(object, op, kStatusSuccess, op.length, 0);
    return true;
}

int take_cancelled(IoObject& object, Completion out[2]) {
    int count = 0;
    for (PendingIo* op : {&object.read, &object.write}) {
        // A slot already finished is inactive and skipped, so its operation does not complete
        // twice. A cancelled write reports the bytes sent so far, a read 0.
        if (op->active)
            out[count++] = finish(object, *op, kStatusCancelled, op->done, ECANCELED);
    }
    return count;
}

// read_here runs these completions only after it releases the object's lock, because a routine
// that starts another read locks the same mutex.
int take_failed(IoObject& object, int error, Completion out[2]) {
    int count = 0;
    for (PendingIo* op : {&object.read, &object.write}) {
        if (op->active)
            out[count++] = finish(object, *op, status_for_errno(error, object.kind), op->done,
                                  static_cast<uint32_t>(error));
    }
    return count;
}

} // namespace simwire::platform::posix
