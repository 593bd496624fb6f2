// Cutting the received byte stream into messages. Pure code over a buffer:
// no I/O, no locks, so tests and the fuzzer drive it directly.
#pragma once

#include <cstdint>

namespace simwire {

// The bytes read from the transport: [start, read) are consumed, [read, write)
// wait to be cut into messages, [write, start + capacity) is free room.
struct ReceiveBuffer {
    uint8_t* start = nullptr;
    uint8_t* write = nullptr;
    uint8_t* read = nullptr;
    uint32_t capacity = 0;
};

// The message being cut out of the stream.
struct MessageRecord {
    int32_t length = 0;    // size of the message being extracted
    uint32_t capacity = 0; // size of `buffer`
    uint8_t* buffer = nullptr;
};

constexpr uint32_t kReceiveBufferInitial = 2048;
constexpr uint32_t kReceiveBufferStep = 2048;
constexpr uint32_t kReceiveBufferLimit = 1048576;
// What a connection's receive buffer starts with: the most one read takes.
// Its pages become resident only as reads fill them, so an idle connection
// costs little of it.
constexpr uint32_t kReceiveReadBuffer = 65536;

enum class ExtractResult {
    kMessage,  // a whole message is in the record
    kNeedMore, // more bytes needed
    kTooLarge, // size above the maximum, or above what the buffer can ever hold
    kTooSmall, // size below 4
    kNoMemory, // no memory for the message or for a larger buffer
};

// Allocates the initial receive buffer; false when out of memory.
bool receive_buffer_init(ReceiveBuffer& buffer, uint32_t capacity = kReceiveBufferInitial);
void receive_buffer_free(ReceiveBuffer& buffer);
inline uint32_t receive_buffer_free_room(const ReceiveBuffer& b) {
    return b.capacity - static_cast<uint32_t>(b.write - b.start);
}

// Takes the next whole message out of the buffer into `record` (which then
// owns a heap block of exactly the message's size) and makes room for the
// next read. See ExtractResult.
ExtractResult extract_message(ReceiveBuffer& buffer, uint32_t max_receive_size,
                              MessageRecord& record);

void message_record_clear(MessageRecord& record); // frees the buffer

// A run of whole messages at the read position, cut in one pass.
struct MessageRun {
    const uint8_t* data = nullptr;
    uint32_t length = 0; // bytes of whole messages
    uint32_t count = 0;  // messages
};

// The receive path's cutter: the whole messages that wait in the buffer, as
// one run (not consumed yet: receive_buffer_consume does that once they are
// copied out). The result says what ended the run: ExtractResult::kNeedMore when the
// rest is an incomplete message, ExtractResult::kTooLarge or ExtractResult::kTooSmall when
// the message after the run has a size that fails the stream.
ExtractResult cut_messages(const ReceiveBuffer& buffer, uint32_t max_receive_size, MessageRun& run);
// The same over `available` bytes at `start`.
ExtractResult cut_messages_at(const uint8_t* start, uint32_t available, uint32_t max_receive_size,
                              MessageRun& run);

// Drops `length` cut bytes from the read position and makes the most room
// for the next read: an unparsed tail moves to the front, and the buffer grows
// (to a whole number of steps) when the message that has begun cannot fit.
// ExtractResult::kNeedMore, or ExtractResult::kNoMemory when a larger buffer cannot be had.
ExtractResult receive_buffer_consume(ReceiveBuffer& buffer, uint32_t length);

} // namespace simwire
