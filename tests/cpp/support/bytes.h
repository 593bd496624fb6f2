// Small helpers for building and checking wire bytes in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simwire::test {

using Bytes = std::vector<uint8_t>;

uint32_t u32_at(const Bytes& bytes, size_t offset);
// True when every byte in [from, to) is zero.
bool all_zero(const Bytes& bytes, size_t from, size_t to);
// A message of `size` bytes with the header {size, version 1, id}; the body
// counts up so that reassembly mistakes show.
Bytes make_message(uint32_t size, uint32_t id);
// The header of a message whose size field claims `size` (the body may be absent).
Bytes size_field(uint32_t size);
std::string hex(const Bytes& bytes, size_t from, size_t to);

} // namespace simwire::test
