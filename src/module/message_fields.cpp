/*
 * Each read hands the copy's bytes and the length from its header to the protocol decoder, which
 * checks the bounds.
 */
#include "module/message_fields.h"

#include "module/message_copy.h"

namespace simwire::module {

bool read_u32_within(const void* record, size_t offset, uint32_t* value) {
    return read_field(copy_bytes(record), copy_length(record), offset, *value);
}

bool application_name_within(const void* record, const char** text, size_t* count) {
    std::string_view name;
    if (!decode_open_name(copy_bytes(record), copy_length(record), name))
        return false;
    *text = name.data();
    *count = name.size();
    return true;
}

bool value_bytes_within(const void* record, uint64_t count, const uint8_t** bytes,
                        size_t* available) {
    ObjectDataMessage data;
    *available = 0;
    if (decode_object_data(copy_bytes(record), copy_length(record), data))
        *available = data.value_size;
    // A message that does not decode leaves 0 available: a `count` of 0 still succeeds, while 1 is
    // refused before `bytes` is set.
    if (count > *available)
        return false;
    *bytes = copy_bytes(record) + kObjectDataValueOffset;
    return true;
}

} // namespace simwire::module
