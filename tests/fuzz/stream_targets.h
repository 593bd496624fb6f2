// What the stream targets (framing, receive_blocks) share: the reference that
// their cutters are checked against, one message at a time out of a growing
// buffer, as the host link and older readers take them; the reads that feed a
// stream in pieces of seeded sizes; and the streams that their drivers
// without libFuzzer generate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "protocol/framing.h"
#include "protocol/wire.h"

namespace simwire::fuzz {

// What a cutter made of a stream: its messages, and what ended it.
struct Outcome {
    std::vector<std::vector<uint8_t>> messages;
    ExtractResult end = ExtractResult::kNeedMore;
};

inline void check_buffer(const ReceiveBuffer& b) {
    check(b.start <= b.read && b.read <= b.write && b.write <= b.start + b.capacity,
          "buffer pointers out of order");
    check(b.capacity <= kReceiveBufferLimit, "buffer beyond its limit");
}

// A stream handed over in reads of 1 to `longest` bytes, their sizes drawn
// from the seed: the same seed cuts the same stream at the same places for
// every cutter, so that each meets messages split across reads.
class StreamReads {
public:
    StreamReads(const uint8_t* data, size_t size, size_t piece_seed, size_t longest)
        : data_(data), size_(size), piece_seed_(piece_seed), longest_(longest) {}

    bool done() const { return at_ >= size_; }
    size_t reads() const { return reads_; }

    // Copies the next read to `to`, which has `room` bytes free; its length.
    size_t read(uint8_t* to, uint32_t room) {
        check(room > 0, "a read would have no room");
        const size_t n =
            std::min({(piece_seed_ * (++reads_)) % longest_ + 1, size_t{room}, size_ - at_});
        std::memcpy(to, data_ + at_, n);
        at_ += n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_seed_;
    size_t longest_;
    size_t at_ = 0;
    size_t reads_ = 0;
};

// One message at a time, as the host link and older readers take them.
inline Outcome with_extract(const uint8_t* data, size_t size, uint32_t max, size_t piece_seed) {
    Outcome out;
    ReceiveBuffer b;
    MessageRecord record;
    if (!receive_buffer_init(b)) {
        out.end = ExtractResult::kNoMemory;
        return out;
    }
    StreamReads reads(data, size, piece_seed, 4099);
    bool done = false;
    while (!reads.done() && !done) {
        b.write += reads.read(b.write, receive_buffer_free_room(b));
        for (;;) {
            ExtractResult r = extract_message(b, max, record);
            check_buffer(b);
            if (r == ExtractResult::kMessage) {
                check(record.length >= 4 && static_cast<uint32_t>(record.length) <= max,
                      "message size outside the accepted range");
                check(wire::get_u32(record.buffer) == static_cast<uint32_t>(record.length),
                      "message does not start with its size");
                out.messages.emplace_back(record.buffer, record.buffer + record.length);
                message_record_clear(record);
                continue;
            }
            if (r != ExtractResult::kNeedMore) {
                out.end = r;
                done = true;
            }
            break;
        }
    }
    message_record_clear(record);
    receive_buffer_free(b);
    return out;
}

// xorshift64, for the generated inputs: the same run every time.
class Xorshift {
public:
    explicit Xorshift(uint64_t seed) : s_(seed) {}
    uint64_t operator()() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }

private:
    uint64_t s_;
};

// How a generated stream is made: up to `most_messages` messages of 12 bytes
// and up to 300 more (one in 8: up to `large` more), with corrupted sizes
// mixed in: one in 10 too small for a header, one in `wild_one_in` any size;
// each written as its size field and at most `longest_body` bytes in all.
struct StreamShape {
    int seed_bytes; // after the maximum size, before the stream
    uint64_t most_messages;
    uint32_t large;
    uint64_t wild_one_in;
    uint32_t longest_body;
};

// An input of the stream targets: 4 bytes of maximum size (mostly the
// protocol's, else anything), the seed bytes, then the stream.
inline void generate_stream(Xorshift& next, const StreamShape& shape, std::vector<uint8_t>& input) {
    input.clear();
    const uint32_t max = (next() % 4 == 0) ? static_cast<uint32_t>(next()) : 41088;
    for (int k = 0; k < 4; ++k)
        input.push_back(static_cast<uint8_t>(max >> (8 * k)));
    for (int k = 0; k < shape.seed_bytes; ++k)
        input.push_back(static_cast<uint8_t>(next()));
    const int messages = static_cast<int>(next() % shape.most_messages);
    for (int m = 0; m < messages; ++m) {
        uint32_t len = 12 + static_cast<uint32_t>(next() % (next() % 8 == 0 ? shape.large : 300));
        if (next() % 10 == 0)
            len = static_cast<uint32_t>(next() % 16); // tiny or zero
        if (next() % shape.wild_one_in == 0)
            len = static_cast<uint32_t>(next()); // wild
        const size_t start = input.size();
        const uint32_t body = len < 4 ? 4 : (len > shape.longest_body ? shape.longest_body : len);
        input.resize(start + body, static_cast<uint8_t>(m));
        wire::put_u32(input.data() + start, len);
    }
}

// The main of a stream target without libFuzzer: replays the inputs named on
// its command line or, given a count (else 2000), runs that many generated
// inputs.
inline int generated_main(int argc, char** argv, const char* name, uint64_t seed,
                          const StreamShape& shape) {
    if (argc > 1 && (argv[1][0] < '0' || argv[1][0] > '9'))
        return replay(argc, argv);
    const long iterations = argc > 1 ? std::atol(argv[1]) : 2000;
    Xorshift next(seed);
    std::vector<uint8_t> input;
    for (long i = 0; i < iterations; ++i) {
        generate_stream(next, shape, input);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%s fuzz: %ld inputs, no invariant broken\n", name, iterations);
    return 0;
}

} // namespace simwire::fuzz
