// A finished operation on its way to its completion routine.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace simwire::platform::posix {

struct Completion {
    CompletionRoutine routine = nullptr;
    uint32_t status = 0;
    uint32_t bytes = 0;
    Overlapped* overlapped = nullptr;
    EventHandle event = nullptr;
    uint32_t error = 0; // errno of a failure, kept as the thread's last error
};

// Runs the completion's routine on this thread, as the system would on one of
// its pool's: the operation's event set first, then the routine.
void deliver(const Completion& completion);

} // namespace simwire::platform::posix
