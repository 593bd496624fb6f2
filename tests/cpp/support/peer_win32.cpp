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
#include <thread>

#include "support/peer.h"

namespace simwire::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kSendTimeoutMs = 10000;
constexpr DWORD kPipeBufferBytes = 65536;
// WaitForMultipleObjects takes at most 64 handles, one per waiting instance.
constexpr int kMaxWaitingInstances = MAXIMUM_WAIT_OBJECTS;

DWORD remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

std::string pipe_path_of(const std::string& name) { return "\\\\.\\pipe\\" + name; }

// Waits until `socket` is readable (or, with `write`, writable); false on
// time-out or error.
bool wait_socket(SOCKET socket, bool write, DWORD timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval limit{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &limit) == 1;
}

void close_socket(SOCKET& socket) {
    if (socket != INVALID_SOCKET)
        closesocket(socket);
    socket = INVALID_SOCKET;
}

void close_handle(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// One overlapped transfer on a pipe, waited for at most `timeout_ms`; a
// transfer that runs out of time is cancelled, and what it moved until then
// still counts. False when the pipe failed (broken, disconnected).
bool pipe_transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD timeout_ms, DWORD* moved) {
    *moved = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return false;
    const BOOL started = write ? WriteFile(pipe, data, size, nullptr, &ov) : ReadFile(pipe, data, size, nullptr, &ov);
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
    return "simwire-test-pair-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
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
    SOCKET listener = INVALID_SOCKET;

    // The connection taken last.
    HANDLE pipe_connection = INVALID_HANDLE_VALUE;
    SOCKET socket_connection = INVALID_SOCKET;

    ~Impl() {
        close_connection();
        stop_listening();
    }

    bool connected() const {
        return pipe_connection != INVALID_HANDLE_VALUE || socket_connection != INVALID_SOCKET;
    }

    void close_connection() {
        close_handle(pipe_connection);
        close_socket(socket_connection);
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
        close_socket(listener);
    }

    // A new server instance that waits for a client. The first one of a
    // listen claims the name: a name that another server already holds
    // fails, as a bound address would.
    bool add_waiting(bool first) {
        auto owned = std::make_unique<Waiting>();
        Waiting& instance = *owned;
        const std::string path = pipe_path_of(name);
        instance.pipe = CreateNamedPipeA(path.c_str(),
                                         PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                             (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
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
        const DWORD which =
            WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, timeout_ms);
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
        if (listener == INVALID_SOCKET || !wait_socket(listener, false, timeout_ms))
            return false;
        const SOCKET accepted = ::accept(listener, nullptr, nullptr);
        if (accepted == INVALID_SOCKET)
            return false;
        adopt_socket(accepted);
        return true;
    }

    void adopt_socket(SOCKET socket) {
        close_connection();
        u_long non_blocking = 1;
        ioctlsocket(socket, FIONBIO, &non_blocking);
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
    const SOCKET socket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        return false;
    // No SO_REUSEADDR: on Windows it would let another socket steal the port.
    sockaddr_storage address{};
    int length;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(socket, std::max(backlog, 1)) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(socket);
        return false;
    }
    impl_->port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    impl_->listener = socket;
    impl_->pipe = false;
    return true;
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
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    size_t sent = 0;
    while (sent < size) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size - sent, 1u << 30));
        if (impl_->pipe_connection != INVALID_HANDLE_VALUE) {
            DWORD moved = 0;
            if (!pipe_transfer(impl_->pipe_connection, true, const_cast<uint8_t*>(bytes + sent), piece,
                               remaining_ms(deadline), &moved) ||
                moved == 0)
                return false;
            sent += moved;
        } else if (impl_->socket_connection != INVALID_SOCKET) {
            const int n = ::send(impl_->socket_connection, reinterpret_cast<const char*>(bytes + sent),
                                 static_cast<int>(std::min<size_t>(piece, 1 << 20)), 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
                if (!wait_socket(impl_->socket_connection, true, remaining_ms(deadline)))
                    return false;
            } else {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> TestPeer::receive_slowly(size_t size, size_t chunk, uint32_t pause_ms,
                                              uint32_t timeout_ms) {
    std::vector<uint8_t> received;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (chunk == 0)
        chunk = 1;
    while (received.size() < size && impl_->connected()) {
        const size_t want = std::min(chunk, size - received.size());
        const size_t old_size = received.size();
        received.resize(old_size + want);
        size_t got = 0;
        bool ended = false;
        if (impl_->pipe_connection != INVALID_HANDLE_VALUE) {
            DWORD moved = 0;
            ended = !pipe_transfer(impl_->pipe_connection, false, received.data() + old_size,
                                   static_cast<DWORD>(want), remaining_ms(deadline), &moved);
            got = moved;
        } else {
            if (!wait_socket(impl_->socket_connection, false, remaining_ms(deadline))) {
                received.resize(old_size);
                break;
            }
            const int n = recv(impl_->socket_connection, reinterpret_cast<char*>(received.data() + old_size),
                               static_cast<int>(want), 0);
            got = n > 0 ? static_cast<size_t>(n) : 0;
            ended = n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
        }
        received.resize(old_size + got);
        if (ended)
            break; // the client closed or reset its end
        if (got == 0 && remaining_ms(deadline) == 0)
            break;
        if (pause_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return received;
}

bool TestPeer::wait_for_close(uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char sink[4096];
    while (impl_->connected()) {
        if (impl_->pipe_connection != INVALID_HANDLE_VALUE) {
            DWORD moved = 0;
            if (!pipe_transfer(impl_->pipe_connection, false, sink, sizeof sink, remaining_ms(deadline), &moved))
                return true;
            if (moved == 0 && remaining_ms(deadline) == 0)
                return false;
        } else {
            if (!wait_socket(impl_->socket_connection, false, remaining_ms(deadline)))
                return false;
            const int n = recv(impl_->socket_connection, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK))
                return true;
        }
    }
    return false;
}

// An orderly close. The client still reads what the pipe holds and then finds
// it broken (a pipe has no end of stream of its own); a socket's end of
// stream follows its data.
void TestPeer::close() {
    if (impl_->pipe_connection != INVALID_HANDLE_VALUE) {
        close_handle(impl_->pipe_connection);
        return;
    }
    if (impl_->socket_connection == INVALID_SOCKET)
        return;
    shutdown(impl_->socket_connection, SD_SEND);
    // Unread bytes would turn the close into a reset.
    char sink[4096];
    while (recv(impl_->socket_connection, sink, sizeof sink, 0) > 0) {
    }
    close_socket(impl_->socket_connection);
}

// An abortive close: a socket resets; a pipe is disconnected, which throws
// away what the client has not read yet.
void TestPeer::reset() {
    if (impl_->pipe_connection != INVALID_HANDLE_VALUE) {
        DisconnectNamedPipe(impl_->pipe_connection);
        close_handle(impl_->pipe_connection);
        return;
    }
    if (impl_->socket_connection == INVALID_SOCKET)
        return;
    const linger abort_now{1, 0};
    setsockopt(impl_->socket_connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_now),
               sizeof abort_now);
    close_socket(impl_->socket_connection);
}

// ---------------------------------------------------------------------------

ConnectedPair make_connected_pair(Transport transport, int send_buffer_bytes) {
    ConnectedPair pair;
    if (transport == Transport::kPipe) {
        // What the client writes waits in the server's inbound buffer, so its
        // size is what holds a large write back.
        const std::string name = unique_pair_name();
        const std::string path = pipe_path_of(name);
        const DWORD in_buffer = send_buffer_bytes > 0 ? static_cast<DWORD>(send_buffer_bytes) : kPipeBufferBytes;
        HANDLE server = CreateNamedPipeA(path.c_str(),
                                         PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPipeBufferBytes,
                                         in_buffer, 0, nullptr);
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

    const bool ipv6 = transport == Transport::kTcp6;
    TestPeer listener;
    if (!listener.listen_tcp(ipv6, 1))
        return pair;
    const SOCKET client = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (client == INVALID_SOCKET)
        return pair;
    if (send_buffer_bytes > 0)
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer_bytes),
                   sizeof send_buffer_bytes);
    sockaddr_storage address{};
    int length;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(listener.port());
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in4->sin_port = htons(listener.port());
        length = sizeof *in4;
    }
    if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0 || !listener.accept(5000)) {
        closesocket(client);
        return pair;
    }
    pair.peer = std::move(listener);
    pair.peer.stop_listening();
    pair.handle = static_cast<platform::IoHandle>(client);
    return pair;
}

} // namespace simwire::test

#endif // _WIN32
