// The client object's life: construction into the open-client list, a fresh
// connection state, disconnecting, notifying the caller, reference counting
// and the final release; the process-wide counts of clients and serials.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/client.h"

namespace simwire {

namespace {

std::atomic<int32_t> g_live_clients{0};
std::atomic<int32_t> g_live_connections{0};
std::atomic<uint32_t> g_serial_counter{0};
std::atomic<uint64_t> g_clients_created{0};

// Told when the last live connection goes, for a teardown that waits for it.
// Never destroyed: a late completion may end a connection during exit.
std::mutex& drain_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
std::condition_variable& drained() {
    static std::condition_variable* signal = new std::condition_variable;
    return *signal;
}

} // namespace

// ---------------------------------------------------------------------------
// Process-wide counts

int32_t live_client_count() { return g_live_clients.load(); }
int32_t live_connection_count() { return g_live_connections.load(); }
uint64_t clients_created() { return g_clients_created.load(); }

bool wait_for_no_live_connections(uint32_t limit_ms) {
    std::unique_lock<std::mutex> lock(drain_mutex());
    return drained().wait_for(lock, std::chrono::milliseconds(limit_ms),
                              [] { return g_live_connections.load() == 0; });
}

uint32_t next_connection_serial() {
    uint32_t current = g_serial_counter.load();
    uint32_t next;
    do {
        next = current + 1;
        if (next == 0)
            next = 1;
    } while (!g_serial_counter.compare_exchange_weak(current, next));
    return next;
}

void set_connection_serial_counter(uint32_t value) { g_serial_counter.store(value); }

// ---------------------------------------------------------------------------
// ClientObject

ClientObject::ClientObject(TransportKind kind) : transport_kind(kind) {
    send_queue.lock = new platform::Lock;
    ++g_live_connections;
    dispatch_queue.lock = new platform::Lock;
    ++g_live_clients;
    ++g_clients_created;
    link_open_client(this);
}

ClientObject::~ClientObject() {
    unlink_open_client(this); // normally done by teardown already
    drop_dispatch_queue();
    // The block read into last, unless the queue still had it; no read is in
    // flight any more: each holds a reference.
    if (reader.block && (!reader.block->queued || reader.block->abandoned))
        release_block(this, reader.block);
    reader = BlockCursor{};
    if (platform::EventHandle event = notify_event.exchange(nullptr))
        platform::event_close(event);
    --g_live_clients;
    delete dispatch_queue.lock;

    free_node_list(send_queue.take_all());
    std::free(current_send_block);
    if (message_record) {
        message_record_clear(*message_record);
        delete message_record;
    }
    // Events that a teardown's reset made and no late completion closed.
    for (IoContext* block : {&read_block, &write_block}) {
        if (block->overlapped.event)
            platform::event_close(block->overlapped.event);
    }
    delete send_queue.lock;
    if (--g_live_connections == 0) {
        // Notified under the lock, so a waiter between its check and its
        // wait cannot miss it.
        std::lock_guard<std::mutex> guard(drain_mutex());
        drained().notify_all();
    }
}

void ClientObject::attach_handle(platform::IoHandle io_handle, uint32_t family,
                                 uint32_t max_receive, bool nagle_off) {
    handle = io_handle;
    max_receive_size = max_receive;
    disable_nagle = nagle_off;
    address_family = family;
    failure_reason = FailureReason::kNone;
    read_block = IoContext{};
    read_block.owner = this;
    read_block.direction = IoDirection::kRead;
    write_block = IoContext{};
    write_block.owner = this;
    write_block.direction = IoDirection::kWrite;
    current_send_block = nullptr;
    state = ConnectionState::kIdle;
    if (message_record) {
        message_record_clear(*message_record);
        delete message_record;
    }
    message_record = new MessageRecord;
    state_lock_ready = true;
}

void ClientObject::reset_connection() {
    free_node_list(send_queue.take_all());
    {
        if (state_lock_ready)
            state_lock.enter();
        std::free(current_send_block);
        current_send_block = nullptr;
        current_send_size = current_send_done = 0;
        write_in_progress = false;
        connection_serial = next_connection_serial();
        // Under the lock: a read that completes during a teardown touches the
        // same pointers.
        reader.write = reader.cut;
        if (state_lock_ready)
            state_lock.leave();
    }
    if (transport_kind == TransportKind::kPipe) {
        for (IoContext* block : {&write_block, &read_block}) {
            if (block->overlapped.event) // a reset without a disconnect between
                platform::event_close(block->overlapped.event);
            block->overlapped.event = platform::event_create(true, false);
            if (!block->overlapped.event)
                std::printf("CreateEvent failed with %d.\n",
                            static_cast<int>(platform::last_system_error()));
        }
    }
    if (transport_kind == TransportKind::kSocket && disable_nagle)
        platform::set_tcp_nodelay(handle);
    state = ConnectionState::kConnected;
}

void ClientObject::disconnect(FailureReason reason, int32_t code) {
    const bool failing = reason != FailureReason::kNone;
    if (state_lock_ready)
        state_lock.enter();
    const ConnectionState old_state = state.exchange(ConnectionState::kIdle);
    connection_serial = 0;
    if (old_state != ConnectionState::kIdle) {
        if (transport_kind == TransportKind::kPipe) {
            if (failing) {
                last_system_error = platform::last_system_error();
                failure_code = code;
            }
            if (handle != platform::kInvalidIoHandle) {
                platform::close_pipe(handle);
                handle = platform::kInvalidIoHandle;
            }
            for (IoContext* block : {&read_block, &write_block}) {
                if (block->overlapped.event) {
                    platform::event_close(block->overlapped.event);
                    block->overlapped.event = nullptr;
                }
            }
        } else {
            if (failing) {
                last_system_error = platform::last_socket_error();
                failure_code = code;
            }
            if (handle != platform::kInvalidIoHandle) {
                if (old_state == ConnectionState::kConnected) {
                    platform::shutdown_socket(handle);
                    platform::cancel_io(handle);
                }
                platform::close_socket(handle);
                handle = platform::kInvalidIoHandle;
            }
        }
    } else if (failing && failure_reason.load() == FailureReason::kNone) {
        // Already closed (a failed start, or the transport closed under us):
        // the code still has to reach callers.
        failure_code = code;
    }
    failure_reason = reason;
    if (state_lock_ready)
        state_lock.leave();
    if (failing)
        notify_caller();
}

void ClientObject::on_pending_receive() {
    if (platform::EventHandle event = notify_event.load())
        platform::event_set(event);
}

void ClientObject::notify_caller() {
    if (notify_window && notify_message)
        platform::post_message(notify_window, notify_message, 0, 0);
    if (platform::EventHandle event = notify_event.load())
        platform::event_set(event);
}

int set_notification_target(ClientObject* client, platform::WindowHandle window,
                            uint32_t message_id, platform::EventHandle event) {
    client->notify_window = window;
    client->notify_message = message_id;
    platform::EventHandle own = event ? platform::event_duplicate(event) : nullptr;
    if (platform::EventHandle old = client->notify_event.exchange(own))
        platform::event_close(old);
    return 0;
}

bool is_failed(const ClientObject* client) {
    return client->failure_reason.load() != FailureReason::kNone;
}

void add_reference(ClientObject* client) { client->reference_count.fetch_add(1); }

bool release_reference(ClientObject* client) {
    if (client->reference_count.fetch_sub(1) != 1)
        return false;
    delete client; // the destructors free everything the object owns
    return true;
}

} // namespace simwire
