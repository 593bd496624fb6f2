// The one copy that Sim.receive makes of each message.
//
// A Message and every view taken from it share this copy through one
// reference count; the views are pybind11 classes held by std::shared_ptr
// pointing at the first byte of the copy, typed as their record. A view of the
// wrong kind can therefore point at fewer bytes than its record has (a MsgOpen
// over a 24-byte event), so the copy keeps its true length in a small header
// just before the bytes, and every read is bounded by that length, never by
// the dwSize that the message claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/records.h"

namespace simwire::module {

// Copies a message lent by the client. The copy holds `lent_size` bytes, or
// fewer when the message's own dwSize says so (the library lends exactly dwSize
// bytes; the smaller of the two is what may safely be read). Throws
// std::bad_alloc when no memory is left. Safe without the interpreter lock.
// Free of the interpreter, so that the fuzz harness drives it as the binding does.
std::shared_ptr<SIM_RECV> copy_message(const uint8_t* lent, uint32_t lent_size);

// The copied bytes and their count, from the start of a copy as a view holds it.
const uint8_t* copy_bytes(const void* record);
size_t copy_length(const void* record);

// The two below belong to the binding (message.cpp): they raise Python errors.
// The bounded reads without them are in module/message_fields.h.

// The 32-bit field at `offset` of the copy. Raises ValueError naming `field`
// (for example "MsgOpen.dwServerBuildMinor") and the message's length when the
// field does not lie wholly within the copy.
uint32_t read_field(const void* record, size_t offset, const char* field);

// Raises ValueError: "<field> lies beyond the <length>-byte message".
[[noreturn]] void throw_beyond_message(const char* field, size_t length);

} // namespace simwire::module
