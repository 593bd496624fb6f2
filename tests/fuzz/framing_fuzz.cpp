// Fuzz target for the stream framing. A libFuzzer target in a fuzz build
// (SIMWIRE_SANITIZE=fuzz, clang); otherwise its own main replays the inputs
// named on its command line or, given a count, runs that many generated
// inputs, which the sanitizer builds run as tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extract_reference.h"
#include "fuzz_input.h"
#include "protocol/framing.h"
#include "protocol/wire.h"

using namespace simwire;
using fuzz::check;
using fuzz::check_buffer;
using fuzz::Outcome;
using fuzz::with_extract;

namespace {

// Every whole message of a read cut in one run out of a growing buffer, then
// consumed; its reads are as large as the room allows, up to 64 KiB.
Outcome with_cutter(const uint8_t* data, size_t size, uint32_t max, size_t piece_seed) {
    Outcome out;
    ReceiveBuffer b;
    if (!receive_buffer_init(b)) {
        out.end = ExtractResult::kNoMemory;
        return out;
    }
    size_t at = 0, reads = 0;
    for (;;) {
        MessageRun run;
        const ExtractResult r = cut_messages(b, max, run);
        check(run.data == b.read, "a run that does not start at the read position");
        const uint8_t* p = run.data;
        for (uint32_t i = 0; i < run.count; ++i) {
            const uint32_t n = wire::get_u32(p);
            check(n >= 4 && n <= max, "message size outside the accepted range");
            check(p + n <= run.data + run.length, "a message beyond its run");
            out.messages.emplace_back(p, p + n);
            p += n;
        }
        check(p == run.data + run.length, "a run that is not the sum of its messages");
        check(run.data + run.length <= b.write, "a run beyond the bytes read");
        if (r != ExtractResult::kNeedMore) {
            out.end = r;
            break;
        }
        const ExtractResult consumed = receive_buffer_consume(b, run.length);
        check_buffer(b);
        if (consumed != ExtractResult::kNeedMore) {
            out.end = consumed;
            break;
        }
        if (at >= size)
            break;
        const uint32_t room = receive_buffer_free_room(b);
        check(room > 0, "a read would have no room");
        size_t n = (piece_seed * (++reads)) % 65537 + 1;
        if (n > room)
            n = room;
        if (n > size - at)
            n = size - at;
        std::memcpy(b.write, data + at, n);
        b.write += n;
        at += n;
    }
    receive_buffer_free(b);
    return out;
}

} // namespace

// Input: 4 bytes of maximum size, 1 byte of read-size seed, then the stream.
// Both cutters must give the same messages and stop at the same fault.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    uint32_t max = wire::get_u32(data) % (2 * kReceiveBufferLimit);
    const size_t piece_seed = data[4] + 1u;
    data += 5;
    size -= 5;

    const Outcome one = with_extract(data, size, max, piece_seed);
    const Outcome run = with_cutter(data, size, max, piece_seed);
    if (one.end == ExtractResult::kNoMemory || run.end == ExtractResult::kNoMemory)
        return 0;
    check(one.messages == run.messages, "the two cutters gave different messages");
    check(one.end == run.end, "the two cutters stopped differently");
    return 0;
}

#ifndef SIMWIRE_LIBFUZZER
// Generates streams of plausible messages with corrupted sizes mixed in.
int main(int argc, char** argv) {
    if (argc > 1 && (argv[1][0] < '0' || argv[1][0] > '9'))
        return fuzz::replay(argc, argv);
    const long iterations = argc > 1 ? std::atol(argv[1]) : 2000;
    uint64_t s = 0x9E3779B97F4A7C15ull;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    std::vector<uint8_t> input;
    for (long i = 0; i < iterations; ++i) {
        input.clear();
        const uint32_t max = (next() % 4 == 0) ? static_cast<uint32_t>(next()) : 41088;
        for (int k = 0; k < 4; ++k)
            input.push_back(static_cast<uint8_t>(max >> (8 * k)));
        input.push_back(static_cast<uint8_t>(next()));
        const int messages = static_cast<int>(next() % 12);
        for (int m = 0; m < messages; ++m) {
            uint32_t len = 12 + static_cast<uint32_t>(next() % (next() % 8 == 0 ? 9000 : 300));
            if (next() % 10 == 0)
                len = static_cast<uint32_t>(next() % 16); // tiny or zero
            if (next() % 50 == 0)
                len = static_cast<uint32_t>(next()); // wild
            const size_t start = input.size();
            const uint32_t body = len < 4 ? 4 : (len > 20000 ? 20000 : len);
            input.resize(start + body, static_cast<uint8_t>(m));
            wire::put_u32(input.data() + start, len);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("framing fuzz: %ld inputs, no invariant broken\n", iterations);
    return 0;
}
#endif
