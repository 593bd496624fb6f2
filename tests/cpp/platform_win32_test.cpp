// The Windows backend of the platform layer against real system objects:
// completions on the pool's threads and the statuses they carry, busy and
// over-long pipe names, the registry, profile files, events, locks and the
// host queries. Every wait is bounded, so a fault fails a test instead of
// hanging the run.
#include <gtest/gtest.h>

#ifdef _WIN32

#include "support/windows_system.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

// Looked up by main_program_export in this program's own export table.
extern "C" __declspec(dllexport) int SimWirePlatformTestExport() { return 42; }

namespace simwire::platform {
namespace {

constexpr uint32_t kStatusBufferOverflow = 0x80000005u;
constexpr uint32_t kStatusCancelled = 0xC0000120u;
constexpr uint32_t kStatusPipeBroken = 0xC000014Bu;
constexpr uint32_t kStatusConnectionReset = 0xC000020Du;

// Every wait for something that should happen soon.
constexpr DWORD kWaitMs = 5000;

// ---------------------------------------------------------------------------
// Completions, recorded by the routine that every test binds.

struct Completion {
    uint32_t status;
    uint32_t bytes;
    DWORD thread;
};

class CompletionLog {
public:
    void add(Overlapped* overlapped, const Completion& completion) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            entries_.push_back({overlapped, completion});
        }
        changed_.notify_all();
    }

    // Takes the oldest completion of `overlapped`, waiting at most `timeout_ms`.
    std::optional<Completion> take(Overlapped* overlapped, DWORD timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Completion> found;
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->first == overlapped) {
                    found = it->second;
                    entries_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Overlapped*, Completion>> entries_;
};

CompletionLog& completions() {
    static CompletionLog log;
    return log;
}

void record_completion(uint32_t status, uint32_t bytes, Overlapped* overlapped) {
    completions().add(overlapped, {status, bytes, GetCurrentThreadId()});
}

// One direction of I/O: the overlapped block, its buffer and the words that
// the socket calls fill. They live on the heap, and a block whose operation
// is still in flight when a failing test leaves is never freed: the system
// may still write into it.
struct IoState {
    Overlapped overlapped{};
    char data[64]{};
    IoBuffer buffer{sizeof data, data};
    uint32_t bytes = 0;
    uint32_t flags = 0;
};

class IoBlock {
    IoState* state_ = new IoState;
    bool pending_ = false;

    uint32_t started(uint32_t error) {
        pending_ = error == 0;
        return error;
    }

public:
    Overlapped& overlapped = state_->overlapped;
    char (&data)[64] = state_->data;

    IoBlock() = default;
    IoBlock(const IoBlock&) = delete;
    IoBlock& operator=(const IoBlock&) = delete;
    ~IoBlock() {
        if (!pending_)
            delete state_;
    }

    uint32_t read_pipe(IoHandle handle, uint32_t length) {
        overlapped = Overlapped{};
        return started(pipe_read(handle, data, length, &overlapped));
    }
    uint32_t write_pipe(IoHandle handle, const char* text, uint32_t length) {
        overlapped = Overlapped{};
        std::memcpy(data, text, length);
        return started(pipe_write(handle, data, length, &overlapped));
    }
    uint32_t recv(IoHandle handle) {
        overlapped = Overlapped{};
        state_->buffer = IoBuffer{sizeof data, data};
        state_->flags = 0;
        return started(socket_recv(handle, &state_->buffer, &state_->bytes, &state_->flags, &overlapped));
    }
    uint32_t send(IoHandle handle, const char* text, uint32_t length) {
        overlapped = Overlapped{};
        std::memcpy(data, text, length);
        state_->buffer = IoBuffer{length, data};
        return started(socket_send(handle, &state_->buffer, &state_->bytes, &overlapped));
    }
    std::optional<Completion> completion(DWORD timeout_ms = kWaitMs) {
        std::optional<Completion> done = completions().take(&overlapped, timeout_ms);
        if (done)
            pending_ = false;
        return done;
    }
};

// ---------------------------------------------------------------------------
// The server end of test pipes. Overlapped, so that no server step can block
// a test for good.

std::string unique_pipe_path(const char* tag) {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\simwire-platform-" + std::to_string(GetCurrentProcessId()) + "-" + tag + "-" +
           std::to_string(counter++);
}

class PipeServer {
public:
    explicit PipeServer(std::string path, DWORD type = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE,
                        DWORD max_instances = 1)
        : path_(std::move(path)), type_(type), max_instances_(max_instances) {}

    ~PipeServer() {
        for (auto& instance : instances_)
            close(instance.get());
    }

    const std::string& path() const { return path_; }

    // A new instance, listening for a client; null when it cannot be made.
    HANDLE add_instance() {
        auto instance = std::make_unique<Instance>();
        instance->pipe = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, type_,
                                          max_instances_, 4096, 4096, 0, nullptr);
        if (instance->pipe == INVALID_HANDLE_VALUE)
            return nullptr;
        instance->connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!ConnectNamedPipe(instance->pipe, &instance->connect)) {
            const DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED)
                SetEvent(instance->connect.hEvent);
        }
        instances_.push_back(std::move(instance));
        return instances_.back()->pipe;
    }

    static bool write(HANDLE pipe, const void* data, DWORD length) {
        DWORD moved = 0;
        return transfer(pipe, &moved, [&](OVERLAPPED* ov) { return WriteFile(pipe, data, length, nullptr, ov); }) &&
               moved == length;
    }

    static bool read(HANDLE pipe, void* data, DWORD length, DWORD* moved) {
        return transfer(pipe, moved, [&](OVERLAPPED* ov) { return ReadFile(pipe, data, length, nullptr, ov); });
    }

    // Closes the instance that `pipe` is; its client sees a broken pipe.
    void close_instance(HANDLE pipe) {
        for (auto& instance : instances_)
            if (instance->pipe == pipe)
                close(instance.get());
    }

private:
    struct Instance {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OVERLAPPED connect{};
    };

    template <typename Start>
    static bool transfer(HANDLE pipe, DWORD* moved, Start start) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool done = start(&ov) || GetLastError() == ERROR_IO_PENDING;
        if (done) {
            if (WaitForSingleObject(ov.hEvent, kWaitMs) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &ov);
                WaitForSingleObject(ov.hEvent, kWaitMs);
                done = false;
            } else {
                done = GetOverlappedResult(pipe, &ov, moved, FALSE) != FALSE;
            }
        }
        CloseHandle(ov.hEvent);
        return done;
    }

    static void close(Instance* instance) {
        if (instance->pipe == INVALID_HANDLE_VALUE)
            return;
        CancelIoEx(instance->pipe, &instance->connect);
        CloseHandle(instance->pipe);
        instance->pipe = INVALID_HANDLE_VALUE;
        // The cancelled connect may still write its block; let it finish.
        WaitForSingleObject(instance->connect.hEvent, 1000);
        CloseHandle(instance->connect.hEvent);
        instance->connect.hEvent = nullptr;
    }

    std::string path_;
    DWORD type_;
    DWORD max_instances_;
    std::vector<std::unique_ptr<Instance>> instances_;
};

// A client end opened through the platform layer, closed at the end.
struct PipeClient {
    IoHandle handle = kInvalidIoHandle;
    ~PipeClient() {
        if (handle != kInvalidIoHandle)
            close_pipe(handle);
    }
};

// ---------------------------------------------------------------------------
// TCP: a listener on the loopback and the accepted peer socket.

class Winsock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(winsock_startup()); }
    void TearDown() override { winsock_cleanup(); }
};

class Listener {
public:
    explicit Listener(int family) {
        socket_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET)
            return;
        sockaddr_storage address{};
        int length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        if (bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(socket_, 4) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
            return;
        }
        const uint16_t port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
        port_ = std::to_string(ntohs(port));
    }
    ~Listener() {
        if (socket_ != INVALID_SOCKET)
            closesocket(socket_);
    }
    bool ok() const { return socket_ != INVALID_SOCKET; }
    const std::string& port() const { return port_; }

    // The next connection, which the client has already made, so this
    // returns at once; INVALID_SOCKET when none comes within the bound.
    SOCKET accept_one() {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(socket_, &ready);
        timeval limit{static_cast<long>(kWaitMs / 1000), 0};
        if (select(0, &ready, nullptr, nullptr, &limit) != 1)
            return INVALID_SOCKET;
        return ::accept(socket_, nullptr, nullptr);
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    std::string port_;
};

// A connected pair: the client socket made and bound by the platform layer,
// the server socket plain.
struct TcpPair {
    IoHandle client = kInvalidIoHandle;
    SOCKET server = INVALID_SOCKET;
    uint32_t family = 0;

    ~TcpPair() {
        if (client != kInvalidIoHandle)
            close_socket(client);
        if (server != INVALID_SOCKET)
            closesocket(server);
    }

    // Connects over the loopback of `family`; false (with the reason recorded
    // by gtest) when any step fails.
    bool connect(Listener& listener, const char* node, uint32_t family_hint) {
        if (!listener.ok())
            return false;
        if (!tcp_connect(node, listener.port().c_str(), family_hint, 5000, &client, &family))
            return false;
        server = listener.accept_one();
        return server != INVALID_SOCKET && bind_io_completion(client, record_completion);
    }

    // The server end goes away with a reset instead of an orderly close.
    void reset_server() {
        const linger abortive{1, 0};
        setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
        closesocket(server);
        server = INVALID_SOCKET;
    }

    void close_server() {
        closesocket(server);
        server = INVALID_SOCKET;
    }
};

// ---------------------------------------------------------------------------
// Completions: where they run and what they say.

TEST(Win32Completion, PipeReadsAndWritesCompleteOnAnotherThread) {
    PipeServer server(unique_pipe_path("threads"));
    const HANDLE instance = server.add_instance();
    ASSERT_NE(instance, nullptr);
    PipeClient client;
    ASSERT_EQ(open_pipe(server.path().c_str(), &client.handle), 0u);
    ASSERT_TRUE(bind_io_completion(client.handle, record_completion));

    // The data is already waiting, so the read finishes inside ReadFile; its
    // completion must still come through the routine, on a pool thread.
    ASSERT_TRUE(PipeServer::write(instance, "hello", 5));
    IoBlock read;
    ASSERT_EQ(read.read_pipe(client.handle, sizeof read.data), 0u);
    auto done = read.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0u);
    EXPECT_EQ(done->bytes, 5u);
    EXPECT_NE(done->thread, GetCurrentThreadId());
    EXPECT_EQ(std::string(read.data, 5), "hello");

    // A read that has to wait for its data.
    ASSERT_EQ(read.read_pipe(client.handle, sizeof read.data), 0u);
    EXPECT_FALSE(read.completion(100)) << "nothing was sent yet";
    ASSERT_TRUE(PipeServer::write(instance, "later", 5));
    done = read.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0u);
    EXPECT_EQ(done->bytes, 5u);
    EXPECT_NE(done->thread, GetCurrentThreadId());

    IoBlock write;
    ASSERT_EQ(write.write_pipe(client.handle, "to server", 9), 0u);
    done = write.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0u);
    EXPECT_EQ(done->bytes, 9u);
    EXPECT_NE(done->thread, GetCurrentThreadId());
    char got[16] = {};
    DWORD moved = 0;
    ASSERT_TRUE(PipeServer::read(instance, got, sizeof got, &moved));
    EXPECT_EQ(std::string(got, moved), "to server");
}

TEST_F(Winsock, SocketRecvAndSendCompleteOnAnotherThread) {
    Listener listener(AF_INET);
    TcpPair pair;
    ASSERT_TRUE(pair.connect(listener, "127.0.0.1", kFamilyInet));
    EXPECT_EQ(pair.family, kFamilyInet);

    IoBlock read;
    ASSERT_EQ(read.recv(pair.client), 0u);
    ASSERT_EQ(::send(pair.server, "ping", 4, 0), 4);
    auto done = read.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0u);
    EXPECT_EQ(done->bytes, 4u);
    EXPECT_NE(done->thread, GetCurrentThreadId());
    EXPECT_EQ(std::string(read.data, 4), "ping");

    IoBlock write;
    ASSERT_EQ(write.send(pair.client, "pong", 4), 0u);
    done = write.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0u);
    EXPECT_EQ(done->bytes, 4u);
    EXPECT_NE(done->thread, GetCurrentThreadId());
    char got[8] = {};
    EXPECT_EQ(::recv(pair.server, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "pong");
}

TEST(Win32Completion, ServerClosingAPipeWithAReadPendingGivesPipeBroken) {
    PipeServer server(unique_pipe_path("broken"));
    const HANDLE instance = server.add_instance();
    ASSERT_NE(instance, nullptr);
    PipeClient client;
    ASSERT_EQ(open_pipe(server.path().c_str(), &client.handle), 0u);
    ASSERT_TRUE(bind_io_completion(client.handle, record_completion));

    IoBlock read;
    ASSERT_EQ(read.read_pipe(client.handle, sizeof read.data), 0u);
    server.close_instance(instance);
    const auto done = read.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, kStatusPipeBroken);
    EXPECT_EQ(done->bytes, 0u);
}

TEST(Win32Completion, MessagePipeReadsAreCutWithBufferOverflow) {
    // The client end starts in byte mode whatever the server's type; only a
    // message-mode reader sees a message cut by a short buffer.
    PipeServer server(unique_pipe_path("message"), PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    const HANDLE instance = server.add_instance();
    ASSERT_NE(instance, nullptr);
    PipeClient client;
    ASSERT_EQ(open_pipe(server.path().c_str(), &client.handle), 0u);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(reinterpret_cast<HANDLE>(client.handle), &mode, nullptr, nullptr));
    ASSERT_TRUE(bind_io_completion(client.handle, record_completion));
    ASSERT_TRUE(PipeServer::write(instance, "0123456789", 10));

    struct Piece {
        uint32_t status;
        uint32_t bytes;
        const char* text;
    };
    const Piece pieces[] = {
        {kStatusBufferOverflow, 4, "0123"},
        {kStatusBufferOverflow, 4, "4567"},
        {0, 2, "89"},
    };
    IoBlock read;
    for (const Piece& piece : pieces) {
        SCOPED_TRACE(piece.text);
        ASSERT_EQ(read.read_pipe(client.handle, 4), 0u) << "a cut read still counts as started";
        const auto done = read.completion();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, piece.status);
        EXPECT_EQ(done->bytes, piece.bytes);
        EXPECT_EQ(std::string(read.data, done->bytes), piece.text);
    }
}

TEST_F(Winsock, PeerEndingTheConnectionIsClassifiedByHowItEnded) {
    struct Case {
        const char* name;
        bool abortive;
        uint32_t status;
    };
    const Case cases[] = {
        {"orderly close: success with 0 bytes", false, 0},
        {"reset", true, kStatusConnectionReset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(AF_INET);
        TcpPair pair;
        ASSERT_TRUE(pair.connect(listener, "127.0.0.1", kFamilyInet));
        IoBlock read;
        ASSERT_EQ(read.recv(pair.client), 0u);
        if (c.abortive)
            pair.reset_server();
        else
            pair.close_server();
        const auto done = read.completion();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, c.status);
        EXPECT_EQ(done->bytes, 0u);
    }
}

// A status the client treats as a failure of the connection: anything but
// success and the pipe's cut-message warning.
bool is_failure(uint32_t status) { return status != 0 && status != kStatusBufferOverflow; }

TEST(Win32Completion, CancellingAPipeEndsItsPendingReadAsCancelled) {
    PipeServer server(unique_pipe_path("cancel"));
    ASSERT_NE(server.add_instance(), nullptr);
    PipeClient client;
    ASSERT_EQ(open_pipe(server.path().c_str(), &client.handle), 0u);
    ASSERT_TRUE(bind_io_completion(client.handle, record_completion));
    IoBlock read;
    ASSERT_EQ(read.read_pipe(client.handle, sizeof read.data), 0u);
    cancel_io(client.handle); // from the thread that started the read
    const auto done = read.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, kStatusCancelled);
    EXPECT_EQ(done->bytes, 0u);
}

// Closing our own end reports whatever the system makes of it (a broken pipe
// for a pipe, "handles closed" for a socket closed without a shutdown); what
// matters is that the pending read ends, as a failure.
TEST(Win32Completion, ClosingOurPipeEndsItsPendingReadAsAFailure) {
    PipeServer server(unique_pipe_path("close"));
    ASSERT_NE(server.add_instance(), nullptr);
    PipeClient client;
    ASSERT_EQ(open_pipe(server.path().c_str(), &client.handle), 0u);
    ASSERT_TRUE(bind_io_completion(client.handle, record_completion));
    IoBlock read;
    ASSERT_EQ(read.read_pipe(client.handle, sizeof read.data), 0u);
    close_pipe(client.handle);
    client.handle = kInvalidIoHandle;
    const auto done = read.completion();
    ASSERT_TRUE(done);
    EXPECT_TRUE(is_failure(done->status)) << std::hex << done->status;
    EXPECT_EQ(done->bytes, 0u);
}

TEST_F(Winsock, ClosingOurSocketEndsItsPendingRecvAsAFailure) {
    struct Case {
        const char* name;
        bool shutdown_first; // as the client disconnects a connected socket
    };
    const Case cases[] = {{"shutdown, cancel, close", true}, {"close only", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(AF_INET);
        TcpPair pair;
        ASSERT_TRUE(pair.connect(listener, "127.0.0.1", kFamilyInet));
        IoBlock read;
        ASSERT_EQ(read.recv(pair.client), 0u);
        if (c.shutdown_first) {
            shutdown_socket(pair.client);
            cancel_io(pair.client);
        }
        close_socket(pair.client);
        pair.client = kInvalidIoHandle;
        const auto done = read.completion();
        ASSERT_TRUE(done);
        EXPECT_TRUE(is_failure(done->status)) << std::hex << done->status;
        EXPECT_EQ(done->bytes, 0u);
    }
}

TEST(Win32Completion, IoThatCannotStartReportsTheErrorAndNoCompletion) {
    PipeServer server(unique_pipe_path("gone"));
    const HANDLE instance = server.add_instance();
    ASSERT_NE(instance, nullptr);
    PipeClient client;
    ASSERT_EQ(open_pipe(server.path().c_str(), &client.handle), 0u);
    ASSERT_TRUE(bind_io_completion(client.handle, record_completion));
    server.close_instance(instance);

    IoBlock write;
    const uint32_t error = write.write_pipe(client.handle, "x", 1);
    EXPECT_NE(error, 0u);
    EXPECT_NE(error, kErrorIoPending);
    EXPECT_FALSE(write.completion(300));
}

TEST(Win32Completion, BindingRejectsABadHandle) {
    EXPECT_FALSE(bind_io_completion(kInvalidIoHandle, record_completion));
    EXPECT_FALSE(bind_io_completion(0, record_completion));
}

// ---------------------------------------------------------------------------
// Opening pipes.

TEST(Win32Pipe, MissingPipeFailsAtOnceWithFileNotFound) {
    const std::string path = unique_pipe_path("missing");
    IoHandle handle = kInvalidIoHandle;
    EXPECT_EQ(open_pipe(path.c_str(), &handle), kErrorFileNotFound);
    EXPECT_EQ(handle, kInvalidIoHandle);
    const DWORD start = GetTickCount();
    EXPECT_FALSE(wait_named_pipe(path.c_str(), 3000));
    EXPECT_LT(GetTickCount() - start, 2000u) << "no pipe of that name: nothing to wait for";
}

TEST(Win32Pipe, BusyPipeReportsBusyAndWaitEndsWhenAnInstanceFreesUp) {
    PipeServer server(unique_pipe_path("busy"), PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 2);
    ASSERT_NE(server.add_instance(), nullptr);
    PipeClient first;
    ASSERT_EQ(open_pipe(server.path().c_str(), &first.handle), 0u);

    PipeClient second;
    EXPECT_EQ(open_pipe(server.path().c_str(), &second.handle), kErrorPipeBusy);
    EXPECT_EQ(second.handle, kInvalidIoHandle);

    // Nothing frees up: the wait ends with its time-out.
    EXPECT_FALSE(wait_named_pipe(server.path().c_str(), 200));

    std::atomic<bool> added{false};
    std::thread later([&] {
        Sleep(300);
        added = server.add_instance() != nullptr;
    });
    const DWORD start = GetTickCount();
    const bool waited = wait_named_pipe(server.path().c_str(), 5000);
    const DWORD elapsed = GetTickCount() - start;
    later.join();
    ASSERT_TRUE(added);
    EXPECT_TRUE(waited);
    EXPECT_LT(elapsed, 4000u);
    EXPECT_EQ(open_pipe(server.path().c_str(), &second.handle), 0u);
}

TEST(Win32Pipe, PathLongerThanTheSystemAllowsFailsCleanly) {
    // The system takes pipe paths of up to 256 characters; a longer one is
    // refused (the client cuts configured names to 255, so it never asks).
    const std::string path = unique_pipe_path("long") + "-" + std::string(300, 'x');
    ASSERT_GT(path.size(), 255u);
    IoHandle handle = kInvalidIoHandle;
    EXPECT_NE(open_pipe(path.c_str(), &handle), 0u);
    EXPECT_EQ(handle, kInvalidIoHandle);
    EXPECT_FALSE(wait_named_pipe(path.c_str(), 100));
}

TEST(Win32Pipe, PathOf255CharactersOpens) {
    std::string path = unique_pipe_path("edge") + "-";
    path += std::string(255 - path.size(), 'y');
    ASSERT_EQ(path.size(), 255u);
    PipeServer server(path);
    ASSERT_NE(server.add_instance(), nullptr);
    PipeClient client;
    EXPECT_EQ(open_pipe(path.c_str(), &client.handle), 0u);
}

// ---------------------------------------------------------------------------
// TCP connect.

TEST_F(Winsock, TcpConnectGivesTheFamilyOfTheConnectedAddress) {
    struct Case {
        int family;
        const char* node;
        uint32_t hint;
    };
    const Case cases[] = {{AF_INET, "127.0.0.1", kFamilyInet}, {AF_INET6, "::1", kFamilyInet6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        Listener listener(c.family);
        if (!listener.ok() && c.family == AF_INET6) {
            ADD_FAILURE() << "no IPv6 loopback to listen on";
            continue;
        }
        TcpPair pair;
        ASSERT_TRUE(pair.connect(listener, c.node, c.hint));
        EXPECT_EQ(pair.family, c.hint);
    }
}

TEST_F(Winsock, TcpConnectFailsForARefusedPortOrAnUnknownNameOrAFamilyMismatch) {
    // A port that nobody listens on: take one from a listener, then close it.
    std::string port;
    {
        Listener listener(AF_INET);
        ASSERT_TRUE(listener.ok());
        port = listener.port();
    }
    struct Case {
        const char* node;
        const char* service;
        uint32_t hint;
    };
    const Case cases[] = {
        {"127.0.0.1", port.c_str(), kFamilyInet},
        {"no-such-host.invalid", "500", kFamilyInet},
        {"127.0.0.1", port.c_str(), kFamilyInet6}, // an IPv4 literal under the IPv6 hint resolves to nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.service);
        IoHandle socket = 12345;
        uint32_t family = 0;
        EXPECT_FALSE(tcp_connect(c.node, c.service, c.hint, 5000, &socket, &family));
        EXPECT_EQ(socket, kInvalidIoHandle);
        EXPECT_EQ(family, 0u);
        EXPECT_NE(last_socket_error(), 0u);
    }
}

TEST_F(Winsock, TcpNodelayIsTurnedOn) {
    Listener listener(AF_INET);
    TcpPair pair;
    ASSERT_TRUE(pair.connect(listener, "127.0.0.1", kFamilyInet));
    set_tcp_nodelay(pair.client);
    int value = 0;
    int length = sizeof value;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(pair.client), IPPROTO_TCP, TCP_NODELAY,
                         reinterpret_cast<char*>(&value), &length),
              0);
    EXPECT_NE(value, 0);
}

// ---------------------------------------------------------------------------
// Registry values under the current user, written and removed by the test.

class Win32Registry : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = "SOFTWARE\\SimWirePlatformTest-" + std::to_string(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        if (handle_)
            RegCloseKey(handle_);
        RegDeleteKeyA(HKEY_CURRENT_USER, key_.c_str());
    }
    void put(const char* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExA(handle_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    void put_string(const char* name, const std::string& value) {
        put(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
    }

    std::string key_;
    HKEY handle_ = nullptr;
};

TEST_F(Win32Registry, ReadsAStringValue) {
    put_string("Port", "500");
    char out[20];
    ASSERT_TRUE(registry_string(key_.c_str(), "Port", out, sizeof out));
    EXPECT_STREQ(out, "500");
}

TEST_F(Win32Registry, MissingKeyOrValueReadsAsNoValue) {
    put_string("Port", "500");
    char out[20] = "stale";
    EXPECT_FALSE(registry_string(key_.c_str(), "Other", out, sizeof out));
    EXPECT_STREQ(out, "");
    const std::string missing = key_ + "\\Missing";
    EXPECT_FALSE(registry_string(missing.c_str(), "Port", out, sizeof out));
}

TEST_F(Win32Registry, ValueMustFitTheBufferWithItsTerminator) {
    put_string("Fits", std::string(19, '7'));
    put_string("TooLong", std::string(20, '7'));
    char out[20];
    ASSERT_TRUE(registry_string(key_.c_str(), "Fits", out, sizeof out));
    EXPECT_EQ(std::string(out), std::string(19, '7'));
    EXPECT_FALSE(registry_string(key_.c_str(), "TooLong", out, sizeof out));
    EXPECT_STREQ(out, "");
}

TEST_F(Win32Registry, ValueStoredWithoutATerminatorIsTerminatedOrRefused) {
    // Data written without its terminator: the reader must not run past it.
    put("Short", REG_SZ, "1234", 4);
    put("Full", REG_SZ, "01234567890123456789", 20);
    char out[20];
    std::memset(out, 'z', sizeof out);
    ASSERT_TRUE(registry_string(key_.c_str(), "Short", out, sizeof out));
    EXPECT_STREQ(out, "1234");
    std::memset(out, 'z', sizeof out);
    EXPECT_FALSE(registry_string(key_.c_str(), "Full", out, sizeof out));
    EXPECT_STREQ(out, "");
}

// ---------------------------------------------------------------------------
// Profile files and folders.

class Win32Profile : public ::testing::Test {
protected:
    void SetUp() override {
        char directory[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
        path_ = std::string(directory) + "simwire-profile-" + std::to_string(GetCurrentProcessId()) + ".cfg";
        std::ofstream file(path_, std::ios::binary);
        file << "; comment line\r\n"
                "[SimWire]\r\n"
                "Protocol=IPv4\r\n"
                "Port = 500 \r\n"
                "Address=0123456789\r\n"
                "[SimWire.7]\r\n"
                "[SimWire.2]\r\n"
                "Protocol=Pipe\r\n";
    }
    void TearDown() override { DeleteFileA(path_.c_str()); }

    std::string path_;
};

TEST_F(Win32Profile, ProfileStringFindsKeysWithoutRegardToCase) {
    char out[64];
    EXPECT_EQ(profile_string("simwire", "PROTOCOL", "", out, sizeof out, path_.c_str()), 4u);
    EXPECT_STREQ(out, "IPv4");
    profile_string("SimWire", "Port", "", out, sizeof out, path_.c_str());
    EXPECT_STREQ(out, "500");
    profile_string("SimWire.2", "Protocol", "", out, sizeof out, path_.c_str());
    EXPECT_STREQ(out, "Pipe");
}

TEST_F(Win32Profile, ProfileStringFallsBackAndCutsToTheBuffer) {
    char out[64];
    EXPECT_EQ(profile_string("SimWire", "Missing", "dflt", out, sizeof out, path_.c_str()), 4u);
    EXPECT_STREQ(out, "dflt");
    EXPECT_EQ(profile_string("NoSection", "Port", "", out, sizeof out, path_.c_str()), 0u);
    EXPECT_STREQ(out, "");
    const std::string absent = path_ + ".absent";
    EXPECT_EQ(profile_string("SimWire", "Port", "", out, sizeof out, absent.c_str()), 0u);
    EXPECT_STREQ(out, "");

    char small[5];
    std::memset(small, 'z', sizeof small);
    EXPECT_EQ(profile_string("SimWire", "Address", "", small, sizeof small, path_.c_str()), 4u);
    EXPECT_STREQ(small, "0123");
}

TEST_F(Win32Profile, ProfileSectionCountsEntries) {
    char out[30];
    EXPECT_GT(profile_section("SimWire", out, sizeof out, path_.c_str()), 0u);
    EXPECT_GT(profile_section("simwire.2", out, sizeof out, path_.c_str()), 0u);
    EXPECT_EQ(profile_section("SimWire.7", out, sizeof out, path_.c_str()), 0u) << "empty section";
    EXPECT_EQ(profile_section("SimWire.9", out, sizeof out, path_.c_str()), 0u) << "no section";
    const std::string absent = path_ + ".absent";
    EXPECT_EQ(profile_section("SimWire", out, sizeof out, absent.c_str()), 0u) << "no file";
}

TEST(Win32Folders, KnownFoldersAndCurrentDirectoryAreAbsolutePaths) {
    char shared[kMaxPath] = {};
    char user[kMaxPath] = {};
    char current[kMaxPath] = {};
    ASSERT_TRUE(shared_documents_folder(shared));
    ASSERT_TRUE(user_documents_folder(user));
    ASSERT_TRUE(current_directory(current));
    for (const char* path : {shared, user, current}) {
        SCOPED_TRACE(path);
        EXPECT_GT(std::strlen(path), 2u);
        EXPECT_EQ(path[1], ':');
    }
    EXPECT_STRNE(shared, user);
    char expected[kMaxPath];
    GetCurrentDirectoryA(kMaxPath, expected);
    EXPECT_STREQ(current, expected);
}

TEST(Win32Folders, PathCombineJoinsWithOneBackslash) {
    struct Case {
        const char* directory;
        const char* file;
        const char* joined;
    };
    const Case cases[] = {
        {"C:\\dir", "SimWire.cfg", "C:\\dir\\SimWire.cfg"},
        {"C:\\dir\\", "SimWire.cfg", "C:\\dir\\SimWire.cfg"},
        {"C:\\", "SimWire.cfg", "C:\\SimWire.cfg"},
    };
    for (const Case& c : cases) {
        char out[kMaxPath];
        ASSERT_TRUE(path_combine(out, c.directory, c.file));
        EXPECT_STREQ(out, c.joined);
    }
    char out[kMaxPath];
    const std::string too_long = "C:\\" + std::string(300, 'd');
    EXPECT_FALSE(path_combine(out, too_long.c_str(), "SimWire.cfg"));
}

TEST(Win32Folders, CompareNoCase) {
    EXPECT_EQ(compare_no_case("IPv6", "ipv6"), 0);
    EXPECT_EQ(compare_no_case("", ""), 0);
    EXPECT_NE(compare_no_case("IPv4", "IPv6"), 0);
    EXPECT_LT(compare_no_case("", "Pipe"), 0);
}

// ---------------------------------------------------------------------------
// Events and locks.

TEST(Win32Event, AutoResetReleasesOneWaiterAndCollapsesSets) {
    const EventHandle event = event_create(false, false);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(event_wait_for(event, 0));
    EXPECT_TRUE(event_set(event));
    EXPECT_TRUE(event_set(event));
    EXPECT_TRUE(event_wait_for(event, 0));
    EXPECT_FALSE(event_wait_for(event, 0)) << "two sets before a wait count once";

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (event_wait_for(event, 1500))
                ++released;
        });
    Sleep(100);
    event_set(event);
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released, 1);
    event_close(event);
}

TEST(Win32Event, ManualResetStaysSetUntilReset) {
    const EventHandle event = event_create(true, true);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(event_wait(event));
    EXPECT_TRUE(event_wait_for(event, 0));
    EXPECT_TRUE(event_reset(event));
    EXPECT_FALSE(event_wait_for(event, 50));
    event_close(event);
}

TEST(Win32Event, UntimedWaitEndsWhenAnotherThreadSets) {
    const EventHandle event = event_create(false, false);
    ASSERT_NE(event, nullptr);
    std::thread setter([&] {
        Sleep(50);
        event_set(event);
    });
    EXPECT_TRUE(event_wait(event));
    setter.join();
    event_close(event);
}

TEST(Win32Event, DuplicateIsTheSameEventClosedSeparately) {
    const EventHandle event = event_create(false, false);
    ASSERT_NE(event, nullptr);
    const EventHandle copy = event_duplicate(event);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, event);
    event_close(event);
    EXPECT_TRUE(event_set(copy));
    EXPECT_TRUE(event_wait_for(copy, 0));
    event_close(copy);
}

TEST(Win32Event, BadHandlesFailAtOnce) {
    for (EventHandle bad : {static_cast<EventHandle>(nullptr), static_cast<EventHandle>(INVALID_HANDLE_VALUE)}) {
        EXPECT_FALSE(event_wait(bad));
        EXPECT_FALSE(event_wait_for(bad, 1000));
        EXPECT_FALSE(event_set(bad));
        EXPECT_FALSE(event_reset(bad));
        EXPECT_EQ(event_duplicate(bad), nullptr);
        EXPECT_EQ(last_system_error(), kErrorInvalidHandle);
        event_close(bad);
    }
}

TEST(Win32Lock, RecursiveAndExclusive) {
    Lock lock;
    lock.enter();
    lock.enter();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        LockGuard guard(lock);
        entered = true;
    });
    Sleep(50);
    EXPECT_FALSE(entered) << "held twice by this thread";
    lock.leave();
    Sleep(50);
    EXPECT_FALSE(entered) << "still held once";
    lock.leave();
    other.join();
    EXPECT_TRUE(entered);

    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 100000; ++i) {
            LockGuard guard(lock);
            counter = counter + 1;
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 200000);
}

TEST(Win32Sleep, SleepsAtLeastRoughlyTheTime) {
    const DWORD start = GetTickCount();
    sleep_ms(100);
    EXPECT_GE(GetTickCount() - start, 80u);
}

// ---------------------------------------------------------------------------
// Window messages and the host queries.

TEST(Win32Host, ProcessAndModuleQueries) {
    EXPECT_EQ(current_process_id(), GetCurrentProcessId());
    EXPECT_EQ(window_process_id(nullptr), 0u);

    void* found = main_program_export("SimWirePlatformTestExport");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(found)(), 42);
    EXPECT_EQ(main_program_export("SimWireNoSuchExport"), nullptr);

    // The library is linked into this program, so the module that holds it
    // is the program itself.
    void* module = nullptr;
    ASSERT_TRUE(pin_own_module(&module));
    EXPECT_EQ(module, GetModuleHandleA(nullptr));
}

TEST(Win32Host, PostMessageReachesTheWindowOfThisProcess) {
    const HWND window = CreateWindowExA(0, "STATIC", "simwire", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    EXPECT_EQ(window_process_id(window), GetCurrentProcessId());

    constexpr UINT kMessage = WM_APP + 7;
    ASSERT_TRUE(post_message(window, kMessage, 0x0002002A, -5));
    MSG message{};
    const DWORD start = GetTickCount();
    bool got = false;
    while (!got && GetTickCount() - start < kWaitMs)
        got = PeekMessageA(&message, window, kMessage, kMessage, PM_REMOVE) != FALSE;
    ASSERT_TRUE(got);
    EXPECT_EQ(message.wParam, 0x0002002Au);
    EXPECT_EQ(message.lParam, -5);
    DestroyWindow(window);

    EXPECT_FALSE(post_message(window, kMessage, 0, 0)) << "the window is gone";
}

} // namespace
} // namespace simwire::platform

#else // !_WIN32

TEST(PlatformWin32, OnlyOnWindows) { GTEST_SKIP() << "the Windows backend is tested on Windows only"; }

#endif
