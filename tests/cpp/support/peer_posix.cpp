// The test peer on POSIX: the named pipe is a Unix-domain socket where the
// platform looks for it, TCP listens on loopback.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/posix/pipe_path.h"
#include "platform/posix/test_hooks.h"
#include "support/peer.h"

namespace simwire::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kPipeDirVariable[] = "SIMWIRE_PIPE_DIR";
constexpr int kSendTimeoutMs = 10000;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd`; false on time-out.
bool wait_ready(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool make_private_folders(const std::string& directory, const std::string& socket_path) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(socket_path).parent_path();
    if (parent.string().size() < directory.size())
        return false;
    std::filesystem::create_directories(parent, error);
    if (error)
        return false;
    // The platform trusts only folders that nobody else can write to.
    for (std::filesystem::path folder = parent; folder.string().size() > directory.size();
         folder = folder.parent_path())
        chmod(folder.c_str(), 0700);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------

ScopedPipeDir::ScopedPipeDir() {
    if (const char* previous = std::getenv(kPipeDirVariable)) {
        had_previous_ = true;
        previous_ = previous;
    }
    char pattern[] = "/tmp/simwire-test-XXXXXX";
    if (mkdtemp(pattern)) { // made with mode 0700
        path_ = pattern;
        setenv(kPipeDirVariable, path_.c_str(), 1);
    }
}

ScopedPipeDir::~ScopedPipeDir() {
    if (!path_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    if (had_previous_)
        setenv(kPipeDirVariable, previous_.c_str(), 1);
    else
        unsetenv(kPipeDirVariable);
}

// ---------------------------------------------------------------------------

struct TestPeer::Impl {
    int listener = -1;
    int connection = -1;
    bool pipe = false;
    std::string name;
    std::string socket_path; // the pipe's socket file, removed again when listening stops
    uint16_t port = 0;

    ~Impl() {
        close_fd(connection);
        stop_listening();
    }

    void stop_listening() {
        close_fd(listener);
        if (!socket_path.empty())
            unlink(socket_path.c_str());
        socket_path.clear();
    }

    void adopt_connection(int fd) {
        close_fd(connection);
        connection = fd;
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
};

// Builds peers around descriptors that make_connected_pair connected itself.
struct PairMaker {
    static TestPeer around(int fd, bool pipe) {
        TestPeer peer;
        peer.impl_->pipe = pipe;
        peer.impl_->adopt_connection(fd);
        return peer;
    }
};

TestPeer::TestPeer() : impl_(std::make_unique<Impl>()) {}
TestPeer::~TestPeer() = default;
TestPeer::TestPeer(TestPeer&&) noexcept = default;
TestPeer& TestPeer::operator=(TestPeer&&) noexcept = default;

bool TestPeer::listen_pipe(const std::string& name, int backlog) {
    impl_->stop_listening();
    std::string socket_path;
    const std::string path = "\\\\.\\pipe\\" + name;
    if (platform::posix::pipe_socket_path(path.c_str(), &socket_path) != platform::posix::PipePath::kLocal)
        return false;
    if (!make_private_folders(platform::posix::pipe_directory(), socket_path))
        return false;
    unlink(socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        ::close(fd);
        return false;
    }
    impl_->listener = fd;
    impl_->pipe = true;
    impl_->name = name;
    impl_->socket_path = socket_path;
    return true;
}

bool TestPeer::listen_tcp(bool ipv6, int backlog) {
    impl_->stop_listening();
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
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
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    impl_->port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    impl_->listener = fd;
    impl_->pipe = false;
    return true;
}

uint16_t TestPeer::port() const { return impl_->port; }

std::string TestPeer::pipe_path() const { return "\\\\.\\pipe\\" + impl_->name; }

void TestPeer::stop_listening() { impl_->stop_listening(); }

bool TestPeer::accept(uint32_t timeout_ms) {
    if (impl_->listener < 0 || !wait_ready(impl_->listener, POLLIN, static_cast<int>(timeout_ms)))
        return false;
    const int fd = accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    impl_->adopt_connection(fd);
    return true;
}

bool TestPeer::connected() const { return impl_->connection >= 0; }

bool TestPeer::send(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    size_t sent = 0;
    while (sent < size) {
        if (impl_->connection < 0)
            return false;
        const ssize_t n = ::send(impl_->connection, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(impl_->connection, POLLOUT, remaining_ms(deadline)))
                return false;
        } else if (!(n < 0 && errno == EINTR)) {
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
    while (received.size() < size && impl_->connection >= 0) {
        if (!wait_ready(impl_->connection, POLLIN, remaining_ms(deadline)))
            break;
        const size_t want = std::min(chunk, size - received.size());
        const size_t old_size = received.size();
        received.resize(old_size + want);
        const ssize_t n = recv(impl_->connection, received.data() + old_size, want, 0);
        received.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            break; // the client closed or reset its end
        if (pause_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return received;
}

bool TestPeer::wait_for_close(uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char sink[4096];
    while (impl_->connection >= 0) {
        if (!wait_ready(impl_->connection, POLLIN, remaining_ms(deadline)))
            return false;
        const ssize_t n = recv(impl_->connection, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

void TestPeer::close() {
    if (impl_->connection < 0)
        return;
    shutdown(impl_->connection, SHUT_WR);
    // Unread bytes would turn the close into a reset.
    char sink[4096];
    while (recv(impl_->connection, sink, sizeof sink, 0) > 0) {
    }
    close_fd(impl_->connection);
}

void TestPeer::reset() {
    if (impl_->connection < 0)
        return;
    if (!impl_->pipe) {
        const linger abort_now{1, 0};
        setsockopt(impl_->connection, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    }
    close_fd(impl_->connection);
}

// ---------------------------------------------------------------------------

ConnectedPair make_connected_pair(Transport transport, int send_buffer_bytes) {
    ConnectedPair pair;
    int client = -1;
    int server = -1;
    if (transport == Transport::kPipe) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return pair;
        client = ends[0];
        server = ends[1];
        if (send_buffer_bytes > 0)
            setsockopt(client, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
    } else {
        const bool ipv6 = transport == Transport::kTcp6;
        TestPeer listener;
        if (!listener.listen_tcp(ipv6, 1))
            return pair;
        client = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0)
            return pair;
        if (send_buffer_bytes > 0)
            setsockopt(client, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
        sockaddr_storage address{};
        socklen_t length;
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
            ::close(client);
            return pair;
        }
        pair.peer = std::move(listener);
        pair.peer.stop_listening();
        pair.handle = platform::test_hooks::adopt_connected_fd(client, false);
        return pair;
    }
    pair.peer = PairMaker::around(server, true);
    pair.handle = platform::test_hooks::adopt_connected_fd(client, true);
    return pair;
}

} // namespace simwire::test

#endif // _WIN32
