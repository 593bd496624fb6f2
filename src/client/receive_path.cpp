// The receive path: one read outstanding per connection; each completion cuts
// whole messages out of the receive buffer, queues them for the caller, wakes
// the caller and starts the next read. Transport failures become a recorded
// failure reason and code.
#include <cstdlib>
#include <new>

#include "client/client.h"
#include "client/client_api.h"

namespace simwire {

namespace {

enum FailureReason : uint32_t {
    kReasonTooLarge = 1,
    kReasonTooSmall = 2,
    kReasonNoMemory = 3,
    kReasonZeroBytes = 4,
    kReasonDisconnected = 5,
    kReasonCancelled = 8,
    kReasonOther = 9,
};

} // namespace

uint32_t failure_reason_for_status(uint32_t status) {
    switch (status) {
    case kStatusRemoteDisconnect:
    case kStatusPipeBroken:
    case kStatusConnectionReset:
        return kReasonDisconnected;
    case kStatusCancelled:
        return kReasonCancelled;
    default:
        return kReasonOther;
    }
}

namespace {

// Cuts every whole message out of the buffer. True when the stream is healthy
// and the next read may start.
bool extract_all(CClient* client) {
    MessageRecord& record = *client->message_record;
    for (;;) {
        switch (extract_message(client->receive, client->max_receive_size, record)) {
        case kExtractMessage:
            if (client->on_message(record) != 0) {
                client->disconnect(kReasonNoMemory, kOutOfMemory);
                return false;
            }
            continue;
        case kExtractNeedMore:
            return true;
        case kExtractTooLarge:
            client->disconnect(kReasonTooLarge, kAbort);
            return false;
        case kExtractTooSmall:
            client->disconnect(kReasonTooSmall, kAbort);
            return false;
        case kExtractNoMemory:
            client->disconnect(kReasonNoMemory, kOutOfMemory);
            return false;
        }
    }
}

} // namespace

void issue_read(CClient* client) {
    client->bytes_received_word = 0;
    if (client->state.load() != kStateConnected)
        return;
    IoContext& block = client->read_block;
    block.overlapped.internal = 0;
    block.overlapped.internal_high = 0;
    block.overlapped.offset = 0;
    block.overlapped.offset_high = 0;
    ReceiveBuffer& rb = client->receive;
    block.io_buffer = {receive_buffer_free_room(rb), reinterpret_cast<char*>(rb.write)};
    add_reference(client);
    uint32_t error;
    if (client->transport_kind == kTransportPipe) {
        error = platform::pipe_read(client->handle, rb.write, block.io_buffer.len, &block.overlapped);
    } else {
        block.flags_word = 0;
        error = platform::socket_recv(client->handle, &block.io_buffer, &client->bytes_received_word,
                                      &block.flags_word, &block.overlapped);
    }
    if (error != 0 && error != platform::kErrorIoPending) {
        // Without a read nothing would ever wake the caller again: record the
        // failure, as the read's completion would have, before its reference goes.
        const uint32_t status = platform::status_for_error(error);
        client->disconnect(failure_reason_for_status(status), static_cast<int32_t>(status));
        release_reference(client);
    }
}

void on_io_completed(uint32_t status, uint32_t bytes, platform::Overlapped* overlapped) {
    if (!overlapped)
        return;
    auto* context = reinterpret_cast<IoContext*>(overlapped);
    CClient* client = context->owner;
    const bool is_write = (context->kind_tag & 0xFF) != 0;

    const bool success =
        status == kStatusSuccess ||
        (status == kStatusBufferOverflow && client->transport_kind == kTransportPipe);
    if (!success) {
        client->disconnect(failure_reason_for_status(status), static_cast<int32_t>(status));
    } else if (bytes == 0) {
        client->disconnect(kReasonZeroBytes, static_cast<int32_t>(kStatusLinkFailed));
    } else if (is_write) {
        if (client->state.load() == kStateConnected) {
            platform::LockGuard guard(client->state_lock);
            continue_write(client, bytes);
        }
    } else {
        // The lock keeps a teardown's reset from rewinding the buffer under us.
        platform::LockGuard guard(client->state_lock);
        client->receive.write += bytes;
        // A full queue holds the next read back until the application takes
        // messages: the transport then holds the peer back, and nothing is lost.
        if (extract_all(client) && !client->hold_reading())
            issue_read(client);
    }
    release_reference(client);
}

int ClientClient::on_message(MessageRecord& record) {
    auto* node = new (std::nothrow) QueueNode;
    if (!node)
        return 1;
    node->buffer = record.buffer;
    node->size = static_cast<uint32_t>(record.length);
    node->connection_serial = connection_serial.load();
    node->host_owned = 0;
    record = MessageRecord{};
    enqueue_message(this, node);
    return 0;
}

void enqueue_message(ClientClient* client, QueueNode* node) {
    client->dispatch_queue.append(node);
    client->notify_caller();
}

// A host-owned message goes back with the serial of the link that delivered it,
// which is still the client's own until the teardown resets the connection.
void release_message_node(ClientClient* client, QueueNode* node) {
    if (node->host_owned) {
        if (client->host_functions.host_release)
            client->host_functions.host_release(client->host_id.load(), node->connection_serial,
                                                node->buffer);
    } else {
        std::free(node->buffer);
    }
    delete node;
}

HRESULT client_get_next_dispatch(ClientHandle client, const uint8_t** message, uint32_t* size) {
    *message = nullptr;
    *size = 0;
    if (!client)
        return kFail;
    if (client->lent_message) {
        release_message_node(client, client->lent_message);
        client->lent_message = nullptr;
    }
    // A message too short for a header (4 to 11 bytes from the peer, or a
    // null or short one from the host) is dropped here and the take goes on
    // to the next one: the caller waits only when nothing is queued, and the
    // signal of a queued message may already be spent.
    for (;;) {
        QueueNode* node = client->dispatch_queue.take_head();
        client->resume_reading_if_drained();
        if (!node) {
            if (is_failed(client))
                return client->failure_code;
            return kFail;
        }
        if (node->size >= 12 && node->buffer) {
            client->lent_message = node;
            *message = node->buffer;
            *size = node->size;
            post_host_registration(client, node->buffer, node->size);
            return kOk;
        }
        release_message_node(client, node);
    }
}

} // namespace simwire
