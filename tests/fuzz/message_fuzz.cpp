// Fuzz target for the Python module's message copy and the bounded reads that
// its views make. Input: one byte that picks the get_bytes counts, then the
// message as the client lends it. Every read must either land wholly inside
// the copy, with the bytes the message holds there, or be refused.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "module/message_copy.h"
#include "module/message_fields.h"
#include "protocol/wire.h"

using namespace simwire;
using namespace simwire::module;
using fuzz::check;

namespace {

// The length a copy must have: the lent bytes, cut to the message's own size.
size_t expected_length(const uint8_t* lent, size_t size) {
    if (size < 4)
        return size;
    return std::min<size_t>(size, wire::get_u32(lent));
}

template <size_t Count>
void read_fields(const void* record, const uint8_t* lent, size_t length,
                 const Field (&fields)[Count]) {
    for (const Field& field : fields) {
        uint32_t value = 0xA5A5A5A5u;
        const bool inside = field.offset + 4 <= length;
        check(read_u32_within(record, field.offset, &value) == inside,
              "a field read accepted beyond the copy or refused inside it");
        if (inside)
            check(value == wire::get_u32(lent + field.offset), "a field read the wrong bytes");
        else
            check(value == 0xA5A5A5A5u, "a refused field read changed its output");
    }
}

void read_name(const void* record, const uint8_t* lent, size_t length) {
    const char* text = nullptr;
    size_t count = 0;
    const bool inside = length >= kApplicationNameOffset + kApplicationNameWidth;
    check(application_name_within(record, &text, &count) == inside,
          "the name read accepted beyond the copy or refused inside it");
    if (!inside)
        return;
    check(count <= kApplicationNameWidth, "the name runs past its field");
    check(std::memcmp(text, lent + kApplicationNameOffset, count) == 0, "the name's bytes differ");
    check(std::memchr(text, '\0', count) == nullptr, "the name holds a NUL");
    check(count == kApplicationNameWidth || text[count] == '\0', "the name stops before its NUL");
}

void read_values(const void* record, const uint8_t* lent, size_t length, uint8_t seed) {
    const size_t held = length > kSimobjectDataValueOffset ? length - kSimobjectDataValueOffset : 0;
    const uint64_t counts[] = {0, seed, held, held + 1, uint64_t{1} << 32, ~uint64_t{0}};
    for (uint64_t count : counts) {
        const uint8_t* bytes = nullptr;
        size_t available = ~size_t{0};
        const bool inside = count <= held;
        check(value_bytes_within(record, count, &bytes, &available) == inside,
              "get_bytes accepted beyond the copy or refused inside it");
        check(available == held, "get_bytes miscounts the value bytes");
        if (inside && count > 0)
            check(std::memcmp(bytes, lent + kSimobjectDataValueOffset, count) == 0,
                  "get_bytes read the wrong bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size);
    const uint8_t seed = input.byte();
    // The lent bytes in a block of their own size, so that any read past
    // them, by the copy or by the checks, is caught by the sanitizer.
    const size_t lent_size = input.rest_size();
    std::unique_ptr<uint8_t[]> lent(new uint8_t[lent_size == 0 ? 1 : lent_size]);
    if (lent_size > 0)
        std::memcpy(lent.get(), input.rest(), lent_size);

    const std::shared_ptr<SIM_RECV> copy =
        copy_message(lent.get(), static_cast<uint32_t>(lent_size));
    check(copy != nullptr, "no copy");
    const void* record = copy.get();
    const size_t length = copy_length(record);
    check(length == expected_length(lent.get(), lent_size), "the copy has the wrong length");
    check(length == 0 || std::memcmp(copy_bytes(record), lent.get(), length) == 0,
          "the copy's bytes differ");
    // The client reuses the lent bytes once receive returns: the reads below
    // must touch only the copy, which the sanitizer sees once they are freed.
    lent.reset();
    const uint8_t* original = input.rest();

    // Every view reads the same copy: the header, then each record's fields,
    // whatever the message's kind, as a caller may pick the wrong view.
    read_fields(record, original, length, kHeaderFields);
    read_fields(record, original, length, kOpenFields);
    read_fields(record, original, length, kExceptionFields);
    read_fields(record, original, length, kEventFields);
    read_fields(record, original, length, kSimobjectDataFields);
    read_name(record, original, length);
    read_values(record, original, length, seed);

    // A view outlives the message it came from: only the shared copy remains.
    std::shared_ptr<SIM_RECV_EVENT> view(copy, reinterpret_cast<SIM_RECV_EVENT*>(copy.get()));
    std::shared_ptr<SIM_RECV> released = copy;
    released.reset();
    read_fields(view.get(), original, length, kEventFields);
    return 0;
}
