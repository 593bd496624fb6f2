// The send path: packets are built in place in the inline send buffer, a
// commit copies them into one queued block, and one write at a time carries
// the queued blocks to the transport in commit order.
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/client.h"
#include "client/client_api.h"
#include "protocol/requests.h"
#include "protocol/wire.h"

namespace simwire {

// The next send id: never 0, after 0xFFFFFFFF comes 1.
static uint32_t take_send_id(ClientObject* client) {
    uint32_t id = client->last_send_id + 1;
    if (id == 0)
        id = 1;
    client->last_send_id = id;
    return id;
}

static bool host_table_installed(const ClientObject* client) {
    return client->host_table_received.load(std::memory_order_acquire);
}

ReserveResult reserve_packet(ClientObject* client, uint8_t** packet, uint32_t size) {
    *packet = nullptr;
    if (!client || !client->send_start)
        return ReserveResult::kNoRoom;
    if (is_failed(client))
        return ReserveResult::kFailed;
    if (host_table_installed(client)) {
        auto* block = static_cast<uint8_t*>(client->host_functions.host_allocate(
            client->host_id.load(), client->connection_serial.load(), size));
        if (block) {
            std::memset(block, 0, size);
            wire::put_u32(block + kHeaderSendIdOffset, take_send_id(client));
            client->host_send_blocks.push_back({block, size});
            *packet = block;
            return ReserveResult::kReserved;
        }
    }
    const uint32_t used = static_cast<uint32_t>(client->send_write - client->send_start);
    if (size > client->send_capacity - used)
        return ReserveResult::kNoRoom;
    // Zeroed here rather than kept zero: an idle connection then never
    // touches the pages of its send buffer beyond what it has sent.
    *packet = client->send_write;
    std::memset(*packet, 0, size);
    wire::put_u32(*packet + kHeaderSendIdOffset, take_send_id(client));
    client->send_write += size;
    return ReserveResult::kReserved;
}

HRESULT begin_request(ClientObject* client, uint32_t size, uint32_t packet_id, uint8_t** packet) {
    switch (reserve_packet(client, packet, size)) {
    case ReserveResult::kReserved:
        write_request_header(*packet, size, packet_id);
        return kOk;
    case ReserveResult::kFailed: {
        uint32_t system_error = 0, code = 0;
        last_client_error(client, &system_error, &code);
        // Never kOk without a packet, even for a failure recorded without a code.
        const auto recorded = static_cast<HRESULT>(code);
        return failed(recorded) ? recorded : kFail;
    }
    case ReserveResult::kNoRoom:
        break;
    }
    return kFail;
}

CommitResult commit_packet(ClientObject* client) {
    if (!client)
        return CommitResult::kNothing;
    if (host_table_installed(client)) {
        for (const HostSendBlock& b : client->host_send_blocks)
            client->host_functions.host_submit(client->host_id.load(),
                                               client->connection_serial.load(), b.length, b.block);
        client->host_send_blocks.clear();
    }
    const uint32_t n = static_cast<uint32_t>(client->send_write - client->send_start);
    if (n == 0)
        return CommitResult::kNothing;
    // Without memory the packets are dropped, not left in the send buffer: a
    // caller told of the failure may ask again, and they must not go out
    // later with the next commit as well.
    const auto drop = [&] {
        client->send_write = client->send_start;
        std::memset(client->send_start, 0, n);
        return CommitResult::kOutOfMemory;
    };
    auto* copy = static_cast<uint8_t*>(std::malloc(n));
    if (!copy)
        return drop();
    std::memcpy(copy, client->send_start, n);
    auto* node = new (std::nothrow) QueueNode;
    if (!node) {
        std::free(copy);
        return drop();
    }
    node->buffer = copy;
    node->size = n;
    node->connection_serial = client->connection_serial.load();
    const QueueResult queued = queue_for_send(client, node);
    client->send_write = client->send_start;
    return queued == QueueResult::kFull ? CommitResult::kQueueFull : CommitResult::kCommitted;
}

int discard_packet(ClientObject* client, uint8_t* packet, uint32_t size) {
    if (!client || !client->send_start || !packet)
        return 1;
    if (host_table_installed(client)) {
        auto& blocks = client->host_send_blocks;
        for (auto it = blocks.begin(); it != blocks.end(); ++it) {
            if (it->block == packet && it->length == size) {
                client->host_functions.host_discard(client->host_id.load(),
                                                    client->connection_serial.load(), packet);
                blocks.erase(it);
                return 0;
            }
        }
    }
    client->send_write = packet;
    std::memset(packet, 0, size);
    return 0;
}

int last_client_error(const ClientObject* client, uint32_t* system_error, uint32_t* code) {
    if (client) {
        *system_error = client->last_system_error;
        *code = static_cast<uint32_t>(client->failure_code);
    }
    return 1;
}

HRESULT client_get_last_sent_packet_id(ClientHandle client, uint32_t* send_id) {
    if (!send_id || !client)
        return kFail;
    *send_id = client->last_send_id;
    return kOk;
}

// Request bytes waiting: the queue and what is left of the block in flight.
// Under the state lock.
static uint64_t bytes_waiting(const ClientObject* client) {
    uint64_t waiting = 0;
    {
        platform::LockGuard guard(*client->send_queue.lock);
        waiting = client->send_queue.total;
    }
    if (client->current_send_block)
        waiting += client->current_send_size - client->current_send_done;
    return waiting;
}

QueueResult queue_for_send(ClientObject* client, QueueNode* node) {
    // Made before the lock is taken, so that a write the transport takes at
    // once has its completion run here once the lock is free again.
    platform::CompletionsOnThisThread completions_here;
    platform::LockGuard guard(client->state_lock);
    QueueResult result = QueueResult::kQueued;
    if (client->state.load() != ConnectionState::kConnected)
        result = QueueResult::kNotConnected;
    else if (bytes_waiting(client) + node->size > client->max_send_queue_size)
        result = QueueResult::kFull; // a peer that does not read must not grow us without end
    if (result != QueueResult::kQueued) {
        std::free(node->buffer);
        delete node;
        return result;
    }
    client->send_queue.append(node);
    start_next_write(client, false);
    return result;
}

// Starts writing what is left of the current block. 0 when started, else the
// system error with which the transport refused at once.
static uint32_t write_current_block(ClientObject* client) {
    IoContext& block = client->write_block;
    block.overlapped.internal = 0;
    block.overlapped.internal_high = 0;
    block.overlapped.offset = 0;
    block.overlapped.offset_high = 0;
    uint8_t* data = client->current_send_block + client->current_send_done;
    const uint32_t length = client->current_send_size - client->current_send_done;
    add_reference(client);
    uint32_t error;
    if (client->transport_kind == TransportKind::kPipe) {
        error = platform::pipe_write(client->handle, data, length, &block.overlapped);
    } else {
        block.io_buffer = {length, reinterpret_cast<char*>(data)};
        error = platform::socket_send(client->handle, &block.io_buffer, &block.transferred_word,
                                      &block.overlapped);
    }
    if (error != 0 && error != platform::kErrorIoPending) {
        release_reference(client);
        return error;
    }
    return 0;
}

// A write that cannot even start would leave the connection stalled with
// requests piling up: it fails the connection like a failed completion.
static void fail_write_start(ClientObject* client, uint32_t error) {
    client->write_in_progress = false;
    const uint32_t status = platform::status_for_error(error);
    client->disconnect(failure_reason_for_status(status), static_cast<int32_t>(status));
}

bool start_next_write(ClientObject* client, bool from_completion) {
    if (!from_completion && client->write_in_progress)
        return false;
    std::free(client->current_send_block);
    client->current_send_block = nullptr;
    QueueNode* node = client->send_queue.take_head();
    if (!node) {
        if (from_completion) {
            client->write_in_progress = false;
            client->write_block.io_buffer = {};
        }
        return false;
    }
    client->current_send_block = node->buffer;
    client->current_send_size = node->size;
    client->current_send_done = 0;
    node->buffer = nullptr;
    delete node;
    client->write_in_progress = true;
    if (uint32_t error = write_current_block(client)) {
        fail_write_start(client, error);
        return false;
    }
    return true;
}

// Called from the write completion under the state lock: carries the rest of a
// block that the transport took only in part, else starts the next block.
void continue_write(ClientObject* client, uint32_t bytes) {
    client->current_send_done += bytes;
    if (client->current_send_block && client->current_send_done < client->current_send_size) {
        if (uint32_t error = write_current_block(client))
            fail_write_start(client, error);
        return;
    }
    start_next_write(client, true);
}

} // namespace simwire
