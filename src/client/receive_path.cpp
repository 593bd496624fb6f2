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

// Lets go of a block the reader has moved on from: the taker frees it once it
// has taken all of it, or now when the taker has left it already.
void retire_block(ClientObject* client, ReceiveBlock* block) {
    if (!block)
        return;
    bool free_now = !block->queued;
    if (!free_now) {
        platform::LockGuard guard(*client->dispatch_queue.lock);
        block->sealed = true;
        free_now = block->abandoned;
    }
    if (free_now)
        release_block(client, block);
}

// Hands every whole message of the block on as one run and makes room for the
// next read. True when the stream is healthy and the next read may start now;
// `hold` tells that it waits for the application instead, `queued` that
// messages were queued (the caller is yet to be woken for them).
bool cut_and_queue(ClientObject* client, uint32_t bytes, bool* hold, bool* queued) {
    *hold = false;
    MessageRun run;
    const ExtractResult cut = block_cut(client->reader, bytes, client->max_receive_size, run);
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
        return true;
    }
}

} // namespace

void issue_read(ClientObject* client) {
    client->bytes_received_word = 0;
    if (client->state.load() != ConnectionState::kConnected)
        return;
    ReceiveBlock* retired = nullptr;
    const ExtractResult room = block_prepare_read(client->reader, &retired);
    retire_block(client, retired);
    if (room != ExtractResult::kNeedMore) {
        client->disconnect(FailureReason::kNoMemory, kOutOfMemory);
        return;
    }
    IoContext& block = client->read_block;
    block.overlapped.internal = 0;
    block.overlapped.internal_high = 0;
    block.overlapped.offset = 0;
    block.overlapped.offset_high = 0;
    uint8_t* at = block_read_at(client->reader);
    block.io_buffer = {block_read_room(client->reader), reinterpret_cast<char*>(at)};
    add_reference(client);
    uint32_t error;
    if (client->transport_kind == TransportKind::kPipe) {
        error = platform::pipe_read(client->handle, at, block.io_buffer.len, &block.overlapped);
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
            // A full queue holds the next read back until the application
            // takes messages: the transport then holds the peer back, and
            // nothing is lost.
            bool hold = false;
            if (cut_and_queue(client, bytes, &hold, &queued) && !hold)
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

// No copy and no node per read: the messages are handed on where they lie,
// by moving the end of what the block has published; the block joins the
// queue once. The caller is woken once for them all.
int ClientObject::on_message_run(const MessageRun& run, bool* hold) {
    *hold = false;
    for (;;) {
        ReceiveBlock* block = reader.block;
        {
            platform::LockGuard guard(*dispatch_queue.lock);
            // Something queued after the block (a message from the host)
            // closes it to publishing: messages stay in order.
            if (!block->queued || (!block->next && !block->abandoned)) {
                if (!block->queued)
                    dispatch_queue.append(block);
                block->published = reader.cut + run.length;
                block->published_count += run.count;
                dispatch_queue.count += run.count;
                queued_bytes += run.length;
                if (queued_bytes >= receive_queue_limit)
                    *hold = reading_held = true;
                break;
            }
        }
        // Rare: the run moves to a block of its own, with the tail.
        ReceiveBlock* retired = nullptr;
        if (block_move_tail(reader, &retired) != ExtractResult::kNeedMore)
            return 1;
        retire_block(this, retired);
    }
    reader.cut += run.length;
    if (notify_window && notify_message) {
        for (uint32_t i = 0; i < run.count; ++i)
            platform::post_message(notify_window, notify_message, 0, 0);
    }
    return 0; // the event is set by on_pending_receive, once the next read is on its way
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
