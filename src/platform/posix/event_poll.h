// An event watched by poll(2) beside other descriptors: what lets a thread
// wait for an event and for bytes on a socket at once (wait_event_and_read).
#pragma once

#include <memory>

#include "platform/platform.h"

namespace simwire::platform::posix {

struct EventState;

// While one lives, a set of the event makes fd() readable. take() consumes
// the event as a wait that it released would (an auto-reset event is reset).
class EventPoll {
public:
    explicit EventPoll(EventHandle event);
    ~EventPoll();
    EventPoll(const EventPoll&) = delete;
    EventPoll& operator=(const EventPoll&) = delete;

    // False for a bad handle or when no descriptor could be made; the event
    // is then to be waited on the plain way.
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // True when the event was signalled, which this call consumed.
    bool take();
    // Empties fd() once poll said it was readable.
    void clear();

private:
    std::shared_ptr<EventState> state_;
    int fd_ = -1;
};

} // namespace simwire::platform::posix
