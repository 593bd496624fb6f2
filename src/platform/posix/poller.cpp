#include "platform/posix/poller.h"

#include <memory>

namespace simwire::platform::posix {

int Poller::add(IoObject& object) {
    if (const int error = set_.add(object.fd, object.id))
        return error;
    object.registered = true;
    return 0;
}

int Poller::arm(IoObject& object) {
    Interest interest;
    interest.read = object.read.active && object.reading_here == 0;
    interest.write = object.write.active;
    if (!object.registered || (!interest.any() && !object.armed))
        return 0;
    // With nothing to wait for, an earlier arming is taken back: a thread
    // reading here now would otherwise share each readiness with the pool.
    if (const int error = set_.watch(object.fd, object.id, interest))
        return error;
    object.armed = interest.any();
    return 0;
}

void Poller::remove(IoObject& object) {
    if (object.registered)
        set_.remove(object.fd, object.id);
    object.registered = false;
}

int Poller::service(IoObject& object, const Readiness& readiness,
                    Completion out[kMostCompletions]) {
    int count = 0;
    std::lock_guard<std::mutex> guard(object.mutex);
    if (object.closed)
        return 0;
    object.armed = false; // one-shot: this readiness disarmed it
    if (object.read.active && (readiness.readable || readiness.broken) &&
        try_read(object, &out[count]))
        ++count;
    if (object.write.active && (readiness.writable || readiness.broken) &&
        try_write(object, &out[count]))
        ++count;
    // Not armed again, nothing would ever finish what is left.
    if (const int error = arm(object))
        count += take_failed(object, error, out + count);
    return count;
}

int Poller::wait(Completion out[kMostCompletions]) {
    Readiness readiness;
    if (!set_.wait(&readiness))
        return 0;
    // A handle closed since its readiness was found is gone from the table,
    // or found closed under its lock.
    if (std::shared_ptr<IoObject> object = table_.find(readiness.id))
        return service(*object, readiness, out);
    return 0;
}

} // namespace simwire::platform::posix
