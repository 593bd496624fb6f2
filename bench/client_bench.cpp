// Prints figures for the hot paths, each next to its reference measured in
// the same run: messages through the whole receive path (read completions,
// framing, dispatch queue, the caller's take) against a plain read-and-cut
// loop on the same kind of socket stream from the same writer; resident
// memory over a long stream; cutting messages out of the stream; requests
// written to a peer. Figures only: nothing here passes or fails.
//
//   client_bench [--smoke] [--receive-only]
//     --smoke: small counts, a few seconds
//     --receive-only: the receive path's lines alone (scripts/bench.sh sets
//     them beside the same lines of client_bench_portable, the program over
//     the portable POSIX backend)
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/client_api.h"
#include "platform/posix/io_object.h"
#include "protocol/framing.h"
#include "protocol/wire.h"
#include "support/bytes.h"
#include "support/client_fixture.h"

#include "bench_common.h"

using namespace simwire;
using bench::Clock;
using bench::resident_kib;
using bench::seconds_since;

namespace {

bool g_smoke = false;

// About 64 KiB of whole messages of `size` bytes, each with its id.
test::Bytes message_batch(uint32_t size, uint32_t* per_batch) {
    const test::Bytes one = test::make_message(size, SIM_RECV_ID_SIMOBJECT_DATA);
    *per_batch = std::max<uint32_t>(1, 65536 / size);
    test::Bytes batch;
    for (uint32_t i = 0; i < *per_batch; ++i)
        batch.insert(batch.end(), one.begin(), one.end());
    return batch;
}

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The peer writes `messages` messages (whole batches) as fast as the reader
// takes them; `writer_cpu` (optional) gets the CPU seconds that it spent.
std::thread start_writer(test::TestPeer& peer, uint32_t size, uint64_t messages,
                         double* writer_cpu = nullptr) {
    return std::thread([&peer, size, messages, writer_cpu] {
        const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        uint32_t per_batch;
        const test::Bytes batch = message_batch(size, &per_batch);
        for (uint64_t sent = 0; sent < messages; sent += per_batch)
            if (!peer.send(batch))
                break;
        if (writer_cpu)
            *writer_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });
}

struct Rate {
    double messages_per_s;
    double bytes_per_s;
    double cpu_ns = 0; // CPU per message of the receiving side: the process's less the writer's
};

// CPU of the process from `start`, less what the writer spent, per message.
double receiving_cpu_ns(double start, double writer_cpu, uint64_t messages) {
    const double spent = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start - writer_cpu;
    return messages ? spent / double(messages) * 1e9 : 0;
}

// The reference: a plain blocking read loop that cuts the same messages out
// of the same kind of stream and touches each one's id.
Rate c_loop(test::Transport transport, uint32_t size, uint64_t messages) {
    test::ConnectedPair pair = test::make_connected_pair(transport);
    int fd = -1;
    platform::posix::with_io_fd(pair.handle, [&fd](int raw) { fd = dup(raw); });
    double writer_cpu = 0;
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::thread writer = start_writer(pair.peer, size, messages, &writer_cpu);
    uint64_t ids = 0;
    const auto start = Clock::now();
    const uint64_t taken = bench::read_and_cut(
        fd, messages, 12, [&ids](const uint8_t* message) { ids += wire::get_u32(message + 8); });
    const double s = seconds_since(start);
    writer.join();
    const double cpu_ns = receiving_cpu_ns(cpu_start, writer_cpu, taken);
    close(fd);
    platform::close_pipe(pair.handle);
    if (ids == 0)
        std::printf("(no messages)\n");
    return {taken / s, taken * double(size) / s, cpu_ns};
}

// Messages from the peer through the whole receive path to the caller's take,
// which waits on its event only when the queue is empty. `rss` (optional)
// gets the resident memory after a tenth of the messages and at the end.
Rate library_loop(test::Transport transport, uint32_t size, uint64_t messages,
                  long* rss_early = nullptr, long* rss_late = nullptr) {
    auto c = test::connect_client_to_peer(transport);
    double writer_cpu = 0;
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::thread writer = start_writer(c.peer, size, messages, &writer_cpu);
    uint64_t taken = 0, ids = 0;
    const auto start = Clock::now();
    while (taken < messages) {
        const uint8_t* m;
        uint32_t n;
        if (client_get_next_dispatch(c.client, &m, &n) == kOk) {
            ids += wire::get_u32(m + 8);
            if (++taken == messages / 10 && rss_early)
                *rss_early = resident_kib();
        } else if (is_failed(c.client)) {
            break;
        } else {
            c.wait_event(1000);
        }
    }
    const double s = seconds_since(start);
    if (rss_late)
        *rss_late = resident_kib();
    writer.join();
    const double cpu_ns = receiving_cpu_ns(cpu_start, writer_cpu, taken);
    if (ids == 0)
        std::printf("(no messages)\n");
    return {taken / s, taken * double(size) / s, cpu_ns};
}

struct Spread {
    double median, low, high;
};

Spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// Three rounds, each the reference then the library on fresh connections:
// the medians, and the ratios' spread over the rounds.
void compare_receive(test::Transport transport, uint32_t size, uint64_t messages) {
    std::vector<double> rates, reference_rates, cpu, reference_cpu, rate_ratio, cpu_ratio;
    double bytes = 0, reference_bytes = 0;
    for (int round = 0; round < 3; ++round) {
        const Rate reference = c_loop(transport, size, messages);
        const Rate library = library_loop(transport, size, messages);
        rates.push_back(library.messages_per_s);
        reference_rates.push_back(reference.messages_per_s);
        cpu.push_back(library.cpu_ns);
        reference_cpu.push_back(reference.cpu_ns);
        rate_ratio.push_back(library.messages_per_s / reference.messages_per_s);
        cpu_ratio.push_back(reference.cpu_ns > 0 ? library.cpu_ns / reference.cpu_ns : 0);
        bytes = std::max(bytes, library.bytes_per_s);
        reference_bytes = std::max(reference_bytes, reference.bytes_per_s);
    }
    const Spread rate = spread_of(rate_ratio), cpu_spread = spread_of(cpu_ratio);
    std::printf(
        "receive %5u-byte messages, %-4s  library %10.0f msg/s %8.1f MB/s | C read-and-cut loop "
        "%10.0f msg/s %8.1f MB/s | ratio %.3f (%.3f-%.3f)\n",
        size, test::transport_name(transport), spread_of(rates).median, bytes / 1e6,
        spread_of(reference_rates).median, reference_bytes / 1e6, rate.median, rate.low, rate.high);
    std::printf("  CPU per message: library %8.1f ns | C read-and-cut loop %8.1f ns | ratio %.2f "
                "(%.2f-%.2f) (median of 3, spread)\n",
                spread_of(cpu).median, spread_of(reference_cpu).median, cpu_spread.median,
                cpu_spread.low, cpu_spread.high);
}

void long_stream(uint64_t messages) {
    long early = 0, late = 0;
    const long before = resident_kib();
    const Rate r = library_loop(test::Transport::kPipe, 48, messages, &early, &late);
    std::printf(
        "resident memory over %llu 48-byte messages (%.0f msg/s): %ld KiB at the start, "
        "%ld KiB after a tenth, %ld KiB at the end | growth after the first tenth %+ld KiB, "
        "ratio end/tenth %.3f\n",
        static_cast<unsigned long long>(messages), r.messages_per_s, before, early, late,
        late - early, early ? double(late) / early : 0.0);
}

// Stream framing alone: messages of `size` bytes fed in reads of 2048 bytes.
void bench_framing(uint32_t size) {
    const uint64_t messages = (g_smoke ? 4u : 64u) * 1024 * 1024 / size;
    std::vector<uint8_t> stream;
    test::Bytes one = test::make_message(size, 8);
    for (int i = 0; i < 64; ++i)
        stream.insert(stream.end(), one.begin(), one.end());
    ReceiveBuffer b;
    MessageRecord record;
    receive_buffer_init(b);
    size_t at = 0, taken = 0, bytes = 0;
    const auto start = Clock::now();
    while (taken < messages) {
        const uint32_t n = std::min<uint32_t>(receive_buffer_free_room(b), 2048);
        const size_t chunk = std::min<size_t>(n, stream.size() - at);
        std::memcpy(b.write, stream.data() + at, chunk);
        b.write += chunk;
        at = (at + chunk) % stream.size();
        while (extract_message(b, 41088, record) == ExtractResult::kMessage) {
            ++taken;
            bytes += record.length;
            message_record_clear(record);
        }
    }
    const double s = seconds_since(start);
    std::printf("framing alone %5u-byte messages: %10.0f msg/s %8.1f MB/s\n", size, taken / s,
                bytes / s / 1e6);
    receive_buffer_free(b);
}

// Requests encoded and written to a peer that reads as fast as it can. A
// request refused because the send queue is full is asked again once the
// writes have made room: every request reaches the peer.
void bench_requests(test::Transport transport) {
    auto c = test::connect_client_to_peer(transport);
    const int requests = g_smoke ? 20000 : 200000;
    std::thread reader([&] { c.peer.receive(size_t(48) * requests, 60000); });
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        while (client_request_data_on_sim_object(c.client, i, 1, 0, SIM_PERIOD_SECOND, 0, 0, 0,
                                                 0) == kSendQueueFull)
            std::this_thread::yield();
    }
    const double queued = seconds_since(start);
    reader.join();
    const double s = seconds_since(start);
    std::printf("requests 48-byte, %-4s: %10.0f requests/s queued, %10.0f/s on the wire\n",
                test::transport_name(transport), requests / queued, requests / s);
}

} // namespace

int main(int argc, char** argv) {
    bool receive_only = false;
    for (int i = 1; i < argc; ++i) {
        g_smoke = g_smoke || std::string(argv[i]) == "--smoke";
        receive_only = receive_only || std::string(argv[i]) == "--receive-only";
    }
    test::ScopedPipeDir pipes;
    const uint64_t small = g_smoke ? 200000 : 20000000;
    const uint64_t large = g_smoke ? 20000 : 2000000;
    const uint64_t huge = g_smoke ? 2000 : 200000;
    std::printf("== C++ receive path (one writer thread, the reader on this thread)\n");
    compare_receive(test::Transport::kPipe, 48, small);
    compare_receive(test::Transport::kPipe, 1024, large);
    compare_receive(test::Transport::kPipe, 16384, huge);
    compare_receive(test::Transport::kTcp4, 48, small);
    compare_receive(test::Transport::kTcp4, 1024, large);
    if (receive_only)
        return 0;
    long_stream(g_smoke ? 500000 : 10000000);
    std::printf("== other paths\n");
    for (uint32_t size : {24u, 308u, 4096u})
        bench_framing(size);
    bench_requests(test::Transport::kPipe);
    bench_requests(test::Transport::kTcp4);
    return 0;
}
