// Fuzz target for the stream framing. A libFuzzer target in a fuzz build
// (SIMWIRE_SANITIZE=fuzz, clang); otherwise its own main replays the inputs
// named on its command line or, given a count, runs that many generated
// inputs, which the sanitizer builds run as tests.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "protocol/framing.h"
#include "protocol/wire.h"
#include "stream_targets.h"

using namespace simwire;
using fuzz::check;
using fuzz::check_buffer;
using fuzz::Outcome;
using fuzz::StreamReads;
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
    StreamReads reads(data, size, piece_seed, 65537);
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
        if (reads.done())
            break;
        b.write += reads.read(b.write, receive_buffer_free_room(b));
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
    const fuzz::StreamShape shape{/*seed_bytes=*/1, /*most_messages=*/12, /*large=*/9000,
                                  /*wild_one_in=*/50, /*longest_body=*/20000};
    return fuzz::generated_main(argc, argv, "framing", 0x9E3779B97F4A7C15ull, shape);
}
#endif
