/*
 * Both functions work on one string slot per thread.
 */
#include "platform/failure_reason.h"

#include <utility>

namespace simwire::platform {

namespace {
thread_local std::string latest_reason;
} // namespace

void note_failure_reason(std::string reason) { latest_reason = std::move(reason); }

std::string take_failure_reason() {
    std::string reason;
    // Swapping with the empty local empties the slot without copying the text.
    reason.swap(latest_reason);
    return reason;
}

} // namespace simwire::platform
