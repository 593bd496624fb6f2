// The test peer on POSIX: the named pipe is a Unix-domain socket where the
// platform looks for it, TCP listens on loopback.
#ifndef _WIN32

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/posix/pipe_path.h"
#include "platform/posix/test_hooks.h"
#include "support/peer.h"
#include "support/peer_socket.h"
#include "support/posix_system.h"

namespace simwire::test {

namespace {

using peer_socket::kNoSocket;

constexpr const char kPipeDirVariable[] = "SIMWIRE_PIPE_DIR";
// Bounds one whole send call, so a client that stops reading fails the test instead of hanging it.
constexpr uint32_t kSendTimeoutMs = 10000;

// Creates the folders between the pipe directory and the socket file, which exist when a pipe name
// holds separators, and makes each of them private. For directory /tmp/d and socket /tmp/d/a/b/s,
// the loop sets the mode of /tmp/d/a/b, then /tmp/d/a, and stops at /tmp/d, which it leaves as it
// is.
bool make_private_folders(const std::string& directory, const std::string& socket_path) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(socket_path).parent_path();
    // A parent shorter than the directory cannot lie inside it.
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
    // The value is copied at once, because the setenv below may invalidate the pointer that getenv
    // returned. An unset variable is remembered apart from an empty one, so that the destructor
    // can unset it again.
    if (const char* previous = std::getenv(kPipeDirVariable)) {
        had_previous_ = true;
        previous_ = previous;
    }
    char pattern[] = "/tmp/simwire-test-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, hence a writable array and not a
    // pointer to a literal. If it fails, path_ stays empty and the variable keeps its previous
    // setting.
    if (mkdtemp(pattern)) { // made with mode 0700
        path_ = pattern;
        setenv(kPipeDirVariable, path_.c_str(), 1);
    }
}

ScopedPipeDir::~ScopedPipeDir() {
    // An empty path means that no folder was made, so there is nothing to remove.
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

// The pipe is a Unix-domain socket, so every connection is a socket.
struct TestPeer::Impl {
    peer_socket::Socket listener = kNoSocket;
    peer_socket::Socket connection = kNoSocket;
    // Selects how reset breaks the connection: by a plain close for a pipe, by a linger reset for
    // TCP.
    bool pipe = false;
    std::string name;
    std::string socket_path; // the pipe's socket file, removed again when listening stops
    uint16_t port = 0;

    // Owns both descriptors and the socket file. Closing an empty slot does nothing, so this works
    // in whatever state the peer was left.
    ~Impl() {
        peer_socket::close(connection);
        stop_listening();
    }

    // May be called repeatedly: the descriptor and the path are both cleared, so a second call
    // cannot unlink a file that was made at the same path since. An accepted connection stays
    // open.
    void stop_listening() {
        peer_socket::close(listener);
        if (!socket_path.empty())
            unlink(socket_path.c_str());
        socket_path.clear();
    }

    // Takes ownership of fd and closes the connection held before. The descriptor has to be
    // non-blocking, because the send and receive helpers rely on "would block" results to keep to
    // their time-outs.
    void adopt_connection(int fd) {
        peer_socket::close(connection);
        connection = fd;
        peer_socket::set_non_blocking(fd);
    }
};

// Builds peers around descriptors that make_connected_pair connected itself.
struct PairMaker {
    // The peer has a connection but no listener, so accept on it fails at once while sending and
    // receiving work.
    static TestPeer around(int fd, bool pipe) {
        TestPeer peer;
        peer.impl_->pipe = pipe;
        peer.impl_->adopt_connection(fd);
        return peer;
    }
};

TestPeer::TestPeer() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from peer holds no Impl: it may be destroyed or assigned to, but its other methods would
// dereference null.
TestPeer::~TestPeer() = default;
TestPeer::TestPeer(TestPeer&&) noexcept = default;
TestPeer& TestPeer::operator=(TestPeer&&) noexcept = default;

bool TestPeer::listen_pipe(const std::string& name, int backlog) {
    impl_->stop_listening();
    std::string socket_path;
    const std::string path = "\\\\.\\pipe\\" + name;
    // The name goes through the platform's own mapping, so the peer binds the very file that this
    // mapping gives for the path. Names that do not map to a local pipe are refused.
    if (platform::posix::pipe_socket_path(path.c_str(), &socket_path) !=
        platform::posix::PipePath::kLocal)
        return false;
    if (!make_private_folders(platform::posix::pipe_directory(), socket_path))
        return false;
    // bind fails when the file already exists, even if no process listens on it, so a leftover is
    // removed first.
    unlink(socket_path.c_str());
    const int fd = posix_system::open_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        ::close(fd);
        return false;
    }
    // The state is filled in only after bind and listen succeeded; on the failures above the peer
    // is simply not listening.
    impl_->listener = fd;
    impl_->pipe = true;
    impl_->name = name;
    impl_->socket_path = socket_path;
    return true;
}

bool TestPeer::listen_tcp(bool ipv6, int backlog) {
    impl_->stop_listening();
    // The helper stores the port that the system picked, and only when it succeeds.
    impl_->listener = peer_socket::listen_loopback(ipv6, backlog, &impl_->port);
    impl_->pipe = false;
    return impl_->listener != kNoSocket;
}

uint16_t TestPeer::port() const { return impl_->port; }

std::string TestPeer::pipe_path() const { return "\\\\.\\pipe\\" + impl_->name; }

void TestPeer::stop_listening() { impl_->stop_listening(); }

bool TestPeer::accept(uint32_t timeout_ms) {
    // A listening socket becomes readable when a connection waits, so the time-out is spent here
    // and not in the accept call. On failure an earlier connection is kept.
    if (impl_->listener == kNoSocket ||
        !peer_socket::wait_ready(impl_->listener, false, timeout_ms))
        return false;
    const int fd = posix_system::accept_connection(impl_->listener);
    if (fd < 0)
        return false;
    impl_->adopt_connection(fd);
    return true;
}

bool TestPeer::connected() const { return impl_->connection != kNoSocket; }

bool TestPeer::send(const void* data, size_t size) {
    return peer_socket::send_all(impl_->connection, data, size, kSendTimeoutMs);
}

Received TestPeer::receive_some(void* data, size_t size, uint32_t timeout_ms, size_t* got) {
    return peer_socket::receive_some(impl_->connection, data, size, timeout_ms, got);
}

void TestPeer::close() { peer_socket::close_orderly(impl_->connection); }

// A Unix-domain socket has no linger reset: a close with bytes unread is one.
void TestPeer::reset() {
    if (impl_->pipe)
        peer_socket::close(impl_->connection);
    else
        peer_socket::close_abortive(impl_->connection);
}

// ---------------------------------------------------------------------------

ConnectedPair make_connected_pipe_pair(int send_buffer_bytes) {
    ConnectedPair pair;
    int ends[2];
    if (!posix_system::socket_pair(ends))
        return pair;
    // Set on the client's end, and before the platform adopts it, so that the smaller buffer holds
    // from the first write.
    if (send_buffer_bytes > 0)
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
    // Each end gets its own owner: the peer closes ends[1], while ends[0] is handed to the
    // platform as the client's handle.
    pair.peer = PairMaker::around(ends[1], true);
    pair.handle = platform::test_hooks::adopt_connected_fd(ends[0], true);
    return pair;
}

platform::IoHandle adopt_client_socket(peer_socket::Socket socket) {
    return platform::test_hooks::adopt_connected_fd(socket, false);
}

} // namespace simwire::test

#endif // _WIN32
