// The bounded reads of a copied message that the views make. Free of the
// interpreter: the binding turns a refused read into its ValueError, and the
// fuzz harness drives the same reads directly. Where each field lies is the
// protocol decoder's knowledge (protocol/messages.h); this adds only the
// reading of a copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/messages.h"

namespace simwire::module {

using Field = RecordField;

constexpr size_t kApplicationNameOffset = kOpenNameOffset;
constexpr size_t kApplicationNameWidth = kOpenNameWidth;

// The 32-bit field at `offset` of a copy (module/message_copy.h) into `value`;
// false, leaving `value` alone, when the field does not lie wholly within it.
bool read_u32_within(const void* record, size_t offset, uint32_t* value);

// The application name of an open reply: the bytes up to the first NUL of the
// 256-byte field (all 256 when there is none). False when the whole field
// does not lie within the copy.
bool application_name_within(const void* record, const char** text, size_t* count);

// The first `count` value bytes of an object-data message. `available` is
// always set to how many value bytes the copy holds; false when `count` is more.
bool value_bytes_within(const void* record, uint64_t count, const uint8_t** bytes,
                        size_t* available);

} // namespace simwire::module
