#include "protocol/receive_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "protocol/wire.h"

namespace simwire {
namespace {

// What the pool keeps of the blocks given back: enough for the connections
// that are busy at once to swap blocks without the allocator, bounded so that
// a burst of connections leaves no lasting growth behind.
constexpr uint32_t kKeptSmall = 256;
constexpr uint32_t kKeptLarge = 32;
constexpr uint32_t kOversizeStep = 4096;

struct FreeList {
    ReceiveBlock* head = nullptr;
    uint32_t count = 0;
};

struct Pool {
    std::mutex mutex;
    FreeList small;
    FreeList large;
    uint64_t allocated = 0;
};

Pool& pool() {
    // Never destroyed: blocks may come back from completion threads while the
    // process exits.
    static Pool* the_pool = new Pool;
    return *the_pool;
}

// The header and the bytes in one allocation.
ReceiveBlock* make_block(BlockKind kind, uint32_t capacity) {
    void* memory = std::malloc(sizeof(ReceiveBlock) + capacity);
    if (!memory)
        return nullptr;
    auto* block = new (memory) ReceiveBlock;
    block->data = reinterpret_cast<uint8_t*>(block + 1);
    block->capacity = capacity;
    block->kind = kind;
    return block;
}

void free_block(ReceiveBlock* block) {
    block->~ReceiveBlock();
    std::free(block);
}

} // namespace

ReceiveBlock* block_take(uint32_t bytes, bool prefer_small) {
    BlockKind kind = BlockKind::kLarge;
    uint32_t capacity = kLargeBlockBytes;
    if (bytes > kLargeBlockBytes) {
        kind = BlockKind::kOversize;
        capacity = (bytes + kOversizeStep - 1) / kOversizeStep * kOversizeStep;
    } else if (prefer_small && bytes <= kSmallBlockBytes) {
        kind = BlockKind::kSmall;
        capacity = kSmallBlockBytes;
    }
    Pool& p = pool();
    if (kind != BlockKind::kOversize) {
        std::lock_guard<std::mutex> guard(p.mutex);
        FreeList& list = kind == BlockKind::kSmall ? p.small : p.large;
        if (ReceiveBlock* block = list.head) {
            list.head = block->next;
            --list.count;
            *block = ReceiveBlock{};
            block->data = reinterpret_cast<uint8_t*>(block + 1);
            block->capacity = capacity;
            block->kind = kind;
            return block;
        }
        ++p.allocated;
    } else {
        std::lock_guard<std::mutex> guard(p.mutex);
        ++p.allocated;
    }
    return make_block(kind, capacity);
}

void block_give(ReceiveBlock* block) {
    if (!block || block->kind == BlockKind::kHost)
        return;
    if (block->kind == BlockKind::kOversize) {
        free_block(block);
        return;
    }
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        FreeList& list = block->kind == BlockKind::kSmall ? p.small : p.large;
        const uint32_t kept = block->kind == BlockKind::kSmall ? kKeptSmall : kKeptLarge;
        if (list.count < kept) {
            block->next = list.head;
            list.head = block;
            ++list.count;
            return;
        }
    }
    free_block(block);
}

BlockPoolStats block_pool_stats() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.mutex);
    return {p.allocated, p.small.count, p.large.count};
}

namespace {

// The bytes that the message which has begun takes: its size once the size
// field is whole (checked by the cut), else what is there.
uint32_t tail_needs(const BlockCursor& c) {
    const uint32_t pending = c.write - c.cut;
    if (pending < 4)
        return pending;
    const uint32_t size = wire::get_u32(c.block->data + c.cut);
    return size > pending && size <= kReceiveBufferLimit ? size : pending;
}

// A connection that reads little at a time between quiet spells reads into a
// small block; one whose reads fill a good part of a block moves to a large one.
bool quiet(const BlockCursor& c) {
    if (!c.block)
        return true;
    if (c.block->kind == BlockKind::kSmall)
        return c.last_read < kSmallBlockBytes / 4;
    return c.write == c.cut && c.last_read < kSmallBlockBytes / 2;
}

ExtractResult switch_block(BlockCursor& c, uint32_t needs, ReceiveBlock** retired) {
    const uint32_t pending = c.block ? c.write - c.cut : 0;
    const bool small = quiet(c) && needs <= kSmallBlockBytes / 2;
    ReceiveBlock* fresh = block_take(std::max(needs, 1u), small);
    if (!fresh)
        return ExtractResult::kNoMemory;
    if (pending > 0)
        std::memcpy(fresh->data, c.block->data + c.cut, pending);
    *retired = c.block;
    c.block = fresh;
    c.cut = 0;
    c.write = pending;
    return ExtractResult::kNeedMore;
}

} // namespace

ExtractResult block_prepare_read(BlockCursor& c, ReceiveBlock** retired) {
    *retired = nullptr;
    const uint32_t needs = c.block ? tail_needs(c) : 0;
    if (c.block) {
        const uint32_t room = c.block->capacity - c.write;
        const bool fits = c.cut + needs <= c.block->capacity;
        const bool drop_to_small = c.block->kind == BlockKind::kLarge && quiet(c);
        if (room > 0 && room >= c.block->capacity / 8 && fits && !drop_to_small)
            return ExtractResult::kNeedMore;
    }
    return switch_block(c, needs, retired);
}

ExtractResult block_move_tail(BlockCursor& c, ReceiveBlock** retired) {
    *retired = nullptr;
    return switch_block(c, c.block ? tail_needs(c) : 0, retired);
}

ExtractResult block_cut(BlockCursor& c, uint32_t bytes, uint32_t max_receive_size,
                        MessageRun& run) {
    c.write += bytes;
    c.last_read = bytes;
    return cut_messages_at(c.block->data + c.cut, c.write - c.cut, max_receive_size, run);
}

const uint8_t* block_next_message(const uint8_t* data, uint32_t end, uint32_t* offset,
                                  uint32_t* size) {
    while (*offset < end) {
        const uint8_t* at = data + *offset;
        const uint32_t left = end - *offset;
        const uint32_t length = left >= 4 ? wire::get_u32(at) : 0;
        if (length < 4 || length > left) {
            *offset = end;
            return nullptr;
        }
        *offset += length;
        if (length >= 12) {
            *size = length;
            return at;
        }
    }
    return nullptr;
}

} // namespace simwire
