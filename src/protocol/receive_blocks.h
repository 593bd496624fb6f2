// The blocks that reads land in, and the cursor that cuts messages out of
// them where they lie. A read goes straight into a block; the whole messages
// it completes are handed on as a range of that block, with no copy; the next
// read goes on after the unfinished tail, in the same block while it has room.
// Only a tail that must move to a new block is copied, once per block.
//
// Blocks come from a process-wide pool, so that a busy connection reuses the
// same few and an idle one costs a small block, not a large one. Nothing here
// locks except the pool; who may touch which field is the caller's protocol.
#pragma once

#include <cstdint>

#include "protocol/framing.h"

namespace simwire {

enum class BlockKind : uint8_t {
    kSmall,    // pooled; what an idle connection reads into
    kLarge,    // pooled; what a busy connection reads into
    kOversize, // one message larger than a large block; freed when done
    kHost,     // one message that the host lent; given back, never freed here
};

// The usable bytes of the pooled kinds. A large block holds what one read
// takes at most; a small one fits in one page with its header.
constexpr uint32_t kLargeBlockBytes = kReceiveReadBuffer;
constexpr uint32_t kSmallBlockBytes = 4096 - 64;

struct ReceiveBlock {
    ReceiveBlock* next = nullptr; // in a dispatch queue or a pool's free list
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    BlockKind kind = BlockKind::kSmall;
    // Set by the side that hands messages on, read by the side that takes
    // them, both under the taker's lock.
    bool queued = false;    // in the dispatch queue
    bool sealed = false;    // the reader has moved on: nothing more is published here
    bool abandoned = false; // the taker has left it while the reader still had it
    uint32_t published = 0; // bytes of whole messages handed on, from the start
    uint32_t published_count = 0;
    uint32_t connection_serial = 0; // a host block's link
};

// A pooled or oversize block with room for at least `bytes`; null without
// memory. `prefer_small` picks a small block when it would do.
ReceiveBlock* block_take(uint32_t bytes, bool prefer_small);
// Returns a block of the pool's kinds (a host block is not for here).
void block_give(ReceiveBlock* block);

struct BlockPoolStats {
    uint64_t allocated; // blocks made since the process started
    uint32_t free_small;
    uint32_t free_large;
};
BlockPoolStats block_pool_stats();

// The reading side's place in its block: [0, cut) handed on or dropped,
// [cut, write) read and waiting to be cut, [write, capacity) free room.
struct BlockCursor {
    ReceiveBlock* block = nullptr;
    uint32_t cut = 0;
    uint32_t write = 0;
    uint32_t last_read = 0; // bytes of the latest read, to size the next block
};

// Where the next read goes. Keeps the block while it has room for a useful
// read and for the message that has begun; otherwise (or when the cursor has
// no block) moves to a new block, with the tail copied, and gives the old one
// in `retired` for the caller to let go. A quiet connection drops to a small
// block between messages. kNeedMore, or kNoMemory without a block.
ExtractResult block_prepare_read(BlockCursor& cursor, ReceiveBlock** retired);
// Moves the waiting bytes to a new block whatever the room: for a block that
// can take no more publishing. kNeedMore, or kNoMemory.
ExtractResult block_move_tail(BlockCursor& cursor, ReceiveBlock** retired);
inline uint8_t* block_read_at(const BlockCursor& c) { return c.block->data + c.write; }
inline uint32_t block_read_room(const BlockCursor& c) { return c.block->capacity - c.write; }

// Counts `bytes` of a read that landed at block_read_at and cuts the whole
// messages that wait: `run` is them, from the cut position (which the caller
// advances by run.length once they are handed on). The result says what ended
// the run, as cut_messages does.
ExtractResult block_cut(BlockCursor& cursor, uint32_t bytes, uint32_t max_receive_size,
                        MessageRun& run);

// The taking side's walk over the handed-on bytes [*offset, end) of a block:
// the next message long enough for a header, whose bytes are then lent in
// place; null at the end. Messages too short for a header (4 to 11 bytes) are
// passed over; a size that leaves the range ends the walk, so that it can
// never read outside the block.
const uint8_t* block_next_message(const uint8_t* data, uint32_t end, uint32_t* offset,
                                  uint32_t* size);

} // namespace simwire
