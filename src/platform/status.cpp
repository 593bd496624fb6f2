// The completion status that a system error stands for. Shared by both
// backends: I/O that fails at once reports a system error, and the client
// records it as the status its completion would have carried.
#include "platform/platform.h"
#include "status/status_codes.h"

namespace simwire::platform {

uint32_t status_for_error(uint32_t error) {
    if ((error & 0xC0000000u) != 0) // already a status (warning or error)
        return error;
    switch (error) {
    case 0:
        return kStatusSuccess;
    case 109: // broken pipe
    case 232: // no data: the pipe is being closed
    case 233: // no process on the other end of the pipe
        return kStatusPipeBroken;
    case 64:    // the network name is no longer available
    case 10054: // connection reset by the peer
        return kStatusConnectionReset;
    case 995: // operation aborted
        return kStatusCancelled;
    case 234: // more data
        return kStatusBufferOverflow;
    case 1236:  // connection aborted
    case 10053: // connection aborted by the software
        return kStatusConnectionAborted;
    case 1226: // graceful disconnect
        return kStatusRemoteDisconnect;
    default:
        // Any other error, wrapped in the failure range as the system wraps
        // its error codes in a status (facility 7).
        return kStatusWrappedErrorBase | (error & 0xFFFFu);
    }
}

} // namespace simwire::platform
