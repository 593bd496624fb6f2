#include "module/message_copy.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/wire.h"

namespace simwire::module {

static_assert(kCopyHeaderSize >= sizeof(size_t), "the header holds the length");

size_t copied_length(const uint8_t* lent, uint32_t lent_size) {
    size_t length = lent_size;
    if (lent_size >= sizeof(uint32_t))
        length = std::min<size_t>(length, wire::get_u32(lent));
    return length;
}

size_t copy_block_size(size_t length) { return kCopyHeaderSize + std::max<size_t>(length, 1); }

void* fill_copy(void* block, const uint8_t* lent, size_t length) {
    // Written and read byte-wise: a block from the interpreter's allocator
    // may be less aligned than the header's size suggests.
    auto* bytes = static_cast<unsigned char*>(block);
    std::memcpy(bytes, &length, sizeof(length));
    if (length != 0)
        std::memcpy(bytes + kCopyHeaderSize, lent, length);
    return bytes + kCopyHeaderSize;
}

std::shared_ptr<SIM_RECV> copy_message(const uint8_t* lent, uint32_t lent_size) {
    const size_t length = copied_length(lent, lent_size);
    auto* block = new (std::nothrow) unsigned char[copy_block_size(length)];
    if (block == nullptr)
        throw std::bad_alloc();
    void* record = fill_copy(block, lent, length);
    // The shared owner frees the block (deleting it if its own record cannot
    // be allocated); the returned pointer aliases the bytes after the header.
    std::shared_ptr<unsigned char> owner(block, std::default_delete<unsigned char[]>());
    return std::shared_ptr<SIM_RECV>(owner, static_cast<SIM_RECV*>(record));
}

const uint8_t* copy_bytes(const void* record) { return static_cast<const uint8_t*>(record); }

size_t copy_length(const void* record) {
    size_t length = 0;
    std::memcpy(&length, static_cast<const unsigned char*>(record) - kCopyHeaderSize,
                sizeof(length));
    return length;
}

} // namespace simwire::module
