// The taking side of the receive path: the caller walks the published bytes
// of the oldest block in place, taking the queue's lock only when it reaches
// the end of what it has seen, once per batch of messages rather than once
// per message.
#include "client/client.h"
#include "client/client_api.h"

namespace simwire {

void DispatchQueue::append(ReceiveBlock* block) {
    block->next = nullptr;
    block->queued = true;
    if (tail)
        tail->next = block;
    else
        head = block;
    tail = block;
}

void release_block(ClientObject* client, ReceiveBlock* block) {
    if (block->kind != BlockKind::kHost) {
        block_give(block);
        return;
    }
    // A host-owned message goes back with the serial of the link that
    // delivered it, which is still the client's own until the teardown resets
    // the connection.
    if (client->host_functions.host_release)
        client->host_functions.host_release(client->host_id.load(), block->connection_serial,
                                            block->data);
    delete block;
}

void enqueue_host_block(ClientObject* client, ReceiveBlock* block) {
    block->published = block->capacity;
    block->published_count = 1;
    block->sealed = true;
    {
        platform::LockGuard guard(*client->dispatch_queue.lock);
        client->dispatch_queue.append(block);
        client->dispatch_queue.count += 1;
        client->queued_bytes += block->capacity;
    }
    client->notify_caller();
}

bool ClientObject::refresh_take() {
    // Blocks done with, in queue order, given back once the lock is free.
    ReceiveBlock* finished = nullptr;
    ReceiveBlock** finished_end = &finished;
    bool resume = false;
    bool more = false;
    {
        platform::LockGuard guard(*dispatch_queue.lock);
        for (;;) {
            ReceiveBlock* block = take_block;
            if (!block) {
                block = take_block = dispatch_queue.head;
                if (!block)
                    break;
                take_offset = take_end = take_accounted = take_seen_count = 0;
            }
            // What was taken since the last look leaves the queue's bytes.
            queued_bytes -= take_end - take_accounted;
            take_accounted = take_end;
            dispatch_queue.count -= block->published_count - take_seen_count;
            take_seen_count = block->published_count;
            take_end = block->published;
            if (take_offset < take_end) {
                more = true;
                break;
            }
            // Done with it once the reader has moved on or something follows.
            if (!block->sealed && !block->next)
                break;
            dispatch_queue.head = block->next;
            if (dispatch_queue.tail == block)
                dispatch_queue.tail = nullptr;
            block->next = nullptr;
            if (block->sealed) {
                *finished_end = block;
                finished_end = &block->next;
            } else {
                // Only the block read into can be unsealed: the reader frees
                // it when it moves on.
                block->abandoned = true;
            }
            take_block = nullptr;
        }
        if (reading_held && queued_bytes <= receive_queue_limit / 2) {
            reading_held = false;
            resume = true;
        }
    }
    while (finished) {
        ReceiveBlock* next = finished->next;
        release_block(this, finished);
        finished = next;
    }
    if (resume) {
        // As a completion starts its next read: under the state lock, so that
        // a teardown's reset does not move the cursor under it.
        platform::LockGuard guard(state_lock);
        issue_read(this);
    }
    return more;
}

void ClientObject::drop_dispatch_queue() {
    ReceiveBlock* finished = nullptr;
    ReceiveBlock** finished_end = &finished;
    {
        platform::LockGuard guard(*dispatch_queue.lock);
        ReceiveBlock* block = dispatch_queue.head;
        dispatch_queue.head = dispatch_queue.tail = nullptr;
        dispatch_queue.count = 0;
        queued_bytes = 0;
        while (block) {
            ReceiveBlock* next = block->next;
            block->next = nullptr;
            if (block->sealed) {
                *finished_end = block;
                finished_end = &block->next;
            } else {
                block->abandoned = true;
            }
            block = next;
        }
        take_block = nullptr;
        take_offset = take_end = take_accounted = take_seen_count = 0;
    }
    while (finished) {
        ReceiveBlock* next = finished->next;
        release_block(this, finished);
        finished = next;
    }
}

namespace {

// The next message of the taken block that is long enough for a header; null
// when the block has none before the end seen. A host's message is lent
// whole, unless it is null or too short for a header (then it is dropped
// here): the caller waits only when nothing is queued, and the signal of a
// queued message may be spent.
const uint8_t* next_taken(ClientObject* client, uint32_t* size) {
    ReceiveBlock* block = client->take_block;
    if (block->kind == BlockKind::kHost) {
        if (client->take_offset != 0)
            return nullptr;
        client->take_offset = block->capacity;
        if (block->capacity < 12 || !block->data)
            return nullptr;
        *size = block->capacity;
        return block->data;
    }
    return block_next_message(block->data, client->take_end, &client->take_offset, size);
}

} // namespace

HRESULT client_get_next_dispatch(ClientHandle client, const uint8_t** message, uint32_t* size) {
    *message = nullptr;
    *size = 0;
    if (!client)
        return kFail;
    for (;;) {
        if (client->take_block && client->take_offset < client->take_end) {
            uint32_t length = 0;
            if (const uint8_t* next = next_taken(client, &length)) {
                *message = next;
                *size = length;
                post_host_registration(client, next, length);
                return kOk;
            }
            continue;
        }
        // The lent message, if any, lies in the taken block: it is let go
        // only now, at the next call.
        if (!client->refresh_take()) {
            if (is_failed(client))
                return client->failure_code;
            return kFail;
        }
    }
}

} // namespace simwire
