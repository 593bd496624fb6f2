// A ClientObject connected to a TestPeer without the connectors, as the
// connectors would leave it: bound, attached, reset and reading.
#pragma once

#include <cstdint>
#include <vector>

#include "client/client.h"
#include "support/peer.h"

namespace simwire::test {

struct ConnectedClient {
    ClientObject* client = nullptr;
    TestPeer peer;
    platform::EventHandle event = nullptr; // auto-reset, the caller's event

    ConnectedClient() = default;
    ConnectedClient(ConnectedClient&& other) noexcept
        : client(other.client), peer(std::move(other.peer)), event(other.event) {
        other.client = nullptr;
        other.event = nullptr;
    }
    ConnectedClient& operator=(ConnectedClient&&) = delete;
    ~ConnectedClient(); // tears the client down when the test has not

    // Tears the client down now (as client_close's teardown does).
    void close();
    // Takes the next message: S_OK with its bytes, or the failure result.
    HRESULT take(std::vector<uint8_t>* message);
    // Waits for the caller's event; false on time-out.
    bool wait_event(uint32_t timeout_ms = 5000);
    // How many messages wait in the dispatch queue (read under its lock).
    uint32_t queued() const;
    // Waits until the client has recorded a failure.
    bool wait_failed(uint32_t timeout_ms = 5000);
};

// `start_reading` false leaves the first read unissued.
ConnectedClient connect_client_to_peer(Transport transport, uint32_t max_receive_size = 41088,
                                       bool start_reading = true, int send_buffer_bytes = 0);

} // namespace simwire::test
