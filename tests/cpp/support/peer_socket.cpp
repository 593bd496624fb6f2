/*
 * Carries the test peer's bytes over sockets and sets up loopback TCP connections, with the
 * differences between Winsock and POSIX kept inside small helpers. Sending tries the call first
 * and waits only when the socket would block, while receiving waits first and then reads once.
 * Both need a non-blocking socket to keep to their time-outs. The closing functions take the
 * socket by reference and leave kNoSocket behind, which the send, receive and close functions
 * accept as "no connection". No state is shared between calls.
 */
#include "support/peer_socket.h"

#include <algorithm>
#include <chrono>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/socket_setup.h"
#include "support/posix_system.h"
#endif

namespace simwire::test::peer_socket {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr int kShutdownSend = SD_SEND;
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
// Winsock reports no signal interruptions of the kind that EINTR stands for, so there is nothing
// to retry.
bool interrupted() { return false; }
#else
constexpr int kShutdownSend = SHUT_WR;
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
bool interrupted() { return errno == EINTR; }
#endif

// The one call per step, cut to what an int counts.
long send_once(Socket socket, const void* data, size_t size) {
    // At most 1 MiB goes into one call, so the cast to int cannot overflow. A buffer of 3 MiB
    // takes at least three calls, which the loop in send_all makes.
    const int piece = static_cast<int>(std::min<size_t>(size, 1 << 20));
#ifdef _WIN32
    return ::send(socket, static_cast<const char*>(data), piece, 0);
#else
    return platform::posix::send_without_signal(socket, data, static_cast<size_t>(piece));
#endif
}

long receive_once(Socket socket, void* data, size_t size) {
    const int piece = static_cast<int>(std::min<size_t>(size, 1 << 20));
    return ::recv(socket, static_cast<char*>(data), piece, 0);
}

} // namespace

uint32_t remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline in the past gives 0, not a negative count that the unsigned cast would turn into
    // a huge wait. Fractions are dropped, so 0.9 ms left also gives 0, and a wait of 0 still
    // checks once.
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

// Returns the length of the address family in use, not of the whole storage, for the caller to
// pass on to bind or connect.
AddressLength loopback_address(bool ipv6, uint16_t port, sockaddr_storage* address) {
    *address = sockaddr_storage{};
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        return sizeof *in6;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4->sin_port = htons(port);
    return sizeof *in4;
}

// Made closed on exec (and, where the system needs it, silent on a broken
// connection) from the start on POSIX.
static Socket open_tcp_socket(bool ipv6) {
#ifdef _WIN32
    return ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
    return posix_system::open_socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
#endif
}

Socket listen_loopback(bool ipv6, int backlog, uint16_t* port) {
    Socket socket = open_tcp_socket(ipv6);
    if (socket == kNoSocket)
        return kNoSocket;
#ifdef _WIN32
    // No SO_REUSEADDR: on Windows it would let another socket steal the port.
    // A backlog of 0 would mean the system's default there, not "none".
    backlog = std::max(backlog, 1);
#else
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_storage address;
    // Port 0 asks the system for a free port; getsockname below reads back which one it chose. The
    // length is not const because getsockname writes to it.
    AddressLength length = loopback_address(ipv6, 0, &address);
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(socket, backlog) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(socket);
        return kNoSocket;
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return socket;
}

Socket connect_loopback(bool ipv6, uint16_t port, int send_buffer_bytes) {
    Socket socket = open_tcp_socket(ipv6);
    if (socket == kNoSocket)
        return kNoSocket;
    // Done before connecting, so that the size is in force when the connection starts.
    if (send_buffer_bytes > 0)
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer_bytes),
                   sizeof send_buffer_bytes);
    sockaddr_storage address;
    const AddressLength length = loopback_address(ipv6, port, &address);
    // On failure close sets the local variable to kNoSocket, so the return below reports the
    // failure too.
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), length) != 0)
        close(socket);
    return socket;
}

bool wait_ready(Socket socket, bool write, uint32_t timeout_ms) {
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    // The time is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. The
    // first argument of select is ignored on Windows.
    timeval limit{static_cast<long>(timeout_ms / 1000),
                  static_cast<long>((timeout_ms % 1000) * 1000)};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &limit) == 1;
#else
    pollfd entry{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int ready = poll(&entry, 1, static_cast<int>(timeout_ms));
        if (ready < 0 && errno == EINTR)
            continue;
        // An error or hang-up also counts as ready, so the send or receive that follows finds out
        // what happened. A time-out gives 0 and a failed poll a negative value, both false.
        return ready > 0;
    }
#endif
}

void set_non_blocking(Socket socket) {
#ifdef _WIN32
    u_long non_blocking = 1;
    ioctlsocket(socket, FIONBIO, &non_blocking);
#else
    // The present flags are read first and kept, since F_SETFL replaces the whole set.
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
#endif
}

void close(Socket& socket) {
    if (socket != kNoSocket) {
#ifdef _WIN32
        closesocket(socket);
#else
        ::close(socket);
#endif
    }
    socket = kNoSocket;
}

// Returns true only when all bytes were handed to the system, which does not mean that the client
// has read them. After a false, part of the data may already be on its way.
bool send_all(Socket socket, const void* data, size_t size, uint32_t timeout_ms) {
    const auto* bytes = static_cast<const char*>(data);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0;
    while (sent < size) {
        if (socket == kNoSocket)
            return false;
        const long n = send_once(socket, bytes + sent, size - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && would_block()) {
            // The send buffer is full: waits until the client has read enough, for no longer than
            // what is left of the whole call's time.
            if (!wait_ready(socket, true, remaining_ms(deadline)))
                return false;
        } else if (!(n < 0 && interrupted())) {
            return false;
        }
    }
    return true;
}

Received receive_some(Socket socket, void* data, size_t size, uint32_t timeout_ms, size_t* got) {
    *got = 0;
    if (socket == kNoSocket)
        return Received::kEnded;
    if (!wait_ready(socket, false, timeout_ms))
        return Received::kTimedOut;
    // The size must be at least 1, since a recv of 0 bytes may return 0 and would be taken for the
    // end. The callers' chunks and sinks keep to this.
    const long n = receive_once(socket, data, size);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return Received::kBytes;
    }
    if (n < 0 && (would_block() || interrupted()))
        return Received::kBytes; // woken for nothing: zero bytes, not the end
    // Here n is 0 for an orderly end, or negative for an error such as a reset; both mean that no
    // more bytes will come.
    return Received::kEnded;
}

void close_orderly(Socket& socket) {
    if (socket == kNoSocket)
        return;
    shutdown(socket, kShutdownSend);
    char sink[4096];
    // Empties the receive buffer, because closing with unread bytes can send a reset instead of an
    // orderly end. On a non-blocking socket this stops as soon as nothing is waiting; a blocking
    // one would wait here for the other end to close.
    while (receive_once(socket, sink, sizeof sink) > 0) {
    }
    close(socket);
}

void close_abortive(Socket& socket) {
    if (socket == kNoSocket)
        return;
    // Linger switched on with a time of 0 makes the close drop unsent data and send a reset
    // instead of the normal TCP ending.
    const linger abort_now{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_now),
               sizeof abort_now);
    close(socket);
}

} // namespace simwire::test::peer_socket
