// The parts of the test peer that are the same on every platform, built on
// the platform's own send and receive_slowly.
#include "support/peer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace simwire::test {

const char* transport_name(Transport transport) {
    switch (transport) {
    case Transport::kPipe: return "Pipe";
    case Transport::kTcp4: return "Tcp4";
    case Transport::kTcp6: return "Tcp6";
    }
    return "Unknown";
}

bool TestPeer::send_in_pieces(const void* data, size_t size, size_t piece, uint32_t pause_ms) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (piece == 0)
        piece = 1;
    for (size_t offset = 0; offset < size; offset += piece) {
        if (!send(bytes + offset, std::min(piece, size - offset)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

std::vector<uint8_t> TestPeer::receive(size_t size, uint32_t timeout_ms) {
    return receive_slowly(size, size, 0, timeout_ms);
}

} // namespace simwire::test
