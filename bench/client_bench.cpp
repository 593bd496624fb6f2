// Prints figures for the hot paths: cutting messages out of the stream,
// encoding and sending requests, and messages through the whole receive path
// over a real connection. Figures only: nothing here passes or fails.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/client_api.h"
#include "client/framing.h"
#include "protocol/wire.h"
#include "support/bytes.h"
#include "support/client_fixture.h"

using namespace simwire;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Stream framing alone: messages of `size` bytes fed in reads of 2048 bytes.
static void bench_framing(uint32_t size) {
    const int messages = static_cast<int>(64u * 1024 * 1024 / size);
    std::vector<uint8_t> stream;
    test::Bytes one = test::make_message(size, 8);
    for (int i = 0; i < 64; ++i)
        stream.insert(stream.end(), one.begin(), one.end());
    ReceiveBuffer b;
    MessageRecord record;
    receive_buffer_init(b);
    size_t at = 0, taken = 0, bytes = 0;
    const auto start = Clock::now();
    while (taken < static_cast<size_t>(messages)) {
        const uint32_t n = std::min<uint32_t>(receive_buffer_free_room(b), 2048);
        const size_t chunk = std::min<size_t>(n, stream.size() - at);
        std::memcpy(b.write, stream.data() + at, chunk);
        b.write += chunk;
        at = (at + chunk) % stream.size();
        while (extract_message(b, 41088, record) == kExtractMessage) {
            ++taken;
            bytes += record.length;
            message_record_clear(record);
        }
    }
    const double s = seconds_since(start);
    std::printf("framing      %6u-byte messages: %9.0f messages/s  %7.1f MB/s\n", size,
                taken / s, bytes / s / 1e6);
    receive_buffer_free(b);
}

// Requests encoded and written to a peer that reads as fast as it can.
static void bench_requests(test::Transport transport) {
    auto c = test::connect_client_to_peer(transport);
    constexpr int kRequests = 200000;
    std::thread reader([&] { c.peer.receive(size_t(48) * kRequests, 60000); });
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i)
        client_request_data_on_sim_object(c.client, i, 1, 0, SIM_PERIOD_SECOND, 0, 0, 0, 0);
    const double queued = seconds_since(start);
    reader.join();
    const double s = seconds_since(start);
    std::printf("requests     48-byte, %-4s:       %9.0f requests/s queued, %9.0f/s on the wire\n",
                test::transport_name(transport), kRequests / queued, kRequests / s);
}

// Messages from the peer through read completions, framing, the dispatch
// queue and the caller's take.
static void bench_receive(test::Transport transport, uint32_t size) {
    auto c = test::connect_client_to_peer(transport);
    constexpr int kMessages = 100000;
    test::Bytes batch;
    test::Bytes one = test::make_message(size, 8);
    for (int i = 0; i < 100; ++i)
        batch.insert(batch.end(), one.begin(), one.end());
    std::thread writer([&] {
        for (int i = 0; i < kMessages / 100; ++i)
            c.peer.send(batch);
    });
    const auto start = Clock::now();
    int taken = 0;
    while (taken < kMessages) {
        const uint8_t* m;
        uint32_t n;
        if (client_get_next_dispatch(c.client, &m, &n) == kOk)
            ++taken;
        else
            c.wait_event(1000);
    }
    const double s = seconds_since(start);
    writer.join();
    std::printf("receive      %4u-byte, %-4s:       %9.0f messages/s  %7.1f MB/s\n", size,
                test::transport_name(transport), taken / s, taken * double(size) / s / 1e6);
}

int main() {
    test::ScopedPipeDir pipes;
    for (uint32_t size : {24u, 308u, 4096u})
        bench_framing(size);
    bench_requests(test::Transport::kPipe);
    bench_requests(test::Transport::kTcp4);
    bench_receive(test::Transport::kPipe, 48);
    bench_receive(test::Transport::kTcp4, 48);
    bench_receive(test::Transport::kPipe, 1024);
    return 0;
}
