#include "module/message_fields.h"

#include <cstring>

#include "module/message_copy.h"
#include "protocol/records.h"
#include "protocol/wire.h"

namespace simwire::module {

bool read_u32_within(const void* record, size_t offset, uint32_t* value) {
    const size_t length = copy_length(record);
    if (length < sizeof(uint32_t) || offset > length - sizeof(uint32_t))
        return false;
    *value = wire::get_u32(copy_bytes(record) + offset);
    return true;
}

bool application_name_within(const void* record, const char** text, size_t* count) {
    if (copy_length(record) < kApplicationNameOffset + kApplicationNameWidth)
        return false;
    const auto* field = reinterpret_cast<const char*>(copy_bytes(record) + kApplicationNameOffset);
    const void* nul = std::memchr(field, '\0', kApplicationNameWidth);
    *text = field;
    *count = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                            : kApplicationNameWidth;
    return true;
}

bool value_bytes_within(const void* record, uint64_t count, const uint8_t** bytes,
                        size_t* available) {
    const size_t length = copy_length(record);
    *available = length > kSimobjectDataValueOffset ? length - kSimobjectDataValueOffset : 0;
    if (count > *available)
        return false;
    *bytes = copy_bytes(record) + kSimobjectDataValueOffset;
    return true;
}

} // namespace simwire::module
