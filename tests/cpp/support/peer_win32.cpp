// The test peer on Windows: the pipe is a real named pipe whose server
// instances the peer creates, TCP listens on loopback with Winsock. Every
// server-side operation is overlapped or non-blocking with a time-out, so a
// client that misbehaves fails a test instead of hanging it.
#ifdef _WIN32

#include "support/windows_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "support/peer.h"
#include "support/peer_socket.h"

namespace simwire::test {

namespace {

using Clock = std::chrono::steady_clock;

using peer_socket::kNoSocket;

constexpr DWORD kSendTimeoutMs = 10000;
constexpr DWORD kPipeBufferBytes = 65536;
// WaitForMultipleObjects takes at most 64 handles, one per waiting instance.
constexpr int kMaxWaitingInstances = MAXIMUM_WAIT_OBJECTS;

DWORD remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

std::string pipe_path_of(const std::string& name) { return "\\\\.\\pipe\\" + name; }

void close_handle(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// One overlapped transfer on a pipe, waited for at most `timeout_ms`; a
// transfer that runs out of time is cancelled, and what it moved until then
// still counts. False when the pipe failed (broken, disconnected).
bool pipe_transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD timeout_ms,
                   DWORD* moved) {
    *moved = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return false;
    const BOOL started = write ? WriteFile(pipe, data, size, nullptr, &ov)
                               : ReadFile(pipe, data, size, nullptr, &ov);
    bool ok = true;
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        ok = false;
    } else {
        if (WaitForSingleObject(ov.hEvent, timeout_ms) != WAIT_OBJECT_0)
            CancelIoEx(pipe, &ov);
        // Waits for the cancellation too, so that `ov` is free to go.
        if (!GetOverlappedResult(pipe, &ov, moved, TRUE))
            ok = GetLastError() == ERROR_OPERATION_ABORTED || GetLastError() == ERROR_MORE_DATA;
    }
    CloseHandle(ov.hEvent);
    return ok;
}

// Keeps Winsock started for as long as any peer lives, whatever the client
// does with its own start and clean-up.
class WinsockUse {
public:
    WinsockUse() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockUse() {
        if (started_)
            WSACleanup();
    }
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;

private:
    bool started_ = false;
};

std::string unique_pair_name() {
    static std::atomic<unsigned> counter{0};
    return "simwire-test-pair-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

} // namespace

// ---------------------------------------------------------------------------

// Windows pipes live in the system's pipe namespace, not in a folder: there
// is nothing to make or to point the platform at.
ScopedPipeDir::ScopedPipeDir() : path_("\\\\.\\pipe") {}
ScopedPipeDir::~ScopedPipeDir() = default;

// ---------------------------------------------------------------------------

struct TestPeer::Impl {
    // A server instance of the pipe that waits for a client.
    struct Waiting {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OVERLAPPED connect{};
    };

    WinsockUse winsock;
    bool pipe = false;
    std::string name;
    uint16_t port = 0;

    // Listening: the pipe's waiting instances (each at a fixed address, since
    // the system holds on to its OVERLAPPED), or the TCP listener.
    std::vector<std::unique_ptr<Waiting>> waiting;
    int waiting_wanted = 0;
    DWORD in_buffer = kPipeBufferBytes;
    SOCKET listener = kNoSocket;

    // The connection taken last.
    HANDLE pipe_connection = INVALID_HANDLE_VALUE;
    SOCKET socket_connection = kNoSocket;

    ~Impl() {
        close_connection();
        stop_listening();
    }

    bool connected() const {
        return pipe_connection != INVALID_HANDLE_VALUE || socket_connection != kNoSocket;
    }

    void close_connection() {
        close_handle(pipe_connection);
        peer_socket::close(socket_connection);
    }

    static void drop(Waiting& instance) {
        CancelIoEx(instance.pipe, &instance.connect);
        close_handle(instance.pipe);
        // The cancelled connect may still write its block: wait for it.
        WaitForSingleObject(instance.connect.hEvent, 1000);
        close_handle(instance.connect.hEvent);
    }

    void stop_listening() {
        for (auto& instance : waiting)
            drop(*instance);
        waiting.clear();
        waiting_wanted = 0;
        peer_socket::close(listener);
    }

    // A new server instance that waits for a client. The first one of a
    // listen claims the name: a name that another server already holds
    // fails, as a bound address would.
    bool add_waiting(bool first) {
        auto owned = std::make_unique<Waiting>();
        Waiting& instance = *owned;
        const std::string path = pipe_path_of(name);
        instance.pipe = CreateNamedPipeA(
            path.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
            kPipeBufferBytes, in_buffer, 0, nullptr);
        if (instance.pipe == INVALID_HANDLE_VALUE)
            return false;
        instance.connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!instance.connect.hEvent) {
            close_handle(instance.pipe);
            return false;
        }
        if (!ConnectNamedPipe(instance.pipe, &instance.connect)) {
            const DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                SetEvent(instance.connect.hEvent); // a client came between create and connect
            } else if (error != ERROR_IO_PENDING) {
                close_handle(instance.pipe);
                close_handle(instance.connect.hEvent);
                return false;
            }
        }
        waiting.push_back(std::move(owned));
        return true;
    }

    bool accept_pipe(DWORD timeout_ms) {
        if (waiting.empty())
            return false;
        std::vector<HANDLE> events;
        for (const auto& instance : waiting)
            events.push_back(instance->connect.hEvent);
        const DWORD which = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                                                   FALSE, timeout_ms);
        if (which >= WAIT_OBJECT_0 + events.size())
            return false;
        std::unique_ptr<Waiting> taken = std::move(waiting[which - WAIT_OBJECT_0]);
        waiting.erase(waiting.begin() + (which - WAIT_OBJECT_0));
        // A client that came and went already still counts as a connection
        // that reads as closed, as an accepted socket would.
        DWORD unused = 0;
        GetOverlappedResult(taken->pipe, &taken->connect, &unused, FALSE);
        close_handle(taken->connect.hEvent);
        close_connection();
        pipe_connection = taken->pipe;
        // The listener keeps as many instances waiting as before.
        while (static_cast<int>(waiting.size()) < waiting_wanted && add_waiting(false)) {
        }
        return true;
    }

    bool accept_tcp(DWORD timeout_ms) {
        if (listener == kNoSocket || !peer_socket::wait_ready(listener, false, timeout_ms))
            return false;
        const SOCKET accepted = ::accept(listener, nullptr, nullptr);
        if (accepted == INVALID_SOCKET)
            return false;
        adopt_socket(accepted);
        return true;
    }

    void adopt_socket(SOCKET socket) {
        close_connection();
        peer_socket::set_non_blocking(socket);
        socket_connection = socket;
    }
};

// Builds peers around server ends that make_connected_pair connected itself.
struct PairMaker {
    static TestPeer around_pipe(HANDLE server, const std::string& name) {
        TestPeer peer;
        peer.impl_->pipe = true;
        peer.impl_->name = name;
        peer.impl_->pipe_connection = server;
        return peer;
    }
    static TestPeer around_socket(SOCKET server) {
        TestPeer peer;
        peer.impl_->adopt_socket(server);
        return peer;
    }
};

TestPeer::TestPeer() : impl_(std::make_unique<Impl>()) {}
TestPeer::~TestPeer() = default;
TestPeer::TestPeer(TestPeer&&) noexcept = default;
TestPeer& TestPeer::operator=(TestPeer&&) noexcept = default;

// A backlog of N keeps N + 1 instances waiting, as a socket's backlog lets
// N + 1 connections wait: with 0, one client connects and the next finds
// every instance taken (busy) until the peer accepts.
bool TestPeer::listen_pipe(const std::string& name, int backlog) {
    impl_->stop_listening();
    impl_->pipe = true;
    impl_->name = name;
    impl_->waiting_wanted = std::clamp(backlog + 1, 1, kMaxWaitingInstances);
    if (!impl_->add_waiting(true))
        return false;
    while (static_cast<int>(impl_->waiting.size()) < impl_->waiting_wanted) {
        if (!impl_->add_waiting(false)) {
            impl_->stop_listening();
            return false;
        }
    }
    return true;
}

bool TestPeer::listen_tcp(bool ipv6, int backlog) {
    impl_->stop_listening();
    impl_->listener = peer_socket::listen_loopback(ipv6, backlog, &impl_->port);
    impl_->pipe = false;
    return impl_->listener != kNoSocket;
}

uint16_t TestPeer::port() const { return impl_->port; }

std::string TestPeer::pipe_path() const { return pipe_path_of(impl_->name); }

// The pipe's name lives on while the accepted instance is open, so a client
// that comes after this finds the pipe busy rather than missing.
void TestPeer::stop_listening() { impl_->stop_listening(); }

bool TestPeer::accept(uint32_t timeout_ms) {
    return impl_->pipe ? impl_->accept_pipe(timeout_ms) : impl_->accept_tcp(timeout_ms);
}

bool TestPeer::connected() const { return impl_->connected(); }

bool TestPeer::send(const void* data, size_t size) {
    if (impl_->pipe_connection == INVALID_HANDLE_VALUE)
        return peer_socket::send_all(impl_->socket_connection, data, size, kSendTimeoutMs);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    size_t sent = 0;
    while (sent < size) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size - sent, 1u << 30));
        DWORD moved = 0;
        if (!pipe_transfer(impl_->pipe_connection, true, const_cast<uint8_t*>(bytes + sent), piece,
                           remaining_ms(deadline), &moved) ||
            moved == 0)
            return false;
        sent += moved;
    }
    return true;
}

Received TestPeer::receive_some(void* data, size_t size, uint32_t timeout_ms, size_t* got) {
    if (impl_->pipe_connection == INVALID_HANDLE_VALUE)
        return peer_socket::receive_some(impl_->socket_connection, data, size, timeout_ms, got);
    DWORD moved = 0;
    const bool open =
        pipe_transfer(impl_->pipe_connection, false, data,
                      static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), timeout_ms, &moved);
    *got = moved;
    if (!open)
        return Received::kEnded; // the client closed or reset its end
    return moved == 0 ? Received::kTimedOut : Received::kBytes;
}

// An orderly close. The client still reads what the pipe holds and then finds
// it broken (a pipe has no end of stream of its own); a socket's end of
// stream follows its data.
void TestPeer::close() {
    if (impl_->pipe_connection != INVALID_HANDLE_VALUE)
        close_handle(impl_->pipe_connection);
    else
        peer_socket::close_orderly(impl_->socket_connection);
}

// An abortive close: a socket resets; a pipe is disconnected, which throws
// away what the client has not read yet.
void TestPeer::reset() {
    if (impl_->pipe_connection != INVALID_HANDLE_VALUE) {
        DisconnectNamedPipe(impl_->pipe_connection);
        close_handle(impl_->pipe_connection);
    } else {
        peer_socket::close_abortive(impl_->socket_connection);
    }
}

// ---------------------------------------------------------------------------

ConnectedPair make_connected_pipe_pair(int send_buffer_bytes) {
    // What the client writes waits in the server's inbound buffer, so its
    // size is what holds a large write back.
    ConnectedPair pair;
    const std::string name = unique_pair_name();
    const std::string path = pipe_path_of(name);
    const DWORD in_buffer =
        send_buffer_bytes > 0 ? static_cast<DWORD>(send_buffer_bytes) : kPipeBufferBytes;
    HANDLE server = CreateNamedPipeA(
        path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPipeBufferBytes, in_buffer, 0,
        nullptr);
    if (server == INVALID_HANDLE_VALUE)
        return pair;
    platform::IoHandle client = platform::kInvalidIoHandle;
    if (platform::open_pipe(path.c_str(), &client) != 0) {
        CloseHandle(server);
        return pair;
    }
    pair.peer = PairMaker::around_pipe(server, name);
    pair.handle = client;
    return pair;
}

platform::IoHandle adopt_client_socket(peer_socket::Socket socket) {
    return static_cast<platform::IoHandle>(socket);
}

} // namespace simwire::test

#endif // _WIN32
