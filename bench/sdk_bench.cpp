// Figures for the C++ API, each next to its reference from the same run:
//   - the item loop: 48-byte data messages over the pipe, each handed out by
//     Client::receive as a Data whose one double is read, against a plain
//     read-and-cut loop that reads the same double from the same kind of
//     stream from the same writer; beside it the layer under the API, and
//     the floor that an item's shape sets on any such loop;
//   - the poll loop: the same stream at 48 B, 1 KiB and 16 KiB, each message
//     lent by Client::poll to a visitor that reads the double in place, next
//     to the read-and-cut loop and the receive loop at the same size;
//   - the open-and-close cycle: connect (up to the simulator's answer) and
//     close, against a raw socket that connects, writes the handshake, reads
//     the answer and closes on the same listener; with descriptors, threads
//     and resident memory before and after the cycles.
// Figures only: nothing here passes or fails.
//
//   sdk_bench [--smoke]    --smoke: small counts, a second or two
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "client/client_api.h"
#include "platform/posix/io_object.h"
#include "platform/posix/pipe_path.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "simwire/peer_names.h"
#include "simwire/simwire.hpp"
#include "support/config_sandbox.h"
#include "support/peer.h"
#include "support/sim_peer.h"

#include "bench_common.h"

using namespace simwire;
using bench::Clock;
using bench::resident_kib;
using bench::seconds_since;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kMessageSize = 48; // the data header and one double
constexpr uint32_t kWaitMs = 5000;

long count_entries(const char* folder) {
    long count = 0;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

struct Usage {
    long fds, threads, rss_kib;
};
Usage usage() {
    return {count_entries("/proc/self/fd"), count_entries("/proc/self/task"), resident_kib()};
}

// About 64 KiB of `size`-byte data messages for `request_id`/`define_id`,
// each with a double of 1.0 first in its record.
Bytes data_batch(uint32_t request_id, uint32_t define_id, uint32_t* per_batch,
                 uint32_t size = kMessageSize) {
    Bytes value(size - (kMessageSize - 8));
    const double one = 1.0;
    uint64_t bits;
    std::memcpy(&bits, &one, 8);
    wire::put_u64(value.data(), bits);
    const Bytes message = test::data_message(request_id, define_id, value);
    *per_batch = std::max<uint32_t>(1, 65536 / size);
    Bytes batch;
    for (uint32_t i = 0; i < *per_batch; ++i)
        batch.insert(batch.end(), message.begin(), message.end());
    return batch;
}

void stream(test::TestPeer& peer, const Bytes& batch, uint32_t per_batch, uint64_t messages) {
    for (uint64_t sent = 0; sent < messages; sent += per_batch)
        if (!peer.send(batch))
            return;
}

// The reference: a blocking read loop that cuts the messages out of the
// stream and reads each one's double.
double c_loop(uint64_t messages, uint32_t size = kMessageSize) {
    test::ConnectedPair pair = test::make_connected_pair(test::Transport::kPipe);
    int fd = -1;
    platform::posix::with_io_fd(pair.handle, [&fd](int raw) { fd = dup(raw); });
    uint32_t per_batch = 0;
    const Bytes batch = data_batch(1, 1, &per_batch, size);
    std::thread writer([&] { stream(pair.peer, batch, per_batch, messages); });
    double sum = 0;
    const auto start = Clock::now();
    const uint64_t taken = bench::read_and_cut(fd, messages, size, [&sum](const uint8_t* message) {
        const uint64_t bits = wire::get_u64(message + 40);
        double value;
        std::memcpy(&value, &bits, 8);
        sum += value;
    });
    const double s = seconds_since(start);
    writer.join();
    close(fd);
    platform::close_pipe(pair.handle);
    if (sum != double(taken))
        std::printf("(the reference read wrong values)\n");
    return taken / s;
}

// The layer under the C++ API on the same stream: the internal client's own
// take loop (client_get_next_dispatch, waiting on its event when empty), each
// message's double read by hand.
double library_loop(test::TestPeer& peer, uint64_t messages) {
    platform::EventHandle event = platform::event_create(false, false);
    std::thread simulator([&] {
        if (!peer.accept(kWaitMs) ||
            peer.receive(kOpenPacketSize, kWaitMs).size() != kOpenPacketSize)
            return;
        uint32_t per_batch = 0;
        const Bytes batch = data_batch(1, 1, &per_batch);
        stream(peer, batch, per_batch, messages);
    });
    ClientHandle client = nullptr;
    if (client_open(&client, "library loop", nullptr, 0, event, kDefaultConfiguration) != kOk) {
        simulator.join();
        platform::event_close(event);
        std::printf("(the library loop could not open)\n");
        return 0;
    }
    uint64_t taken = 0;
    double sum = 0;
    const auto start = Clock::now();
    while (taken < messages) {
        const uint8_t* m = nullptr;
        uint32_t n = 0;
        if (client_get_next_dispatch(client, &m, &n) == kOk) {
            const uint64_t bits = wire::get_u64(m + 40);
            double value;
            std::memcpy(&value, &bits, 8);
            sum += value;
            ++taken;
        } else if (!client_wait_for_dispatch(client, event, kWaitMs)) {
            break;
        }
    }
    const double s = seconds_since(start);
    simulator.join();
    client_close(client);
    platform::event_close(event);
    if (sum != double(taken))
        std::printf("(the library loop read wrong values)\n");
    return taken / s;
}

// The simulator's end for connect: answers one handshake.
bool answer_handshake(test::TestPeer& peer) {
    if (!peer.accept(kWaitMs))
        return false;
    if (peer.receive(kOpenPacketSize, kWaitMs).size() != kOpenPacketSize)
        return false;
    return peer.send(test::open_reply("bench"));
}

// What the shape of an item costs alone, in ns: a Data holds its Request and
// its Values their DataSet, two shared handles copied and released per item,
// and a receive that close and interrupt may meet from other threads takes at
// least one lock. No item loop can be faster than this floor.
double item_floor_ns(const Request& request, const DataSet& data_set, uint64_t items) {
    std::mutex lock;
    uint64_t sum = 0;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < items; ++i) {
        std::lock_guard<std::mutex> guard(lock);
        const Request held_request = request;
        const DataSet held_data_set = data_set;
        sum += held_request.id() + held_data_set.id();
    }
    const double s = seconds_since(start);
    if (sum != 2 * items)
        std::printf("(the floor loop read wrong ids)\n");
    return s * 1e9 / items;
}

// Data items through Client::receive (or, with `poll`, lent to a visitor by
// Client::poll), each one's double read; `floor_ns`, when given, gets
// item_floor_ns for the same handles.
double item_loop(test::TestPeer& peer, uint64_t messages, double* floor_ns, bool poll = false,
                 uint32_t size = kMessageSize) {
    std::thread simulator([&] {
        if (!answer_handshake(peer))
            return;
        // The data set's one datum and the request, then the stream.
        if (peer.receive(kAddToDataDefinitionSize + kRequestDataOnSimObjectSize, kWaitMs).size() !=
            kAddToDataDefinitionSize + kRequestDataOnSimObjectSize)
            return;
        uint32_t per_batch = 0;
        const Bytes batch = data_batch(1, 1, &per_batch, size);
        stream(peer, batch, per_batch, messages);
    });
    Client client = connect("item loop");
    const DataSet set = client.data_set({{"VALUE", "feet"}});
    const Request request = client.request(set);
    if (set.id() != 1 || request.id() != 1)
        std::printf("(unexpected ids)\n");
    uint64_t taken = 0;
    double sum = 0;
    auto first = client.receive(std::chrono::seconds(5)); // Opened
    const auto start = Clock::now();
    if (poll) {
        const auto visitor = [&](const auto& item) {
            if constexpr (std::is_same<std::decay_t<decltype(item)>, DataView>::value) {
                sum += item.values().template get<double>(0);
                ++taken;
            }
        };
        while (taken < messages)
            if (client.poll(visitor, std::chrono::seconds(5)) == 0)
                break;
    } else {
        while (taken < messages) {
            Received item = client.receive(std::chrono::seconds(5));
            if (!item)
                break;
            if (const Data* data = std::get_if<Data>(&*item)) {
                sum += data->values.get<double>(0);
                ++taken;
            }
        }
    }
    const double s = seconds_since(start);
    simulator.join();
    if (!first || sum != double(taken))
        std::printf("(the item loop read wrong values)\n");
    if (floor_ns)
        *floor_ns = item_floor_ns(request, set, messages);
    return taken / s;
}

// The reference cycle: what the transport needs for one answered handshake.
double raw_cycle_ms(test::TestPeer& peer, uint32_t cycles) {
    std::string path;
    platform::posix::pipe_socket_path((std::string("\\\\.\\pipe\\") + peer::kPipeName).c_str(),
                                      &path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::thread simulator([&] {
        for (uint32_t i = 0; i < cycles; ++i)
            if (!answer_handshake(peer) || !peer.wait_for_close(kWaitMs))
                return;
    });
    Bytes handshake(kOpenPacketSize, 0), reply(sizeof(SIM_RECV_OPEN));
    wire::put_u32(handshake.data(), kOpenPacketSize);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < cycles; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            send(fd, handshake.data(), handshake.size(), 0) != ssize_t(handshake.size()) ||
            recv(fd, reply.data(), reply.size(), MSG_WAITALL) != ssize_t(reply.size())) {
            close(fd);
            std::printf("(the raw cycle failed)\n");
            break;
        }
        close(fd);
    }
    const double ms = seconds_since(start) * 1000 / cycles;
    simulator.join();
    return ms;
}

double client_cycle_ms(test::TestPeer& peer, uint32_t cycles) {
    std::thread simulator([&] {
        for (uint32_t i = 0; i < cycles; ++i)
            if (!answer_handshake(peer) || !peer.wait_for_close(kWaitMs))
                return;
    });
    const auto start = Clock::now();
    for (uint32_t i = 0; i < cycles; ++i) {
        try {
            Client client = connect("cycle");
            client.close();
        } catch (const Error& error) {
            std::printf("(a cycle failed: %s)\n", error.what());
            break;
        }
    }
    const double ms = seconds_since(start) * 1000 / cycles;
    simulator.join();
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i)
        smoke = smoke || std::string(argv[i]) == "--smoke";
    test::ConfigSandbox sandbox;
    test::ScopedPipeDir pipes;
    test::TestPeer peer;
    if (!sandbox.ready() || pipes.path().empty() || !peer.listen_pipe(peer::kPipeName)) {
        std::printf("cannot listen on the pipe\n");
        return 1;
    }
    const uint64_t messages = smoke ? 200000 : 20000000;
    const uint32_t cycles = smoke ? 200 : 10000;

    std::printf("== C++ API (the simulator's end on its own thread)\n");
    const double reference = c_loop(messages);
    const double library = library_loop(peer, messages);
    double floor_ns = 0;
    const double items = item_loop(peer, messages, &floor_ns);
    std::printf("item loop %u-byte data messages, Pipe  Client::receive + get<double> %10.0f "
                "items/s | C read-and-cut loop %10.0f msg/s | ratio %.3f\n",
                kMessageSize, items, reference, items / reference);
    std::printf("  the layer under it on the same stream (client_get_next_dispatch + one double) "
                "%10.0f msg/s | ratio of the item loop to it %.3f\n",
                library, items / library);
    std::printf("  the floor an item's shape sets (two handle copies and one lock) %.1f ns: "
                "at most %10.0f items/s | ratio to the read-and-cut loop %.3f\n",
                floor_ns, 1e9 / floor_ns, 1e9 / floor_ns / reference);

    // The fast loop at three sizes, each beside the read-and-cut loop and the
    // receive loop on the same size.
    for (const uint32_t size : {kMessageSize, 1024u, 16384u}) {
        const uint64_t count = std::max<uint64_t>(1000, messages * kMessageSize / size);
        const double c = c_loop(count, size);
        const double polled = item_loop(peer, count, nullptr, true, size);
        const double received =
            size == kMessageSize ? items : item_loop(peer, count, nullptr, false, size);
        std::printf("poll loop %5u-byte data messages, Pipe  Client::poll + get<double> %10.0f "
                    "items/s | C read-and-cut loop %10.0f msg/s | ratio %.3f | receive loop "
                    "%10.0f items/s, ratio %.3f\n",
                    size, polled, c, polled / c, received, received / c);
    }

    // A few cycles first, so that what is made once per process is there.
    client_cycle_ms(peer, 10);
    const Usage before = usage();
    const double client_ms = client_cycle_ms(peer, cycles);
    const Usage after = usage();
    const double raw_ms = raw_cycle_ms(peer, cycles);
    std::printf("open-and-close cycle, Pipe  connect+close %.3f ms | raw socket connect, "
                "handshake, answer, close %.3f ms | ratio %.1f\n",
                client_ms, raw_ms, client_ms / raw_ms);
    std::printf("  over %u cycles: descriptors %ld -> %ld, threads %ld -> %ld, resident %ld -> "
                "%ld KiB\n",
                cycles, before.fds, after.fds, before.threads, after.threads, before.rss_kib,
                after.rss_kib);
    return 0;
}
