/*
 * Builds and reads little-endian message bytes for the tests. The builders write through one
 * helper that does not check bounds, so each sizes its buffer first. The readers use at(), which
 * throws when a message is shorter than expected.
 */
#include "support/bytes.h"

#include <cstdio>

namespace simwire::test {

uint32_t u32_at(const Bytes& b, size_t o) {
    return static_cast<uint32_t>(b.at(o)) | static_cast<uint32_t>(b.at(o + 1)) << 8 |
           static_cast<uint32_t>(b.at(o + 2)) << 16 | static_cast<uint32_t>(b.at(o + 3)) << 24;
}

bool all_zero(const Bytes& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b.at(i) != 0)
            return false;
    return true;
}

static void put(Bytes& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes make_message(uint32_t size, uint32_t id) {
    // The buffer holds at least the 12 header bytes while they are written; the resize at the end
    // then cuts it, so a size of 5 gives a header broken off after 5 bytes.
    Bytes b(size < 12 ? 12 : size);
    for (size_t i = 12; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 7 + id);
    put(b, 0, size);
    put(b, 4, 1);
    put(b, 8, id);
    b.resize(size);
    return b;
}

Bytes size_field(uint32_t size) {
    Bytes b(4);
    put(b, 0, size);
    return b;
}

std::string hex(const Bytes& b, size_t from, size_t to) {
    std::string out;
    char cell[4];
    for (size_t i = from; i < to && i < b.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", b[i]);
        out += cell;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

} // namespace simwire::test
