// The receive path: one read outstanding per connection; each completion cuts
// whole messages out of the receive buffer, queues them for the caller, wakes
// the caller and starts the next read. Transport failures become a recorded
// failure reason and code.
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/client.h"
#include "client/client_api.h"
#include "protocol/wire.h"

namespace simwire {

FailureReason failure_reason_for_status(uint32_t status) {
    switch (status) {
    case kStatusRemoteDisconnect:
    case kStatusPipeBroken:
    case kStatusConnectionReset:
        return FailureReason::kDisconnected;
    case kStatusCancelled:
        return FailureReason::kCancelled;
    default:
        return FailureReason::kOther;
    }
}

namespace {

// Queues every whole message in the buffer as one run and makes room for the
// next read. True when the stream is healthy and the next read may start now;
// `hold` tells that it waits for the application instead, `queued` that
// messages were queued (the caller is yet to be woken for them).
bool cut_and_queue(ClientObject* client, bool* hold, bool* queued) {
    *hold = false;
    MessageRun run;
    const ExtractResult cut = cut_messages(client->receive, client->max_receive_size, run);
    // The messages before a size that fails the stream are still delivered.
    if (run.count > 0) {
        if (client->on_message_run(run, hold) != 0) {
            client->disconnect(FailureReason::kNoMemory, kOutOfMemory);
            return false;
        }
        *queued = true;
    }
    switch (cut) {
    case ExtractResult::kTooLarge:
        client->disconnect(FailureReason::kTooLarge, kAbort);
        return false;
    case ExtractResult::kTooSmall:
        client->disconnect(FailureReason::kTooSmall, kAbort);
        return false;
    default:
        break;
    }
    if (receive_buffer_consume(client->receive, run.length) != ExtractResult::kNeedMore) {
        client->disconnect(FailureReason::kNoMemory, kOutOfMemory);
        return false;
    }
    return true;
}

} // namespace

void issue_read(ClientObject* client) {
    client->bytes_received_word = 0;
    if (client->state.load() != ConnectionState::kConnected)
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
    if (client->transport_kind == TransportKind::kPipe) {
        error =
            platform::pipe_read(client->handle, rb.write, block.io_buffer.len, &block.overlapped);
    } else {
        block.flags_word = 0;
        error =
            platform::socket_recv(client->handle, &block.io_buffer, &client->bytes_received_word,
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
    ClientObject* client = context->owner;
    const bool is_write = context->direction == IoDirection::kWrite;

    const bool success =
        status == kStatusSuccess ||
        (status == kStatusBufferOverflow && client->transport_kind == TransportKind::kPipe);
    if (!success) {
        client->disconnect(failure_reason_for_status(status), static_cast<int32_t>(status));
    } else if (bytes == 0) {
        client->disconnect(FailureReason::kZeroBytes, static_cast<int32_t>(kStatusLinkFailed));
    } else if (is_write) {
        if (client->state.load() == ConnectionState::kConnected) {
            // The next block, when the transport takes it at once, completes
            // on this thread too: a queue of requests drains with no wake.
            platform::CompletionsOnThisThread completions_here;
            platform::LockGuard guard(client->state_lock);
            continue_write(client, bytes);
        }
    } else {
        bool queued = false;
        {
            // The lock keeps a teardown's reset from rewinding the buffer under us.
            platform::LockGuard guard(client->state_lock);
            client->receive.write += bytes;
            // A full queue holds the next read back until the application
            // takes messages: the transport then holds the peer back, and
            // nothing is lost.
            bool hold = false;
            if (cut_and_queue(client, &hold, &queued) && !hold)
                issue_read(client);
        }
        // The caller is woken once the next read is on its way and the lock
        // is free, so that its take and its next request do not wait for
        // this thread.
        if (queued)
            client->on_pending_receive();
    }
    release_reference(client);
}

// One heap block and one node per read, however many messages it brought; the
// caller is woken once for them all.
int ClientObject::on_message_run(const MessageRun& run, bool* hold) {
    *hold = false;
    auto* node = new (std::nothrow) QueueNode;
    auto* copy = static_cast<uint8_t*>(std::malloc(run.length));
    if (!node || !copy) {
        delete node;
        std::free(copy);
        return 1;
    }
    std::memcpy(copy, run.data, run.length);
    node->buffer = copy;
    node->size = run.length;
    node->connection_serial = connection_serial.load();
    node->message_count = run.count;
    {
        platform::LockGuard guard(*dispatch_queue.lock);
        dispatch_queue.append(node);
        queued_bytes += run.length;
        if (queued_bytes >= receive_queue_limit)
            *hold = reading_held = true;
    }
    if (notify_window && notify_message) {
        for (uint32_t i = 0; i < run.count; ++i)
            platform::post_message(notify_window, notify_message, 0, 0);
    }
    return 0; // the event is set by on_pending_receive, once the next read is on its way
}

QueueNode* ClientObject::take_next_node(uint64_t finished_bytes) {
    QueueNode* node;
    bool resume = false;
    {
        platform::LockGuard guard(*dispatch_queue.lock);
        queued_bytes -= finished_bytes;
        node = dispatch_queue.take_head();
        if (reading_held && queued_bytes <= receive_queue_limit / 2) {
            reading_held = false;
            resume = true;
        }
    }
    if (resume) {
        // As a completion starts its next read: under the state lock, so that
        // a teardown's reset does not rewind the buffer under it.
        platform::LockGuard guard(state_lock);
        issue_read(this);
    }
    return node;
}

void enqueue_message(ClientObject* client, QueueNode* node) {
    {
        platform::LockGuard guard(*client->dispatch_queue.lock);
        client->dispatch_queue.append(node);
        client->queued_bytes += node->size;
    }
    client->notify_caller();
}

// A host-owned message goes back with the serial of the link that delivered it,
// which is still the client's own until the teardown resets the connection.
void release_message_node(ClientObject* client, QueueNode* node) {
    if (node->host_owned) {
        if (client->host_functions.host_release)
            client->host_functions.host_release(client->host_id.load(), node->connection_serial,
                                                node->buffer);
    } else {
        std::free(node->buffer);
    }
    delete node;
}

namespace {

// The next message of the node being taken from that is long enough for a
// header; null when the node has no more. A message too short for a header
// (4 to 11 bytes from the peer, or a null or short one from the host) is
// dropped here and the take goes on to the next one: the caller waits only
// when nothing is queued, and the signal of a queued message may be spent.
const uint8_t* next_in_node(ClientObject* client, uint32_t* size) {
    QueueNode* node = client->lent_message;
    if (node->host_owned) {
        if (client->lent_offset != 0)
            return nullptr;
        client->lent_offset = node->size;
        if (node->size < 12 || !node->buffer)
            return nullptr;
        *size = node->size;
        return node->buffer;
    }
    // The cut checked every size; the walk checks again so that it can
    // never leave the block.
    while (client->lent_offset < node->size) {
        const uint8_t* at = node->buffer + client->lent_offset;
        const uint32_t left = node->size - client->lent_offset;
        const uint32_t length = left >= 4 ? wire::get_u32(at) : 0;
        if (length < 4 || length > left) {
            client->lent_offset = node->size;
            return nullptr;
        }
        client->lent_offset += length;
        if (length >= 12) {
            *size = length;
            return at;
        }
    }
    return nullptr;
}

} // namespace

HRESULT client_get_next_dispatch(ClientHandle client, const uint8_t** message, uint32_t* size) {
    *message = nullptr;
    *size = 0;
    if (!client)
        return kFail;
    uint64_t finished_bytes = 0;
    for (;;) {
        if (QueueNode* node = client->lent_message) {
            uint32_t length = 0;
            if (const uint8_t* next = next_in_node(client, &length)) {
                *message = next;
                *size = length;
                post_host_registration(client, next, length);
                return kOk;
            }
            // Its last message was lent until this call: the node goes now.
            finished_bytes += node->size;
            client->lent_message = nullptr;
            release_message_node(client, node);
        }
        QueueNode* node = client->take_next_node(finished_bytes);
        finished_bytes = 0;
        if (!node) {
            if (is_failed(client))
                return client->failure_code;
            return kFail;
        }
        client->lent_message = node;
        client->lent_offset = 0;
    }
}

bool client_wait_for_dispatch(ClientHandle client, platform::EventHandle event,
                              uint32_t timeout_ms) {
    platform::IoHandle handle = platform::kInvalidIoHandle;
    if (client) {
        platform::LockGuard guard(client->state_lock);
        if (client->state.load() == ConnectionState::kConnected)
            handle = client->handle;
    }
    return platform::wait_event_and_read(event, handle, timeout_ms);
}

} // namespace simwire
