// The one copy that Sim.receive makes of each message.
//
// A copy is a length header followed by the bytes. A Message keeps its copy
// inline; its views point at the copy's first byte and read it as their
// record. A view of the wrong kind can therefore point at fewer bytes than its
// record has (a MsgOpen over a 24-byte event), so every read is bounded by the
// length in the header, never by the dwSize that the message claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/records.h"

namespace simwire::module {

// The header's size: the strictest alignment, so that the bytes start as
// aligned as the block that holds the copy.
constexpr size_t kCopyHeaderSize = alignof(std::max_align_t);

// How many bytes of a message lent by the client are copied: `lent_size`, or
// fewer when the message's own dwSize says so (the library lends exactly
// dwSize bytes; the smaller of the two is what may safely be read).
size_t copied_length(const uint8_t* lent, uint32_t lent_size);

// The size of a block that holds a copy of `length` bytes: never fewer bytes
// than the header and one, so that even an empty copy has a distinct address.
size_t copy_block_size(size_t length);

// Writes the copy of `length` bytes (from copied_length) into `block`, which
// holds copy_block_size(length) bytes; returns the copy's first byte.
void* fill_copy(void* block, const uint8_t* lent, size_t length);

// A copy in a block of its own on the heap. Throws std::bad_alloc when no
// memory is left. Free of the interpreter, so that the fuzz harness drives the
// copy and the reads as the binding does.
std::shared_ptr<SIM_RECV> copy_message(const uint8_t* lent, uint32_t lent_size);

// The copied bytes and their count, from the start of a copy as a view holds it.
const uint8_t* copy_bytes(const void* record);
size_t copy_length(const void* record);

} // namespace simwire::module
