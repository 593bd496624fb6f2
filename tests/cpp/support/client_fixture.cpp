/*
 * Joins a real client object to a test peer and gives tests a few ways to take messages and wait.
 * The handle is bound to its completion callback and attached to the client before the first read
 * is issued, since a completion may arrive at once.
 */
#include "support/client_fixture.h"

#include <chrono>
#include <thread>

#include "client/client_api.h"

namespace simwire::test {

ConnectedClient connect_client_to_peer(Transport transport, uint32_t max_receive_size,
                                       bool start_reading, int send_buffer_bytes) {
    ConnectedClient c;
    ConnectedPair pair = make_connected_pair(transport, send_buffer_bytes);
    // On failure the returned object has a null client, which tests check before using it.
    if (pair.handle == platform::kInvalidIoHandle)
        return c;
    c.peer = std::move(pair.peer);
    const bool pipe = transport == Transport::kPipe;
    platform::bind_io_completion(pair.handle, on_io_completed);
    c.client = new ClientObject(pipe ? TransportKind::kPipe : TransportKind::kSocket);
    c.client->attach_handle(pair.handle, pipe ? 0 : platform::kFamilyInet, max_receive_size, false);
    c.client->reset_connection();
    c.event = platform::event_create(false, false);
    set_notification_target(c.client, nullptr, 0, c.event);
    if (start_reading)
        issue_read(c.client);
    return c;
}

void ConnectedClient::close() {
    if (client) {
        client_close(client);
        client = nullptr;
    }
}

ConnectedClient::~ConnectedClient() {
    // The client goes first because the event is its notification target and must stay open until
    // teardown is done.
    close();
    if (event)
        platform::event_close(event);
}

HRESULT ConnectedClient::take(std::vector<uint8_t>* message) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    HRESULT hr = client_get_next_dispatch(client, &data, &size);
    if (message)
        message->assign(data, data + size);
    return hr;
}

uint32_t ConnectedClient::queued() const {
    platform::LockGuard guard(*client->dispatch_queue.lock);
    return client->dispatch_queue.count;
}

bool ConnectedClient::wait_event(uint32_t timeout_ms) {
    return platform::event_wait_for(event, timeout_ms);
}

// A failure need not signal the event to be seen here: the client's state is polled every 2 ms
// until the deadline.
bool ConnectedClient::wait_failed(uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!is_failed(client)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace simwire::test
