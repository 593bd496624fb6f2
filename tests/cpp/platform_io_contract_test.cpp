// The platform's overlapped I/O as the client relies on it, held to the same
// contract on both backends and over each transport (a named pipe, TCP over
// IPv4 and IPv6): which thread runs completions, what they report when the
// peer closes or resets the connection or when the handle is closed or its
// I/O cancelled under them, I/O that cannot start, and the TCP connect.
// What only one backend promises stays in its own file: platform_io_test
// (the POSIX stand-in) and platform_win32_test (the Windows system).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "support/windows_system.h"
#endif

#include "platform/failure_reason.h"
#include "platform/platform.h"
#include "status/status_codes.h"
#include "support/peer.h"
#include "support/recorded_io.h"

namespace simwire {
namespace {

using namespace std::chrono_literals;
using platform::IoHandle;
using platform::kInvalidIoHandle;
using platform::Overlapped;
using test::Completed;
using test::ConnectedPair;
using test::Latch;
using test::Operation;
using test::pattern;
using test::record_completion;
using test::TestPeer;
using test::Transport;

// Where the backends put the same event in different words. The client reads
// each of these only as "the operation failed", so that is what the contract
// asks of both; the POSIX stand-in is held to the exact status it promises
// as well, while Windows reports what its system makes of the event.
#ifdef _WIN32
constexpr bool kExactStatuses = false;
#else
constexpr bool kExactStatuses = true;
#endif

// Wine, which runs the Windows suite here, differs from Windows in two
// places (see the tests that ask); it is known by the export of its own that
// its ntdll has.
bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// A status the client treats as a failure of the connection: anything but
// success and the pipe's cut-message warning.
bool is_failure(uint32_t status) { return status != 0 && status != kStatusBufferOverflow; }

// A failure, and where the backend is exact, `exact`.
void expect_failure(uint32_t status, uint32_t exact) {
    EXPECT_TRUE(is_failure(status)) << std::hex << status;
    if (kExactStatuses) {
        EXPECT_EQ(status, exact) << std::hex << status;
    }
}

bool ipv6_loopback_available() {
    TestPeer peer;
    return peer.listen_tcp(true);
}

// ---------------------------------------------------------------------------
// A bound handle with a peer, over each transport.

class IoTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { connect(0); }

    void TearDown() override {
        if (pair_.handle != kInvalidIoHandle)
            test::close_handle(GetParam(), pair_.handle);
    }

    // A fresh pair; `send_buffer_bytes` as make_connected_pair takes it.
    void connect(int send_buffer_bytes) {
        if (GetParam() == Transport::kTcp6 && !ipv6_loopback_available())
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        if (pair_.handle != kInvalidIoHandle)
            test::close_handle(GetParam(), pair_.handle);
        pair_ = test::make_connected_pair(GetParam(), send_buffer_bytes);
        ASSERT_NE(pair_.handle, kInvalidIoHandle);
        ASSERT_TRUE(platform::bind_io_completion(pair_.handle, record_completion));
    }

    bool pipe() const { return GetParam() == Transport::kPipe; }
    IoHandle handle() const { return pair_.handle; }
    TestPeer& peer() { return pair_.peer; }

    uint32_t read(Operation& op, void* buffer, uint32_t length) {
        return test::start_read(GetParam(), handle(), op, buffer, length);
    }
    uint32_t write(Operation& op, const void* data, uint32_t length) {
        return test::start_write(GetParam(), handle(), op, data, length);
    }
    void close() {
        test::close_handle(GetParam(), pair_.handle);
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

// wait_event_and_read: a caller waits for its event beside the read that
// will bring what it waits for. On POSIX the waiting thread takes the bytes
// and runs the read's completion itself; on Windows the system's pool does.
class WaitBesideReadTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        event_ = platform::event_create(false, false);
        ASSERT_NE(event_, nullptr);
    }
    void TearDown() override {
        platform::event_close(event_);
        IoTest::TearDown();
    }

    // Starts a read into buffer_, whose completion sets the event when
    // `sets_event`.
    void start_pending_read(bool sets_event) {
        op_.overlapped.event = sets_event ? event_ : nullptr;
        ASSERT_EQ(read(op_, buffer_, sizeof buffer_), 0u);
    }
    // Waits beside the read while another thread does `then` 50 ms later.
    bool wait_while(const std::function<void()>& then) {
        const IoHandle waited = handle(); // read before `then` may close it
        std::thread other([&] {
            std::this_thread::sleep_for(50ms);
            then();
        });
        const bool woken = platform::wait_event_and_read(event_, waited, 10000);
        other.join();
        return woken;
    }

    platform::EventHandle event_ = nullptr;
    Operation op_;
    char buffer_[16] = {};
};

INSTANTIATE_TEST_SUITE_P(Transports, WaitBesideReadTest,
                         ::testing::Values(Transport::kPipe, Transport::kTcp4, Transport::kTcp6),
                         transport_label);

TEST_P(WaitBesideReadTest, EndsOnceTheReadHasCompleted) {
    start_pending_read(true); // the event is set as the read completes, before its routine runs
    EXPECT_TRUE(wait_while([&] { peer().send("reply", 5); }));
    const Completed got = op_.only();
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.bytes, 5u);
    EXPECT_EQ(std::string(buffer_, 5), "reply");
#ifndef _WIN32
    EXPECT_EQ(got.thread, std::this_thread::get_id());
#endif
}

// The event ends the wait whoever sets it; the read is then the completion
// threads' again, and completes when its bytes come.
TEST_P(WaitBesideReadTest, EndsWhenItsEventIsSetAndTheReadGoesOn) {
    start_pending_read(false);
    EXPECT_TRUE(wait_while([&] { platform::event_set(event_); }));
    // The set was consumed (auto-reset): a second wait runs out.
    EXPECT_FALSE(platform::wait_event_and_read(event_, handle(), 50));
    EXPECT_TRUE(op_.taken().empty());
    ASSERT_TRUE(peer().send("late", 4));
    const Completed got = op_.only();
    EXPECT_EQ(got.bytes, 4u);
    EXPECT_EQ(std::string(buffer_, 4), "late");
    EXPECT_NE(got.thread, std::this_thread::get_id());
}

// A handle closed before or during the wait leaves the plain wait on the event.
TEST_P(WaitBesideReadTest, BesideAClosedHandleIsAWaitOnTheEvent) {
    start_pending_read(false);
    EXPECT_TRUE(wait_while([&] {
        close();
        std::this_thread::sleep_for(50ms);
        platform::event_set(event_);
    }));
    expect_failure(op_.only().status, kStatusCancelled);
    EXPECT_FALSE(platform::wait_event_and_read(event_, kInvalidIoHandle, 20));
    platform::event_set(event_);
    EXPECT_TRUE(platform::wait_event_and_read(event_, kInvalidIoHandle, 0));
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
    // A reset socket says so on both systems; a pipe has no reset of its own
    // on Windows, where the peer disconnects it.
    if (pipe()) {
        expect_failure(got.status, kStatusConnectionReset);
    } else {
        EXPECT_EQ(got.status, kStatusConnectionReset);
    }
    EXPECT_EQ(got.bytes, 0u);
}

// The write either cannot start (Windows knows at once that a pipe's server
// has gone) and then nothing completes, or it starts and completes as failed.
TEST_P(IoTest, WriteToAClosedPeerFails) {
    if (under_wine() && !pipe())
        GTEST_SKIP()
            << "Wine leaves a send to a peer that has closed pending until the socket is closed; "
               "the client learns of the close from its read";
    connect(16 * 1024);
    peer().close();
    std::this_thread::sleep_for(20ms);
    const std::vector<uint8_t> data = pattern(1 << 20);
    Operation op;
    const uint32_t error = write(op, data.data(), static_cast<uint32_t>(data.size()));
    if (error != 0) {
        EXPECT_FALSE(kExactStatuses) << "the POSIX stand-in starts every write on an open handle";
        EXPECT_NE(error, platform::kErrorIoPending);
        EXPECT_FALSE(op.wait_for_completions(1, 300ms)) << "I/O that did not start completed";
        return;
    }
    const Completed got = op.only();
    expect_failure(got.status, pipe() ? kStatusPipeBroken : kStatusConnectionReset);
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
        expect_failure(got.status, kStatusCancelled);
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

// How the client ends a socket connection (shutdown, cancel, close), and a
// plain close: the pending read ends exactly once with no bytes, whichever
// step ends it. After the shutdown the POSIX stand-in may report the end of
// the stream instead of the cancellation.
TEST_P(IoTest, ShutdownCancelAndCloseEndAPendingReadOnce) {
    if (pipe())
        GTEST_SKIP() << "a pipe is only closed";
    for (const bool shutdown_first : {true, false}) {
        SCOPED_TRACE(shutdown_first ? "shutdown, cancel, close" : "close only");
        connect(0);
        Operation op;
        char buffer[16];
        ASSERT_EQ(read(op, buffer, sizeof buffer), 0u);
        std::this_thread::sleep_for(20ms);
        if (shutdown_first) {
            platform::shutdown_socket(handle());
            platform::cancel_io(handle());
        }
        close();
        const Completed got = op.only();
        EXPECT_EQ(got.bytes, 0u);
        if (kExactStatuses) {
            EXPECT_TRUE(got.status == kStatusCancelled || (shutdown_first && got.status == 0))
                << std::hex << got.status;
        } else {
            EXPECT_TRUE(is_failure(got.status)) << std::hex << got.status;
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(op.taken().size(), 1u);
        EXPECT_TRUE(peer().wait_for_close(5000));
    }
}

TEST_P(IoTest, IoThatCannotStartReportsTheErrorAndNothingCompletes) {
    const IoHandle closed = handle();
    close();
    Operation op;
    char buffer[16];
    const struct {
        const char* what;
        uint32_t error;
    } cases[] = {
        {"read on a closed handle",
         test::start_read(GetParam(), closed, op, buffer, sizeof buffer)},
        {"write on a closed handle", test::start_write(GetParam(), closed, op, "x", 1)},
        {"read on no handle",
         test::start_read(GetParam(), kInvalidIoHandle, op, buffer, sizeof buffer)},
        {"write on no handle", test::start_write(GetParam(), kInvalidIoHandle, op, "x", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.error, 0u) << c.what;
        EXPECT_NE(c.error, platform::kErrorIoPending) << c.what;
        if (kExactStatuses) {
            EXPECT_EQ(c.error, platform::kErrorInvalidHandle) << c.what;
        }
    }
    EXPECT_FALSE(platform::bind_io_completion(closed, record_completion));
    EXPECT_FALSE(platform::bind_io_completion(kInvalidIoHandle, record_completion));
    EXPECT_FALSE(op.wait_for_completions(1, 100ms));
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
    if (under_wine())
        GTEST_SKIP() << "Wine adds no thread for later completions while earlier routines block";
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
        ASSERT_EQ(
            platform::pipe_read(pairs.back().handle, buffers[i].data(), 8, &ops.back()->overlapped),
            0u);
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
            ASSERT_EQ(test::start_read(transport, pairs.back().handle, *ops.back(),
                                       buffers[i].data(), 16),
                      0u);
        }
        std::thread sender([&] {
            for (auto& pair : pairs)
                pair.peer.send("data", 4);
        });
        for (int i = 0; i < kPairs; ++i)
            test::close_handle(i % 2 ? Transport::kTcp4 : Transport::kPipe, pairs[i].handle);
        sender.join();
        for (auto& op : ops) {
            ASSERT_TRUE(op->wait_for_completions(1, 10s));
            std::this_thread::sleep_for(1ms);
            const std::vector<Completed> all = op->taken();
            ASSERT_EQ(all.size(), 1u);
            if (all[0].status != 0) {
                expect_failure(all[0].status, kStatusCancelled);
            } else {
                EXPECT_EQ(all[0].bytes, 4u);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Named pipes: missing and busy.

// The pipe's name, unique to this program and this test, so that programs
// that run side by side never meet in the system's pipe namespace.
std::string unique_pipe_name(const char* tag) {
    static std::atomic<int> counter{0};
    return std::string("simwire-contract-") + std::to_string(platform::current_process_id()) + "-" +
           tag + "-" + std::to_string(counter++);
}

TEST(PipeTest, AMissingPipeFailsAtOnceAndSoDoesWaitingForIt) {
    test::ScopedPipeDir folder;
    const std::string path = "\\\\.\\pipe\\" + unique_pipe_name("missing");
    IoHandle handle = kInvalidIoHandle;
    EXPECT_EQ(platform::open_pipe(path.c_str(), &handle), platform::kErrorFileNotFound);
    EXPECT_EQ(handle, kInvalidIoHandle);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_named_pipe(path.c_str(), 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
        << "no pipe of that name: nothing to wait for";
    EXPECT_EQ(platform::last_system_error(), platform::kErrorFileNotFound);
}

// A peer that takes no connection yet: one client's open fills the pipe.
TEST(PipeTest, ABusyPipeIsWaitedForAndThenOpened) {
    test::ScopedPipeDir folder;
    TestPeer peer;
    ASSERT_TRUE(peer.listen_pipe(unique_pipe_name("busy"), 0));
    const std::string path = peer.pipe_path();
    IoHandle filler = kInvalidIoHandle;
    ASSERT_EQ(platform::open_pipe(path.c_str(), &filler), 0u);

    IoHandle handle = kInvalidIoHandle;
    ASSERT_EQ(platform::open_pipe(path.c_str(), &handle), platform::kErrorPipeBusy);
    EXPECT_EQ(platform::last_system_error(), platform::kErrorPipeBusy);
    EXPECT_EQ(handle, kInvalidIoHandle);
    // Nothing frees up: the wait ends with its time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_named_pipe(path.c_str(), 60));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_NE(platform::last_system_error(), 0u);

    // The peer takes the waiting connection a little later; the wait sees the
    // pipe free up and the open that follows gets a connection of its own.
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
    platform::close_pipe(filler);
}

TEST(PipeTest, AWaitedConnectionServesOnlyItsOwnPipe) {
    test::ScopedPipeDir folder;
    TestPeer first;
    TestPeer second;
    ASSERT_TRUE(first.listen_pipe(unique_pipe_name("first")));
    ASSERT_TRUE(second.listen_pipe(unique_pipe_name("second")));
    ASSERT_TRUE(platform::wait_named_pipe(first.pipe_path().c_str(), 1000));
    IoHandle handle = kInvalidIoHandle;
    ASSERT_EQ(platform::open_pipe(second.pipe_path().c_str(), &handle), 0u);
    EXPECT_TRUE(second.accept(1000));
    platform::close_pipe(handle);
}

// ---------------------------------------------------------------------------
// TCP connections.

struct TcpCase {
    const char* name;
    bool ipv6;
    const char* node;
    uint32_t family_hint;
    uint32_t family;
};

// The client starts Winsock before it connects; so do these tests.
class TcpConnectFailureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::winsock_startup()); }
    void TearDown() override { platform::winsock_cleanup(); }
};

class TcpConnectTest : public TcpConnectFailureTest,
                       public ::testing::WithParamInterface<TcpCase> {};

TEST_P(TcpConnectTest, ConnectsAndReportsTheFamily) {
    const TcpCase& c = GetParam();
    if (c.ipv6 && !ipv6_loopback_available())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    TestPeer peer;
    ASSERT_TRUE(peer.listen_tcp(c.ipv6));
    IoHandle socket = kInvalidIoHandle;
    uint32_t family = 0;
    ASSERT_TRUE(platform::tcp_connect(c.node, std::to_string(peer.port()).c_str(), c.family_hint,
                                      5000, &socket, &family))
        << platform::last_socket_error();
    EXPECT_EQ(family, c.family);
    ASSERT_TRUE(peer.accept(5000));
    platform::set_tcp_nodelay(socket);
    ASSERT_TRUE(platform::bind_io_completion(socket, record_completion));
    Operation op;
    ASSERT_EQ(test::start_write(Transport::kTcp4, socket, op, "tcp", 3), 0u);
    EXPECT_EQ(op.only().status, 0u);
    const std::vector<uint8_t> arrived = peer.receive(3, 5000);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "tcp");
    platform::close_socket(socket);
}

INSTANTIATE_TEST_SUITE_P(Addresses, TcpConnectTest,
                         ::testing::Values(TcpCase{"Ipv4Loopback", false, "127.0.0.1",
                                                   platform::kFamilyInet, platform::kFamilyInet},
                                           TcpCase{"Ipv6Loopback", true, "::1",
                                                   platform::kFamilyInet6, platform::kFamilyInet6},
                                           TcpCase{"NameWithIpv4Hint", false, "localhost",
                                                   platform::kFamilyInet, platform::kFamilyInet}),
                         [](const ::testing::TestParamInfo<TcpCase>& info) {
                             return info.param.name;
                         });

TEST_F(TcpConnectFailureTest, FailuresGiveNoSocketAnErrorAndTheReason) {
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
        {"refused", "127.0.0.1", refused_port.c_str(), platform::kFamilyInet,
         "the connection was refused"},
        // An IPv4 literal under the IPv6 hint resolves to nothing.
        {"address of the other family", "127.0.0.1", "80", platform::kFamilyInet6,
         "the address 127.0.0.1 could not be resolved"},
        {"unknown name", "no-such-host.invalid", "500", platform::kFamilyInet,
         "could not be resolved"},
        {"bad service", "127.0.0.1", "no-such-service-name", platform::kFamilyInet,
         "could not be resolved"},
    };
    for (const Case& c : cases) {
        IoHandle socket = 12345;
        uint32_t family = 0;
        platform::take_failure_reason();
        EXPECT_FALSE(
            platform::tcp_connect(c.node, c.service, c.family_hint, 5000, &socket, &family))
            << c.what;
        EXPECT_EQ(socket, kInvalidIoHandle) << c.what;
        EXPECT_EQ(family, 0u) << c.what;
        EXPECT_NE(platform::last_socket_error(), 0u) << c.what;
        const std::string reason = platform::take_failure_reason();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
}

} // namespace
} // namespace simwire
