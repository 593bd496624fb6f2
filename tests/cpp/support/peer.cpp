// The parts of the test peer that are the same on every platform, built on
// the platform's own send, receive_some and pipe pairs.
#include "support/peer.h"

#include "support/peer_socket.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace simwire::test {

namespace {

using Clock = std::chrono::steady_clock;
using peer_socket::remaining_ms;

} // namespace

const char* transport_name(Transport transport) {
    switch (transport) {
    case Transport::kPipe:
        return "Pipe";
    case Transport::kTcp4:
        return "Tcp4";
    case Transport::kTcp6:
        return "Tcp6";
    }
    // Reached only by a value outside the enumeration, since each named transport returns inside
    // the switch.
    return "Unknown";
}

bool TestPeer::send_in_pieces(const void* data, size_t size, size_t piece, uint32_t pause_ms) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A piece of 0 would never advance the offset and the loop would not end, so it counts as 1.
    if (piece == 0)
        piece = 1;
    for (size_t offset = 0; offset < size; offset += piece) {
        // The last piece is cut to what is left: 10 bytes in pieces of 4 go out as 4, 4 and 2.
        if (!send(bytes + offset, std::min(piece, size - offset)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

std::vector<uint8_t> TestPeer::receive(size_t size, uint32_t timeout_ms) {
    // With the chunk equal to the whole size and no pause, each step asks for everything still
    // missing.
    return receive_slowly(size, size, 0, timeout_ms);
}

std::vector<uint8_t> TestPeer::receive_slowly(size_t size, size_t chunk, uint32_t pause_ms,
                                              uint32_t timeout_ms) {
    std::vector<uint8_t> received;
    // One deadline covers all the reads and pauses together, so a slow client cannot stretch the
    // call by a full time-out per read.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (chunk == 0)
        chunk = 1;
    while (received.size() < size) {
        const size_t want = std::min(chunk, size - received.size());
        const size_t old_size = received.size();
        received.resize(old_size + want);
        size_t got = 0;
        const Received what =
            receive_some(received.data() + old_size, want, remaining_ms(deadline), &got);
        // Cuts the buffer back to what really came. A wake-up without data gives kBytes with got
        // at 0, so the size returns to the old one and the loop tries again.
        received.resize(old_size + got);
        if (what != Received::kBytes)
            break; // the time ran out, or the client closed or reset its end
        if (pause_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return received;
}

bool TestPeer::wait_for_close(uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char sink[4096];
    for (;;) {
        size_t got = 0;
        switch (receive_some(sink, sizeof sink, remaining_ms(deadline), &got)) {
        case Received::kEnded:
            return true;
        case Received::kTimedOut:
            return false;
        // This break leaves only the switch; the loop goes on and overwrites the dropped bytes.
        case Received::kBytes:
            break;
        }
    }
}

ConnectedPair make_connected_pair(Transport transport, int send_buffer_bytes) {
    if (transport == Transport::kPipe)
        return make_connected_pipe_pair(send_buffer_bytes);
    ConnectedPair pair;
    const bool ipv6 = transport == Transport::kTcp6;
    TestPeer listener;
    // The system completes the client's connect from the listen queue, before accept is called, so
    // one thread can make both ends.
    if (!listener.listen_tcp(ipv6, 1))
        return pair;
    peer_socket::Socket client =
        peer_socket::connect_loopback(ipv6, listener.port(), send_buffer_bytes);
    if (client == peer_socket::kNoSocket)
        return pair;
    if (!listener.accept(5000)) {
        peer_socket::close(client);
        return pair;
    }
    // The accepted connection moves along with the listening socket, which is then closed because
    // the pair needs no further clients.
    pair.peer = std::move(listener);
    pair.peer.stop_listening();
    pair.handle = adopt_client_socket(client);
    return pair;
}

} // namespace simwire::test
