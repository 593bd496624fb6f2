// The reference that the stream cutters are checked against: one message at
// a time out of a growing buffer, as the host link and older readers take
// them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "protocol/framing.h"
#include "protocol/wire.h"

namespace simwire::fuzz {

// What a cutter made of a stream: its messages, and what ended it.
struct Outcome {
    std::vector<std::vector<uint8_t>> messages;
    ExtractResult end = ExtractResult::kNeedMore;
};

inline void check_buffer(const ReceiveBuffer& b) {
    check(b.start <= b.read && b.read <= b.write && b.write <= b.start + b.capacity,
          "buffer pointers out of order");
    check(b.capacity <= kReceiveBufferLimit, "buffer beyond its limit");
}

// One message at a time, as the host link and older readers take them.
inline Outcome with_extract(const uint8_t* data, size_t size, uint32_t max, size_t piece_seed) {
    Outcome out;
    ReceiveBuffer b;
    MessageRecord record;
    if (!receive_buffer_init(b)) {
        out.end = ExtractResult::kNoMemory;
        return out;
    }
    size_t at = 0, reads = 0;
    bool done = false;
    while (at < size && !done) {
        const uint32_t room = receive_buffer_free_room(b);
        check(room > 0, "a read would have no room");
        size_t n = (piece_seed * (++reads)) % 4099 + 1;
        if (n > room)
            n = room;
        if (n > size - at)
            n = size - at;
        std::memcpy(b.write, data + at, n);
        b.write += n;
        at += n;
        for (;;) {
            ExtractResult r = extract_message(b, max, record);
            check_buffer(b);
            if (r == ExtractResult::kMessage) {
                check(record.length >= 4 && static_cast<uint32_t>(record.length) <= max,
                      "message size outside the accepted range");
                check(wire::get_u32(record.buffer) == static_cast<uint32_t>(record.length),
                      "message does not start with its size");
                out.messages.emplace_back(record.buffer, record.buffer + record.length);
                message_record_clear(record);
                continue;
            }
            if (r != ExtractResult::kNeedMore) {
                out.end = r;
                done = true;
            }
            break;
        }
    }
    message_record_clear(record);
    receive_buffer_free(b);
    return out;
}

} // namespace simwire::fuzz
