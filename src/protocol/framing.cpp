#include "protocol/framing.h"

#include <cstdlib>
#include <cstring>

#include "protocol/wire.h"

namespace simwire {

bool receive_buffer_init(ReceiveBuffer& b, uint32_t capacity) {
    b.start = static_cast<uint8_t*>(std::malloc(capacity));
    b.capacity = b.start ? capacity : 0;
    b.read = b.write = b.start;
    return b.start != nullptr;
}

void receive_buffer_free(ReceiveBuffer& b) {
    std::free(b.start);
    b = ReceiveBuffer{};
}

void message_record_clear(MessageRecord& record) {
    std::free(record.buffer);
    record = MessageRecord{};
}

// Makes room at the free end for the next read: moves the unparsed tail to the
// front when the buffer is full to its end, or grows the buffer when one
// incomplete message fills all of it.
static ExtractResult make_room(ReceiveBuffer& b, ExtractResult result) {
    const uint32_t pending = static_cast<uint32_t>(b.write - b.read);
    if (result == ExtractResult::kMessage && pending >= 4 && wire::get_u32(b.read) <= pending)
        return result; // the next message is already whole
    if (static_cast<uint32_t>(b.write - b.start) < b.capacity)
        return result; // free room at the end
    if (b.read > b.start) {
        std::memmove(b.start, b.read, pending);
        b.read = b.start;
        b.write = b.start + pending;
        return result;
    }
    // One incomplete message fills the whole buffer.
    if (b.capacity >= kReceiveBufferLimit)
        return ExtractResult::kTooLarge; // cannot happen: larger messages are refused up front
    const uint32_t grown = b.capacity + kReceiveBufferStep;
    auto* bigger = static_cast<uint8_t*>(std::malloc(grown));
    if (!bigger)
        return ExtractResult::kNoMemory;
    std::memcpy(bigger, b.start, b.capacity);
    std::free(b.start);
    b.start = b.read = bigger;
    b.write = bigger + b.capacity;
    b.capacity = grown;
    return result;
}

namespace {

// What a message's size field says about the stream. A message that the buffer
// could never hold would stall the stream for good: refused like one above
// the maximum.
ExtractResult check_size(uint32_t size, uint32_t max_receive_size) {
    if (size > max_receive_size || size > kReceiveBufferLimit)
        return ExtractResult::kTooLarge;
    if (size < 4)
        return ExtractResult::kTooSmall;
    return ExtractResult::kMessage;
}

} // namespace

ExtractResult cut_messages_at(const uint8_t* start, uint32_t available, uint32_t max_receive_size,
                              MessageRun& run) {
    const uint8_t* at = start;
    const uint8_t* const end = start + available;
    uint32_t count = 0;
    ExtractResult result = ExtractResult::kNeedMore;
    for (;;) {
        const uint32_t left = static_cast<uint32_t>(end - at);
        if (left < 4)
            break;
        const uint32_t size = wire::get_u32(at);
        const ExtractResult checked = check_size(size, max_receive_size);
        if (checked != ExtractResult::kMessage) {
            result = checked;
            break;
        }
        if (left < size)
            break;
        at += size;
        ++count;
    }
    run.data = start;
    run.length = static_cast<uint32_t>(at - start);
    run.count = count;
    return result;
}

ExtractResult cut_messages(const ReceiveBuffer& b, uint32_t max_receive_size, MessageRun& run) {
    return cut_messages_at(b.read, static_cast<uint32_t>(b.write - b.read), max_receive_size, run);
}

ExtractResult receive_buffer_consume(ReceiveBuffer& b, uint32_t length) {
    b.read += length;
    const uint32_t pending = static_cast<uint32_t>(b.write - b.read);
    if (pending == 0) {
        b.read = b.write = b.start;
        return ExtractResult::kNeedMore;
    }
    if (b.read > b.start) {
        std::memmove(b.start, b.read, pending);
        b.read = b.start;
        b.write = b.start + pending;
    }
    // The size field is whole and checked by the cut; a larger buffer is due
    // when the message that has begun does not fit.
    const uint32_t needed = pending >= 4 ? wire::get_u32(b.read) : 0;
    if (needed <= b.capacity || needed > kReceiveBufferLimit)
        return ExtractResult::kNeedMore;
    const uint32_t grown =
        (needed + kReceiveBufferStep - 1) / kReceiveBufferStep * kReceiveBufferStep;
    auto* bigger = static_cast<uint8_t*>(std::malloc(grown));
    if (!bigger)
        return ExtractResult::kNoMemory;
    std::memcpy(bigger, b.start, pending);
    std::free(b.start);
    b.start = b.read = bigger;
    b.write = bigger + pending;
    b.capacity = grown;
    return ExtractResult::kNeedMore;
}

ExtractResult extract_message(ReceiveBuffer& b, uint32_t max_receive_size, MessageRecord& record) {
    const uint32_t available = static_cast<uint32_t>(b.write - b.read);
    if (available < 4)
        return make_room(b, ExtractResult::kNeedMore);
    const uint32_t size = wire::get_u32(b.read);
    const ExtractResult checked = check_size(size, max_receive_size);
    if (checked == ExtractResult::kTooLarge)
        return ExtractResult::kTooLarge;
    if (checked == ExtractResult::kTooSmall)
        return make_room(b, ExtractResult::kTooSmall);
    if (size > record.capacity) {
        std::free(record.buffer);
        record.buffer = static_cast<uint8_t*>(std::malloc(size));
        record.capacity = record.buffer ? size : 0;
    }
    record.length = static_cast<int32_t>(size);
    if (!record.buffer)
        return make_room(b, ExtractResult::kNoMemory);
    if (available < size)
        return make_room(b, ExtractResult::kNeedMore);
    std::memcpy(record.buffer, b.read, size);
    b.read += size;
    if (b.read == b.write)
        b.read = b.write = b.start;
    return make_room(b, ExtractResult::kMessage);
}

} // namespace simwire
