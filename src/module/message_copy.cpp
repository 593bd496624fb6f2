#include "module/message_copy.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/wire.h"

namespace simwire::module {
namespace {

// The length header before the bytes; a multiple of the strictest alignment so
// that the bytes start as aligned as the allocation.
struct alignas(alignof(std::max_align_t)) CopyHeader {
    size_t length;
};

const CopyHeader* header_of(const void* record) {
    return reinterpret_cast<const CopyHeader*>(static_cast<const unsigned char*>(record) -
                                               sizeof(CopyHeader));
}

} // namespace

std::shared_ptr<SIM_RECV> copy_message(const uint8_t* lent, uint32_t lent_size) {
    size_t length = lent_size;
    if (lent_size >= sizeof(uint32_t)) {
        length = std::min<size_t>(length, wire::get_u32(lent));
    }

    // One block: header and bytes. Never fewer bytes than a header so that
    // even an empty copy has a distinct address.
    auto* block = new (std::nothrow) unsigned char[sizeof(CopyHeader) + std::max<size_t>(length, 1)];
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    new (block) CopyHeader{length};
    std::memcpy(block + sizeof(CopyHeader), lent, length);

    // The shared owner frees the block (deleting it if its own record cannot
    // be allocated); the returned pointer aliases the bytes after the header.
    std::shared_ptr<unsigned char> owner(block, std::default_delete<unsigned char[]>());
    return std::shared_ptr<SIM_RECV>(owner,
                                     reinterpret_cast<SIM_RECV*>(block + sizeof(CopyHeader)));
}

const uint8_t* copy_bytes(const void* record) {
    return static_cast<const uint8_t*>(record);
}

size_t copy_length(const void* record) {
    return header_of(record)->length;
}

} // namespace simwire::module
