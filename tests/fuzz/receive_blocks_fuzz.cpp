// Fuzz target for the receive path's blocks: reads land in pooled blocks,
// whole messages are handed on where they lie, a taker walks them in place
// between reads, and tails move to new blocks. Checked against the
// one-at-a-time reference: the same messages (those long enough for a header,
// which is what a taker sees), in order, and the same fault at the end. A
// libFuzzer target in a fuzz build; otherwise its own main replays the inputs
// named on its command line or, given a count, runs that many generated
// inputs.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz_input.h"
#include "protocol/receive_blocks.h"
#include "protocol/wire.h"
#include "stream_targets.h"

using namespace simwire;
using fuzz::check;
using fuzz::Outcome;

namespace {

// The reader, the queue of handed-on blocks and the taker, on one thread; the
// seeds decide the read sizes, how much the taker takes between reads and
// when a run is moved to a block of its own (as when the host queues a
// message after the block).
class BlockStream {
public:
    BlockStream(uint32_t max, size_t piece_seed, uint8_t take_seed, uint8_t move_seed)
        : max_(max), piece_seed_(piece_seed), take_seed_(take_seed), move_seed_(move_seed) {}

    ~BlockStream() {
        for (ReceiveBlock* block : queue_)
            if (block != cursor_.block)
                block_give(block);
        block_give(cursor_.block);
    }

    Outcome run(const uint8_t* data, size_t size) {
        fuzz::StreamReads reads(data, size, piece_seed_, 70001);
        for (;;) {
            ReceiveBlock* retired = nullptr;
            if (block_prepare_read(cursor_, &retired) != ExtractResult::kNeedMore) {
                out_.end = ExtractResult::kNoMemory;
                return out_;
            }
            retire(retired);
            check_cursor();
            const uint32_t room = block_read_room(cursor_);
            check(room > 0, "a read would have no room");
            if (reads.done())
                break;
            const size_t n = reads.read(block_read_at(cursor_), room);
            MessageRun run;
            const ExtractResult r = block_cut(cursor_, static_cast<uint32_t>(n), max_, run);
            check(run.data == cursor_.block->data + cursor_.cut, "a run away from the cut");
            check(cursor_.cut + run.length <= cursor_.write, "a run beyond the bytes read");
            if (run.count > 0 && !publish(run, reads.reads()))
                return out_;
            if (r != ExtractResult::kNeedMore) {
                out_.end = r;
                break;
            }
            take((take_seed_ * reads.reads()) % 7);
        }
        take(SIZE_MAX);
        return out_;
    }

private:
    void check_cursor() const {
        check(cursor_.block != nullptr, "no block to read into");
        check(cursor_.cut <= cursor_.write && cursor_.write <= cursor_.block->capacity,
              "cursor out of order");
        check(cursor_.block->published <= cursor_.cut, "published beyond the cut");
    }

    void retire(ReceiveBlock* block) {
        if (!block)
            return;
        if (block->queued)
            block->sealed = true; // the taker gives it back when done
        else
            block_give(block);
    }

    bool publish(const MessageRun& run, size_t reads) {
        if (cursor_.block->queued && (move_seed_ & (1u << (reads % 8)))) {
            const uint32_t waiting = cursor_.write - cursor_.cut;
            ReceiveBlock* retired = nullptr;
            if (block_move_tail(cursor_, &retired) != ExtractResult::kNeedMore) {
                out_.end = ExtractResult::kNoMemory;
                return false;
            }
            check(cursor_.cut == 0 && cursor_.write == waiting, "a move lost bytes");
            check(std::memcmp(cursor_.block->data, run.data, run.length) == 0,
                  "a move changed the run");
            retire(retired);
        }
        ReceiveBlock* block = cursor_.block;
        if (!block->queued) {
            block->queued = true;
            queue_.push_back(block);
        }
        block->published = cursor_.cut + run.length;
        block->published_count += run.count;
        cursor_.cut += run.length;
        return true;
    }

    // Takes up to `limit` messages in place, letting go of blocks it is done with.
    void take(size_t limit) {
        for (size_t taken = 0; taken < limit && !queue_.empty();) {
            ReceiveBlock* block = queue_.front();
            uint32_t size = 0;
            const uint8_t* message =
                block_next_message(block->data, block->published, &offset_, &size);
            if (message) {
                check(size >= 12 && wire::get_u32(message) == size, "a lent message is not whole");
                check(message + size <= block->data + block->published,
                      "a message beyond its block");
                out_.messages.emplace_back(message, message + size);
                ++taken;
                continue;
            }
            if (!block->sealed)
                return;
            queue_.pop_front();
            block_give(block);
            offset_ = 0;
        }
    }

    uint32_t max_;
    size_t piece_seed_;
    uint8_t take_seed_;
    uint8_t move_seed_;
    BlockCursor cursor_;
    std::deque<ReceiveBlock*> queue_;
    uint32_t offset_ = 0; // the taker's place in the front block
    Outcome out_;
};

} // namespace

// Input: 4 bytes of maximum size, 1 byte each of read-size, take and move
// seeds, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7)
        return 0;
    const uint32_t max = wire::get_u32(data) % (2 * kReceiveBufferLimit);
    const size_t piece_seed = data[4] + 1u;
    const uint8_t take_seed = data[5];
    const uint8_t move_seed = data[6];
    data += 7;
    size -= 7;

    Outcome reference = fuzz::with_extract(data, size, max, piece_seed);
    Outcome blocks = BlockStream(max, piece_seed, take_seed, move_seed).run(data, size);
    if (reference.end == ExtractResult::kNoMemory || blocks.end == ExtractResult::kNoMemory)
        return 0;
    std::vector<std::vector<uint8_t>> whole;
    for (auto& message : reference.messages)
        if (message.size() >= 12)
            whole.push_back(std::move(message));
    check(whole == blocks.messages, "the blocks gave other messages than the reference");
    check(reference.end == blocks.end, "the blocks stopped otherwise than the reference");
    return 0;
}

#ifndef SIMWIRE_LIBFUZZER
// Generates streams of plausible messages, some beyond a large block, with
// corrupted sizes mixed in.
int main(int argc, char** argv) {
    const fuzz::StreamShape shape{/*seed_bytes=*/3, /*most_messages=*/40, /*large=*/90000,
                                  /*wild_one_in=*/80, /*longest_body=*/100000};
    return fuzz::generated_main(argc, argv, "receive blocks", 0x2545F4914F6CDD1Dull, shape);
}
#endif
