// The completion status that a system error stands for. Shared by both
// backends: I/O that fails at once reports a system error, and the client
// records it as the status its completion would have carried.
#include "platform/platform.h"

namespace simwire::platform {

uint32_t status_for_error(uint32_t error) {
    if ((error & 0xC0000000u) != 0) // already a status (warning or error)
        return error;
    switch (error) {
    case 0:
        return 0;
    case 109: // broken pipe
    case 232: // no data: the pipe is being closed
    case 233: // no process on the other end of the pipe
        return 0xC000014Bu; // pipe broken
    case 64:    // the network name is no longer available
    case 10054: // connection reset by the peer
        return 0xC000020Du; // connection reset
    case 995: // operation aborted
        return 0xC0000120u; // cancelled
    case 234: // more data
        return 0x80000005u; // buffer overflow
    case 1236:  // connection aborted
    case 10053: // connection aborted by the software
        return 0xC0000241u;
    case 1226: // graceful disconnect
        return 0xC000013Cu; // remote disconnect
    default:
        // Any other error, wrapped in the failure range as the system wraps
        // its error codes in a status (facility 7).
        return 0xC0070000u | (error & 0xFFFFu);
    }
}

} // namespace simwire::platform
