// The platform's overlapped I/O as the client relies on it: where and when
// completions run, what they report when the peer closes, resets or the
// handle is closed under them, and how a named pipe and a TCP socket are
// reached.
#include <gtest/gtest.h>

// These are the POSIX stand-in's own rules (the pipe folder, whom it trusts,
// how its completion threads behave); the Windows backend has its own tests
// against the real system in platform_win32_test.
#ifndef _WIN32

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/failure_reason.h"
#include "platform/platform.h"
#include "support/peer.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/last_error.h"
#include "platform/posix/pipe_path.h"

namespace simwire {
namespace {

using namespace std::chrono_literals;
using platform::IoHandle;
using platform::kInvalidIoHandle;
using platform::Overlapped;
using test::ConnectedPair;
using test::TestPeer;
using test::Transport;

constexpr uint32_t kStatusCancelled = 0xC0000120;
constexpr uint32_t kStatusPipeBroken = 0xC000014B;
constexpr uint32_t kStatusConnectionReset = 0xC000020D;

// ---------------------------------------------------------------------------
// Recording completions.

struct Completed {
    uint32_t status;
    uint32_t bytes;
    std::thread::id thread;
    uintptr_t internal;
    uintptr_t internal_high;
};

// Opens once; whoever waits on it is let through from then on.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// One operation's block. The Overlapped comes first, as in the client: the
// routine finds the rest through it.
struct Operation {
    Overlapped overlapped{};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Completed> completions;
    Latch* opens = nullptr;        // opened by this operation's completion
    Latch* waits_for = nullptr;    // its completion routine blocks until this opens
    bool waited_through = false;   // what that wait gave

    bool wait_for_completions(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return completions.size() >= count; });
    }
    std::vector<Completed> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return completions;
    }
    Completed only() {
        EXPECT_TRUE(wait_for_completions(1, 10s));
        std::vector<Completed> all = taken();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Completed{} : all.front();
    }
};

void record_completion(uint32_t status, uint32_t bytes, Overlapped* overlapped) {
    auto* op = reinterpret_cast<Operation*>(overlapped);
    if (op->waits_for) {
        const bool through = op->waits_for->wait(10s);
        std::lock_guard<std::mutex> guard(op->mutex);
        op->waited_through = through;
    }
    // Before the completion is recorded: once it is, the test may end and
    // take the latch with it.
    if (op->opens)
        op->opens->open();
    std::lock_guard<std::mutex> guard(op->mutex);
    op->completions.push_back({status, bytes, std::this_thread::get_id(), overlapped->internal,
                               overlapped->internal_high});
    op->changed.notify_all();
}

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

bool ipv6_loopback_available() {
    TestPeer peer;
    return peer.listen_tcp(true);
}

// Starts I/O the way the client does for the handle's kind.
uint32_t start_read(Transport transport, IoHandle handle, Operation& op, void* buffer, uint32_t length,
                    platform::IoBuffer* socket_buffer) {
    if (transport == Transport::kPipe)
        return platform::pipe_read(handle, buffer, length, &op.overlapped);
    *socket_buffer = {length, static_cast<char*>(buffer)};
    uint32_t received = 0;
    uint32_t flags = 0;
    return platform::socket_recv(handle, socket_buffer, &received, &flags, &op.overlapped);
}

uint32_t start_write(Transport transport, IoHandle handle, Operation& op, const void* data, uint32_t length,
                     platform::IoBuffer* socket_buffer) {
    if (transport == Transport::kPipe)
        return platform::pipe_write(handle, data, length, &op.overlapped);
    *socket_buffer = {length, static_cast<char*>(const_cast<void*>(data))};
    uint32_t sent = 0;
    return platform::socket_send(handle, socket_buffer, &sent, &op.overlapped);
}

void close_handle(Transport transport, IoHandle handle) {
    if (transport == Transport::kPipe)
        platform::close_pipe(handle);
    else
        platform::close_socket(handle);
}

// ---------------------------------------------------------------------------
// A bound handle with a peer, over each transport.

class IoTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { connect(0); }

    void TearDown() override {
        if (pair_.handle != kInvalidIoHandle)
            close_handle(GetParam(), pair_.handle);
    }

    // A fresh pair; `send_buffer_bytes` as make_connected_pair takes it.
    void connect(int send_buffer_bytes) {
        if (GetParam() == Transport::kTcp6 && !ipv6_loopback_available())
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        if (pair_.handle != kInvalidIoHandle)
            close_handle(GetParam(), pair_.handle);
        pair_ = test::make_connected_pair(GetParam(), send_buffer_bytes);
        ASSERT_NE(pair_.handle, kInvalidIoHandle);
        ASSERT_TRUE(platform::bind_io_completion(pair_.handle, record_completion));
    }

    bool pipe() const { return GetParam() == Transport::kPipe; }
    IoHandle handle() const { return pair_.handle; }
    TestPeer& peer() { return pair_.peer; }

    uint32_t read(Operation& op, void* buffer, uint32_t length) {
        return start_read(GetParam(), handle(), op, buffer, length, &read_buffer_);
    }
    uint32_t write(Operation& op, const void* data, uint32_t length) {
        return start_write(GetParam(), handle(), op, data, length, &write_buffer_);
    }
    void close() {
        close_handle(GetParam(), pair_.handle);
        pair_.handle = kInvalidIoHandle;
    }

    // Writes `data` and waits until the write has completed whole.
    void write_all(const std::string& data) {
        Operation op;
        ASSERT_EQ(write(op, data.data(), static_cast<uint32_t>(data.size())), 0u);
        const Completed done = op.only();
        ASSERT_EQ(done.status, 0u);
        ASSERT_EQ(done.bytes, data.size());
    }

private:
    ConnectedPair pair_;
    platform::IoBuffer read_buffer_{};
    platform::IoBuffer write_buffer_{};
};

std::string transport_label(const ::testing::TestParamInfo<Transport>& info) {
    return test::transport_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Transports, IoTest,
                         ::testing::Values(Transport::kPipe, Transport::kTcp4, Transport::kTcp6),
                         transport_label);

TEST_P(IoTest, CompletionsRunOnAnotherThreadEvenWhenTheBytesAreAlreadyThere) {
    ASSERT_TRUE(peer().send("hello", 5));
    std::this_thread::sleep_for(50ms); // the bytes wait in the socket before the read starts

    Operation read_op;
    char buffer[64] = {};
    ASSERT_EQ(read(read_op, buffer, sizeof buffer), 0u);
    const Completed got = read_op.only();
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.bytes, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_NE(got.thread, std::this_thread::get_id());
    EXPECT_EQ(got.internal, 0u);
    EXPECT_EQ(got.internal_high, 5u);

    Operation write_op;
    ASSERT_EQ(write(write_op, "ping", 4), 0u);
    const Completed sent = write_op.only();
    EXPECT_EQ(sent.status, 0u);
    EXPECT_EQ(sent.bytes, 4u);
    EXPECT_EQ(sent.internal_high, 4u);
    EXPECT_NE(sent.thread, std::this_thread::get_id());
    const std::vector<uint8_t> arrived = peer().receive(4, 5000);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "ping");
}

TEST_P(IoTest, ReadTakesWhatIsThereUpToItsLength) {
    ASSERT_TRUE(peer().send("0123456789", 10));
    std::this_thread::sleep_for(50ms);

    char buffer[100] = {};
    Operation first;
    ASSERT_EQ(read(first, buffer, 4), 0u);
    EXPECT_EQ(first.only().bytes, 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");

    Operation rest;
    ASSERT_EQ(read(rest, buffer, sizeof buffer), 0u);
    const Completed got = rest.only();
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.bytes, 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");
}

TEST_P(IoTest, ReadWaitsForBytesThatComeLater) {
    Operation op;
    char buffer[16] = {};
    ASSERT_EQ(read(op, buffer, sizeof buffer), 0u);
    EXPECT_FALSE(op.wait_for_completions(1, 100ms));
    ASSERT_TRUE(peer().send("late", 4));
    EXPECT_EQ(op.only().bytes, 4u);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST_P(IoTest, LargeWriteToASlowReaderCompletesOnlyWhenWhole) {
    connect(16 * 1024);
    const std::vector<uint8_t> data = pattern(1 << 20);
    Operation op;
    ASSERT_EQ(write(op, data.data(), static_cast<uint32_t>(data.size())), 0u);
    // Far more than the socket holds: nothing may complete before the peer reads.
    EXPECT_FALSE(op.wait_for_completions(1, 100ms));

    const std::vector<uint8_t> arrived = peer().receive_slowly(data.size(), 32 * 1024, 1, 60000);
    ASSERT_EQ(arrived.size(), data.size());
    EXPECT_TRUE(arrived == data);
    const Completed done = op.only();
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.bytes, data.size());
}

TEST_P(IoTest, PeersOrderlyCloseEndsAPendingRead) {
    Operation op;
    char buffer[16];
    ASSERT_EQ(read(op, buffer, sizeof buffer), 0u);
    std::this_thread::sleep_for(20ms);
    peer().close();
    const Completed got = op.only();
    // A socket reports the end of the stream as 0 bytes, a pipe breaks.
    EXPECT_EQ(got.status, pipe() ? kStatusPipeBroken : 0u);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_EQ(got.internal, got.status);
}

TEST_P(IoTest, PeersResetEndsAPendingReadAsReset) {
    // Bytes left unread make even a Unix-domain socket reset.
    write_all("unread");
    Operation op;
    char buffer[16];
    ASSERT_EQ(read(op, buffer, sizeof buffer), 0u);
    std::this_thread::sleep_for(20ms);
    peer().reset();
    const Completed got = op.only();
    EXPECT_EQ(got.status, kStatusConnectionReset);
    EXPECT_EQ(got.bytes, 0u);
}

TEST_P(IoTest, WriteToAClosedPeerFails) {
    connect(16 * 1024);
    peer().close();
    std::this_thread::sleep_for(20ms);
    const std::vector<uint8_t> data = pattern(1 << 20);
    Operation op;
    ASSERT_EQ(write(op, data.data(), static_cast<uint32_t>(data.size())), 0u);
    const Completed got = op.only();
    EXPECT_EQ(got.status, pipe() ? kStatusPipeBroken : kStatusConnectionReset);
    EXPECT_LT(got.bytes, data.size());
}

TEST_P(IoTest, ClosingTheHandleCancelsWhatIsPending) {
    connect(16 * 1024);
    const std::vector<uint8_t> data = pattern(1 << 20);
    Operation read_op;
    Operation write_op;
    char buffer[16];
    ASSERT_EQ(read(read_op, buffer, sizeof buffer), 0u);
    ASSERT_EQ(write(write_op, data.data(), static_cast<uint32_t>(data.size())), 0u);
    std::this_thread::sleep_for(50ms); // the write is stuck: the peer reads nothing
    close();

    for (Operation* op : {&read_op, &write_op}) {
        const Completed got = op->only();
        EXPECT_EQ(got.status, kStatusCancelled);
        EXPECT_NE(got.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(read_op.only().bytes, 0u);
    EXPECT_TRUE(peer().wait_for_close(5000));
}

TEST_P(IoTest, CancelEndsAPendingReadAndTheHandleStaysUsable) {
    Operation cancelled;
    char buffer[16] = {};
    ASSERT_EQ(read(cancelled, buffer, sizeof buffer), 0u);
    std::this_thread::sleep_for(20ms);
    platform::cancel_io(handle());
    const Completed got = cancelled.only();
    EXPECT_EQ(got.status, kStatusCancelled);
    EXPECT_EQ(got.bytes, 0u);

    Operation next;
    ASSERT_EQ(read(next, buffer, sizeof buffer), 0u);
    ASSERT_TRUE(peer().send("again", 5));
    EXPECT_EQ(next.only().bytes, 5u);
    EXPECT_EQ(std::string(buffer, 5), "again");
}

// What the client does to end a socket connection: the pending read ends
// exactly once, whichever step ends it.
TEST_P(IoTest, ShutdownCancelAndCloseEndAPendingReadOnce) {
    if (pipe())
        GTEST_SKIP() << "a pipe is only closed";
    Operation op;
    char buffer[16];
    ASSERT_EQ(read(op, buffer, sizeof buffer), 0u);
    std::this_thread::sleep_for(20ms);
    platform::shutdown_socket(handle());
    platform::cancel_io(handle());
    close();
    const Completed got = op.only();
    EXPECT_TRUE(got.status == kStatusCancelled || (got.status == 0 && got.bytes == 0)) << std::hex << got.status;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(op.taken().size(), 1u);
    EXPECT_TRUE(peer().wait_for_close(5000));
}

TEST_P(IoTest, StartingOnAClosedHandleFailsAndNothingCompletes) {
    const IoHandle closed = handle();
    close();
    Operation op;
    char buffer[16];
    platform::IoBuffer socket_buffer{};
    EXPECT_EQ(start_read(GetParam(), closed, op, buffer, sizeof buffer, &socket_buffer),
              platform::kErrorInvalidHandle);
    EXPECT_EQ(platform::last_system_error(), platform::kErrorInvalidHandle);
    EXPECT_EQ(start_write(GetParam(), closed, op, "x", 1, &socket_buffer), platform::kErrorInvalidHandle);
    EXPECT_EQ(start_read(GetParam(), kInvalidIoHandle, op, buffer, sizeof buffer, &socket_buffer),
              platform::kErrorInvalidHandle);
    EXPECT_FALSE(platform::bind_io_completion(closed, record_completion));
    EXPECT_FALSE(op.wait_for_completions(1, 100ms));
}

TEST_P(IoTest, AnUnboundHandleTakesNoIo) {
    if (GetParam() == Transport::kTcp6 && !ipv6_loopback_available())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    ConnectedPair unbound = test::make_connected_pair(GetParam());
    ASSERT_NE(unbound.handle, kInvalidIoHandle);
    Operation op;
    char buffer[16];
    platform::IoBuffer socket_buffer{};
    EXPECT_EQ(start_read(GetParam(), unbound.handle, op, buffer, sizeof buffer, &socket_buffer),
              platform::kErrorInvalidHandle);
    EXPECT_TRUE(platform::bind_io_completion(unbound.handle, record_completion));
    EXPECT_FALSE(platform::bind_io_completion(unbound.handle, record_completion)) << "bound twice";
    close_handle(GetParam(), unbound.handle);
}

TEST_P(IoTest, TheOperationsEventIsSetEvenAfterItsHandleWasClosed) {
    Operation op;
    op.overlapped.event = platform::event_create(true, true);
    platform::EventHandle watcher = platform::event_duplicate(op.overlapped.event);
    char buffer[8];
    ASSERT_EQ(read(op, buffer, sizeof buffer), 0u);
    EXPECT_FALSE(platform::event_wait_for(watcher, 0)) << "reset when the operation starts";
    // The client closes its event when it disconnects, while the read may
    // still be pending.
    platform::event_close(op.overlapped.event);
    ASSERT_TRUE(peer().send("e", 1));
    EXPECT_TRUE(platform::event_wait_for(watcher, 10000));
    EXPECT_EQ(op.only().bytes, 1u);
    platform::event_close(watcher);
}

// Routines that block, more of them than the pool starts with, while the
// completion that would free them is still to come: the pool must grow.
TEST(IoPoolTest, RoutinesThatBlockDoNotStallLaterCompletions) {
    constexpr int kBlocked = 6;
    Latch released;
    std::vector<ConnectedPair> pairs;
    std::vector<std::unique_ptr<Operation>> ops;
    std::vector<std::array<char, 8>> buffers(kBlocked + 1);
    for (int i = 0; i <= kBlocked; ++i) {
        pairs.push_back(test::make_connected_pair(Transport::kPipe));
        ASSERT_NE(pairs.back().handle, kInvalidIoHandle);
        ASSERT_TRUE(platform::bind_io_completion(pairs.back().handle, record_completion));
        ops.push_back(std::make_unique<Operation>());
        if (i < kBlocked)
            ops.back()->waits_for = &released;
        else
            ops.back()->opens = &released;
        ASSERT_EQ(platform::pipe_read(pairs.back().handle, buffers[i].data(), 8, &ops.back()->overlapped), 0u);
    }
    for (int i = 0; i < kBlocked; ++i)
        ASSERT_TRUE(pairs[i].peer.send("a", 1));
    std::this_thread::sleep_for(100ms); // the first routines are waiting now
    ASSERT_TRUE(pairs[kBlocked].peer.send("b", 1));

    for (auto& op : ops) {
        EXPECT_EQ(op->only().bytes, 1u);
        std::lock_guard<std::mutex> guard(op->mutex);
        EXPECT_TRUE(op->waited_through || !op->waits_for);
    }
    for (auto& pair : pairs)
        platform::close_pipe(pair.handle);
}

TEST(IoStressTest, ClosingWhileBytesArriveCompletesEachReadExactlyOnce) {
    constexpr int kRounds = 20;
    constexpr int kPairs = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<ConnectedPair> pairs;
        std::vector<std::unique_ptr<Operation>> ops;
        std::vector<std::array<char, 16>> buffers(kPairs);
        for (int i = 0; i < kPairs; ++i) {
            const Transport transport = i % 2 ? Transport::kTcp4 : Transport::kPipe;
            pairs.push_back(test::make_connected_pair(transport));
            ASSERT_NE(pairs.back().handle, kInvalidIoHandle);
            ASSERT_TRUE(platform::bind_io_completion(pairs.back().handle, record_completion));
            ops.push_back(std::make_unique<Operation>());
            platform::IoBuffer socket_buffer{};
            ASSERT_EQ(start_read(transport, pairs.back().handle, *ops.back(), buffers[i].data(), 16,
                                 &socket_buffer),
                      0u);
        }
        std::thread sender([&] {
            for (auto& pair : pairs)
                pair.peer.send("data", 4);
        });
        for (int i = 0; i < kPairs; ++i)
            close_handle(i % 2 ? Transport::kTcp4 : Transport::kPipe, pairs[i].handle);
        sender.join();
        for (auto& op : ops) {
            ASSERT_TRUE(op->wait_for_completions(1, 10s));
            std::this_thread::sleep_for(1ms);
            const std::vector<Completed> all = op->taken();
            ASSERT_EQ(all.size(), 1u);
            EXPECT_TRUE(all[0].status == kStatusCancelled || (all[0].status == 0 && all[0].bytes == 4))
                << std::hex << all[0].status;
        }
    }
}

// ---------------------------------------------------------------------------
// TCP connections.

size_t open_descriptors() {
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder))
            ++count;
        closedir(folder);
    }
    return count;
}

struct TcpCase {
    const char* name;
    bool ipv6;
    const char* node;
    uint32_t family_hint;
    uint32_t family;
};

class TcpConnectTest : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpConnectTest, ConnectsAndReportsTheFamily) {
    const TcpCase& c = GetParam();
    if (c.ipv6 && !ipv6_loopback_available())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    TestPeer peer;
    ASSERT_TRUE(peer.listen_tcp(c.ipv6));
    IoHandle socket = kInvalidIoHandle;
    uint32_t family = 0;
    ASSERT_TRUE(platform::tcp_connect(c.node, std::to_string(peer.port()).c_str(), c.family_hint, 5000, &socket,
                                      &family))
        << platform::last_socket_error();
    EXPECT_EQ(family, c.family);
    ASSERT_TRUE(peer.accept(5000));
    platform::set_tcp_nodelay(socket);
    ASSERT_TRUE(platform::bind_io_completion(socket, record_completion));
    Operation op;
    platform::IoBuffer buffer{};
    ASSERT_EQ(start_write(Transport::kTcp4, socket, op, "tcp", 3, &buffer), 0u);
    EXPECT_EQ(op.only().status, 0u);
    const std::vector<uint8_t> arrived = peer.receive(3, 5000);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "tcp");
    platform::close_socket(socket);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, TcpConnectTest,
    ::testing::Values(TcpCase{"Ipv4Loopback", false, "127.0.0.1", platform::kFamilyInet, platform::kFamilyInet},
                      TcpCase{"Ipv6Loopback", true, "::1", platform::kFamilyInet6, platform::kFamilyInet6},
                      TcpCase{"NameWithIpv4Hint", false, "localhost", platform::kFamilyInet,
                              platform::kFamilyInet}),
    [](const ::testing::TestParamInfo<TcpCase>& info) { return info.param.name; });

TEST(TcpConnectFailureTest, FailuresLeaveNoSocketBehind) {
    uint16_t free_port;
    {
        TestPeer peer;
        ASSERT_TRUE(peer.listen_tcp(false));
        free_port = peer.port();
    } // nobody listens there any more
    const std::string refused_port = std::to_string(free_port);
    struct Case {
        const char* what;
        const char* node;
        const char* service;
        uint32_t family_hint;
        const char* reason; // a part of the reason noted
    } cases[] = {
        {"refused", "127.0.0.1", refused_port.c_str(), platform::kFamilyInet, "the connection was refused"},
        {"address of the other family", "127.0.0.1", "80", platform::kFamilyInet6,
         "the address 127.0.0.1 could not be resolved"},
        {"unknown family", "127.0.0.1", "80", 99, "the address family 99 is not supported"},
        {"bad service", "127.0.0.1", "no-such-service-name", platform::kFamilyInet, "could not be resolved"},
    };
    const size_t before = open_descriptors();
    for (const Case& c : cases) {
        IoHandle socket = 12345;
        uint32_t family = 0;
        platform::take_failure_reason();
        EXPECT_FALSE(platform::tcp_connect(c.node, c.service, c.family_hint, 5000, &socket, &family)) << c.what;
        EXPECT_EQ(socket, kInvalidIoHandle) << c.what;
        EXPECT_NE(platform::last_socket_error(), 0u) << c.what;
        EXPECT_NE(platform::take_failure_reason().find(c.reason), std::string::npos) << c.what;
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A connect to a listener whose accept queue is full gets no answer at all:
// the attempt gives up at its own time-out, and says so.
TEST(TcpConnectFailureTest, AConnectThatGetsNoAnswerGivesUpAtItsTimeOut) {
    TestPeer peer;
    ASSERT_TRUE(peer.listen_tcp(false, 0));
    const std::string port = std::to_string(peer.port());
    std::vector<IoHandle> queued; // fill the accept queue, never accepted
    std::string reason;
    bool gave_up = false;
    for (int i = 0; i < 8 && !gave_up; ++i) {
        IoHandle socket = kInvalidIoHandle;
        uint32_t family = 0;
        platform::take_failure_reason();
        const auto start = std::chrono::steady_clock::now();
        if (platform::tcp_connect("127.0.0.1", port.c_str(), platform::kFamilyInet, 300, &socket, &family)) {
            queued.push_back(socket);
            continue;
        }
        gave_up = true;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        EXPECT_EQ(socket, kInvalidIoHandle);
        EXPECT_EQ(platform::last_socket_error(), static_cast<uint32_t>(ETIMEDOUT));
        reason = platform::take_failure_reason();
    }
    ASSERT_TRUE(gave_up) << "the accept queue never filled up";
    EXPECT_EQ(reason, "the connection timed out after 300 ms");
    for (IoHandle socket : queued)
        platform::close_socket(socket);
}

// ---------------------------------------------------------------------------
// Named pipes on POSIX: where the socket is, whom we trust, busy pipes.

// Sets (or with null removes) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

using platform::posix::PipePath;

struct PathCase {
    const char* path;
    PipePath result;
    const char* socket; // under /pipes when the result is kLocal
};

TEST(PipePathTest, MapsPipeNamesToSocketsInThePipeFolder) {
    ScopedEnv pipe_dir("SIMWIRE_PIPE_DIR", "/pipes");
    const std::string long_name(200, 'n');
    const std::string longest = std::string(107 - std::strlen("/pipes/"), 'x');
    const std::string one_more = longest + "x";
    const PathCase cases[] = {
        {R"(\\.\pipe\Simulator\SimWire)", PipePath::kLocal, "/pipes/Simulator/SimWire"},
        {R"(\\\pipe\Simulator\SimWire)", PipePath::kLocal, "/pipes/Simulator/SimWire"},
        {R"(\\.\PIPE\MyPipe)", PipePath::kLocal, "/pipes/MyPipe"},
        {R"(\\.\pipe\a b\c.d)", PipePath::kLocal, "/pipes/a b/c.d"},
        {R"(\\Machine\pipe\Simulator\SimWire)", PipePath::kRemote, nullptr},
        {R"(\\127.0.0.1\pipe\SimWire)", PipePath::kRemote, nullptr},
        {R"(C:\pipe\x)", PipePath::kMalformed, nullptr},
        {R"(\\.\file\x)", PipePath::kMalformed, nullptr},
        {R"(\\.)", PipePath::kMalformed, nullptr},
        {"", PipePath::kMalformed, nullptr},
        {R"(\\.\pipe\)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\a\\b)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\a\..\..\etc)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\.\a)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\a/../../b)", PipePath::kBadName, nullptr},
    };
    for (const PathCase& c : cases) {
        std::string socket;
        EXPECT_EQ(platform::posix::pipe_socket_path(c.path, &socket), c.result) << c.path;
        if (c.socket) {
            EXPECT_EQ(socket, c.socket) << c.path;
        }
    }
    std::string socket;
    EXPECT_EQ(platform::posix::pipe_socket_path(("\\\\.\\pipe\\" + long_name).c_str(), &socket),
              PipePath::kTooLong);
    EXPECT_EQ(platform::posix::pipe_socket_path(("\\\\.\\pipe\\" + longest).c_str(), &socket),
              PipePath::kLocal);
    EXPECT_EQ(platform::posix::pipe_socket_path(("\\\\.\\pipe\\" + one_more).c_str(), &socket),
              PipePath::kTooLong);
    EXPECT_EQ(platform::posix::pipe_socket_path(nullptr, &socket), PipePath::kMalformed);
}

TEST(PipePathTest, ThePipeFolderComesFromTheEnvironmentInOrder) {
    const std::string fallback = "/tmp/simwire-" + std::to_string(geteuid());
    struct Case {
        const char* pipe_dir;
        const char* runtime_dir;
        std::string folder;
    } cases[] = {
        {"/mine", "/run/user/5", "/mine"},
        {nullptr, "/run/user/5", "/run/user/5/simwire"},
        {"", "/run/user/5", "/run/user/5/simwire"},
        {nullptr, nullptr, fallback},
        {nullptr, "", fallback},
    };
    for (const Case& c : cases) {
        ScopedEnv pipe_dir("SIMWIRE_PIPE_DIR", c.pipe_dir);
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(platform::posix::pipe_directory(), c.folder);
        std::string socket;
        EXPECT_EQ(platform::posix::pipe_socket_path(R"(\\.\pipe\A\B)", &socket), PipePath::kLocal);
        EXPECT_EQ(socket, c.folder + "/A/B");
    }
}

class PipeOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_TRUE(peer_.listen_pipe("Simulator\\SimWire"));
    }

    std::string socket_path(const std::string& name) const { return folder_.path() + "/" + name; }

    uint32_t open(const std::string& path, IoHandle* handle) {
        *handle = kInvalidIoHandle;
        return platform::open_pipe(path.c_str(), handle);
    }

    // Opens `path`, checks that the peer gets the connection, closes it.
    void expect_opens(const std::string& path) {
        IoHandle handle;
        ASSERT_EQ(open(path, &handle), 0u) << path;
        EXPECT_TRUE(peer_.accept(5000)) << path;
        platform::close_pipe(handle);
    }

    test::ScopedPipeDir folder_;
    TestPeer peer_;
};

TEST_F(PipeOpenTest, OpensTheLocalPipeUnderEitherServerSpelling) {
    expect_opens(R"(\\.\pipe\Simulator\SimWire)");
    expect_opens(R"(\\\pipe\Simulator\SimWire)");
}

TEST_F(PipeOpenTest, BytesFlowBothWays) {
    IoHandle handle;
    ASSERT_EQ(open(peer_.pipe_path(), &handle), 0u);
    ASSERT_TRUE(peer_.accept(5000));
    ASSERT_TRUE(platform::bind_io_completion(handle, record_completion));
    Operation write_op;
    ASSERT_EQ(platform::pipe_write(handle, "to peer", 7, &write_op.overlapped), 0u);
    EXPECT_EQ(write_op.only().bytes, 7u);
    const std::vector<uint8_t> arrived = peer_.receive(7, 5000);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "to peer");

    Operation read_op;
    char buffer[16] = {};
    ASSERT_EQ(platform::pipe_read(handle, buffer, sizeof buffer, &read_op.overlapped), 0u);
    ASSERT_TRUE(peer_.send("to client", 9));
    EXPECT_EQ(read_op.only().bytes, 9u);
    EXPECT_EQ(std::string(buffer, 9), "to client");
    platform::close_pipe(handle);
}

TEST_F(PipeOpenTest, WhatCannotBeReachedFailsLikeAMissingPipeAndSaysWhy) {
    const std::string too_long = "\\\\.\\pipe\\" + std::string(200, 'n');
    const struct {
        const char* path;
        const char* reason; // a part of the reason noted
    } missing[] = {
        {R"(\\Machine\pipe\Simulator\SimWire)", "a pipe on another machine cannot be reached"},
        {R"(\\.\pipe\Simulator\Other)", "nothing is listening: no pipe at "},
        {R"(\\.\pipe\Simulator)", "something other than a pipe stands where the pipe should be"},
        {R"(\\.\pipe\Simulator\..\Simulator\SimWire)", "the pipe name has an empty"},
        {R"(\\.\pipe\Nobody\SimWire)", "nothing is listening: the folder "},
        {too_long.c_str(), "the pipe path is too long for a socket address"},
    };
    for (const auto& c : missing) {
        IoHandle handle;
        platform::take_failure_reason();
        EXPECT_EQ(open(c.path, &handle), platform::kErrorFileNotFound) << c.path;
        EXPECT_EQ(platform::last_system_error(), platform::kErrorFileNotFound) << c.path;
        EXPECT_EQ(handle, kInvalidIoHandle) << c.path;
        const std::string opened_reason = platform::take_failure_reason();
        EXPECT_NE(opened_reason.find(c.reason), std::string::npos) << c.path << ": " << opened_reason;
        EXPECT_FALSE(platform::wait_named_pipe(c.path, 1000)) << c.path;
        EXPECT_EQ(platform::take_failure_reason(), opened_reason) << c.path;
    }
    // A malformed name is no pipe path at all.
    IoHandle handle;
    EXPECT_EQ(open(R"(C:\pipe\x)", &handle), platform::posix::kErrorBadPathname);
    EXPECT_NE(platform::take_failure_reason().find("is not of the form"), std::string::npos);
}

// What stands at the socket's place when it is not the socket of a listener.
TEST_F(PipeOpenTest, ALinkFileOrDeadSocketAtThePipesPlaceIsRefusedWithItsReason) {
    const std::string target = socket_path("Simulator/SimWire");
    const struct {
        const char* what;
        const char* reason;
    } cases[] = {
        {"symlink", "a symbolic link stands where the pipe should be: "},
        {"file", "a plain file stands where the pipe should be: "},
        {"dead socket", "nothing is listening at "},
    };
    for (const auto& c : cases) {
        const std::string place = socket_path(std::string("Simulator/") + c.what);
        if (std::string(c.what) == "symlink") {
            ASSERT_EQ(symlink(target.c_str(), place.c_str()), 0);
        } else if (std::string(c.what) == "file") {
            FILE* file = std::fopen(place.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
        } else {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, place.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        }
        IoHandle handle;
        platform::take_failure_reason();
        EXPECT_EQ(open(std::string("\\\\.\\pipe\\Simulator\\") + c.what, &handle), platform::kErrorFileNotFound)
            << c.what;
        EXPECT_EQ(platform::take_failure_reason(), c.reason + place) << c.what;
        EXPECT_FALSE(peer_.accept(50)) << c.what; // a link to the real pipe is not followed
        ::unlink(place.c_str());
    }
}

TEST_F(PipeOpenTest, ASocketLeftBehindWithoutAListenerIsMissing) {
    // Bind a socket file and close it without removing it.
    const std::string path = socket_path("Leftover");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    IoHandle handle;
    EXPECT_EQ(open(R"(\\.\pipe\Leftover)", &handle), platform::kErrorFileNotFound);
    EXPECT_EQ(platform::take_failure_reason(), "nothing is listening at " + path);
    EXPECT_FALSE(platform::wait_named_pipe(R"(\\.\pipe\Leftover)", 1000));
}

// Folders or a socket that another user could have put there or could change.
TEST_F(PipeOpenTest, RefusesAPipeInAFolderThatOthersCanWrite) {
    struct Case {
        const char* what;
        std::string folder;
        mode_t mode;
        bool opens;
    } cases[] = {
        {"pipe folder writable by its group", folder_.path(), 0770, false},
        {"pipe folder writable by anyone", folder_.path(), 0703, false},
        {"pipe folder writable by anyone, sticky", folder_.path(), 01777, false},
        {"subfolder writable by its group", socket_path("Simulator"), 0770, false},
        {"pipe folder readable by all", folder_.path(), 0755, true},
    };
    for (const Case& c : cases) {
        struct stat before;
        ASSERT_EQ(stat(c.folder.c_str(), &before), 0);
        ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
        IoHandle handle;
        platform::take_failure_reason();
        const uint32_t error = open(peer_.pipe_path(), &handle);
        EXPECT_EQ(error, c.opens ? 0u : platform::kErrorFileNotFound) << c.what;
        if (error == 0) {
            EXPECT_TRUE(peer_.accept(5000));
            platform::close_pipe(handle);
            EXPECT_EQ(platform::take_failure_reason(), "") << c.what;
        } else {
            const char* which = c.folder == folder_.path() ? "the pipe folder " : "the folder ";
            EXPECT_EQ(platform::take_failure_reason(), which + c.folder + " is writable by other users")
                << c.what;
        }
        chmod(c.folder.c_str(), before.st_mode & 07777);
    }
}

TEST_F(PipeOpenTest, RefusesAPipeThatAnotherUserOwns) {
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    const uid_t other = 65534;
    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    } cases[] = {
        {"pipe folder", folder_.path(), "the pipe folder " + folder_.path() + " is owned by another user"},
        {"subfolder", socket_path("Simulator"), "the folder " + socket_path("Simulator") + " is owned by another user"},
        {"socket", socket_path("Simulator/SimWire"),
         "the pipe " + socket_path("Simulator/SimWire") + " is owned by another user"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(lchown(c.path.c_str(), other, static_cast<gid_t>(-1)), 0) << c.what;
        IoHandle handle;
        EXPECT_EQ(open(peer_.pipe_path(), &handle), platform::kErrorFileNotFound) << c.what;
        EXPECT_EQ(platform::take_failure_reason(), c.reason);
        ASSERT_EQ(lchown(c.path.c_str(), 0, static_cast<gid_t>(-1)), 0) << c.what;
    }
    expect_opens(peer_.pipe_path());
}

// Takes one connection slot of a listener whose backlog is 0, so that the
// next connect finds the pipe busy.
int occupy(const std::string& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(BusyPipeTest, ABusyPipeIsWaitedForAndThenOpened) {
    test::ScopedPipeDir folder;
    TestPeer peer;
    ASSERT_TRUE(peer.listen_pipe("Busy", 0));
    const std::string path = peer.pipe_path();
    const int filler = occupy(folder.path() + "/Busy");
    ASSERT_GE(filler, 0);

    IoHandle handle = kInvalidIoHandle;
    ASSERT_EQ(platform::open_pipe(path.c_str(), &handle), platform::kErrorPipeBusy);
    EXPECT_EQ(platform::last_system_error(), platform::kErrorPipeBusy);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_named_pipe(path.c_str(), 60));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_NE(platform::last_system_error(), 0u);

    // The peer takes the waiting connection a little later; the wait sees the
    // pipe free up and the open that follows gets that very connection.
    std::thread taker([&] {
        std::this_thread::sleep_for(100ms);
        peer.accept(5000);
    });
    EXPECT_TRUE(platform::wait_named_pipe(path.c_str(), 5000));
    taker.join();
    ASSERT_EQ(platform::open_pipe(path.c_str(), &handle), 0u);
    ASSERT_TRUE(peer.accept(5000));
    EXPECT_FALSE(peer.accept(100)) << "the open connected a second time";

    ASSERT_TRUE(platform::bind_io_completion(handle, record_completion));
    Operation op;
    ASSERT_EQ(platform::pipe_write(handle, "hi", 2, &op.overlapped), 0u);
    EXPECT_EQ(op.only().status, 0u);
    const std::vector<uint8_t> arrived = peer.receive(2, 5000);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "hi");
    platform::close_pipe(handle);
    ::close(filler);
}

TEST(BusyPipeTest, AWaitedConnectionServesOnlyItsOwnPipe) {
    test::ScopedPipeDir folder;
    TestPeer first;
    TestPeer second;
    ASSERT_TRUE(first.listen_pipe("First"));
    ASSERT_TRUE(second.listen_pipe("Second"));
    ASSERT_TRUE(platform::wait_named_pipe(first.pipe_path().c_str(), 1000));
    IoHandle handle = kInvalidIoHandle;
    ASSERT_EQ(platform::open_pipe(second.pipe_path().c_str(), &handle), 0u);
    EXPECT_TRUE(second.accept(1000));
    platform::close_pipe(handle);
}

TEST(BusyPipeTest, WaitingForAMissingPipeFailsAtOnce) {
    test::ScopedPipeDir folder;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_named_pipe(R"(\\.\pipe\Nobody)", 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(platform::last_system_error(), platform::kErrorFileNotFound);
}

} // namespace
} // namespace simwire

#else // _WIN32

TEST(PlatformIo, PosixStandInOnly) {
    GTEST_SKIP() << "POSIX only: these cases hold the POSIX stand-in to its own contract; "
                    "platform_win32_test covers the Windows backend";
}

#endif // _WIN32
