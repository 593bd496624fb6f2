// Winsock: start-up and clean-up, and the TCP connect of the client, which
// gives up after a time-out of its own.
#include <string>

#include "platform/failure_reason.h"
#include "platform/win32/system.h"

namespace simwire::platform {

namespace {

// What connect_within gives when its own time ran out, apart from a time-out
// that the system reports.
constexpr int kDeadlinePassed = -1;

std::string seconds_text(uint32_t milliseconds) {
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

// Why a connect failed with `error`, in plain words for the open report.
std::string connect_failure_reason(int error, uint32_t timeout_ms) {
    switch (error) {
    case kDeadlinePassed:
        return "the connection timed out after " + seconds_text(timeout_ms);
    case WSAETIMEDOUT:
        return "the connection timed out";
    case WSAECONNREFUSED:
        return "the connection was refused: nothing listens on that port";
    case WSAENETUNREACH:
        return "the network is unreachable";
    case WSAEHOSTUNREACH:
        return "the host is unreachable";
    default:
        return "the connection failed (socket error " + std::to_string(error) + ")";
    }
}

// Connects `s` in non-blocking mode, waiting at most `timeout_ms`, and puts it
// back into blocking mode. 0, kDeadlinePassed or the socket error.
int connect_within(SOCKET s, const sockaddr* address, int length, uint32_t timeout_ms) {
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0)
        return WSAGetLastError();
    int error = 0;
    if (::connect(s, address, length) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval limit{static_cast<long>(timeout_ms / 1000),
                          static_cast<long>(timeout_ms % 1000) * 1000};
            // A connect that fails shows in the exception set, one that
            // succeeds in the write set.
            const int ready = select(0, nullptr, &writable, &failed, &limit);
            if (ready == 0) {
                error = kDeadlinePassed;
            } else if (ready == SOCKET_ERROR) {
                error = WSAGetLastError();
            } else if (FD_ISSET(s, &failed)) {
                int so_error = 0;
                int size = sizeof so_error;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &size);
                error = so_error != 0 ? so_error : WSAECONNREFUSED;
            } else {
                error = 0;
            }
        }
    }
    u_long blocking = 0;
    if (error == 0 && ioctlsocket(s, FIONBIO, &blocking) != 0)
        error = WSAGetLastError();
    return error;
}

} // namespace

static_assert(kFamilyInet == AF_INET && kFamilyInet6 == AF_INET6,
              "the configuration numbers families as Winsock does");

bool winsock_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void winsock_cleanup() { WSACleanup(); }

bool tcp_connect(const char* node, const char* service, uint32_t family_hint, uint32_t timeout_ms,
                 IoHandle* socket_out, uint32_t* family) {
    if (!socket_out || !family) {
        WSASetLastError(WSAEFAULT);
        return false;
    }
    *socket_out = kInvalidIoHandle;
    addrinfo hints{};
    hints.ai_family = static_cast<int>(family_hint);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(node, service, &hints, &found);
    if (resolved != 0 || !found) {
        if (found)
            freeaddrinfo(found);
        const int error = resolved != 0 ? resolved : WSAHOST_NOT_FOUND;
        note_failure_reason(std::string("the address ") + (node ? node : "(none)") +
                            " could not be resolved (socket error " + std::to_string(error) + ")");
        // The resolver's error is the socket error that callers read.
        WSASetLastError(error);
        return false;
    }

    // Only the first address: the client makes one attempt per step of its
    // fallback chain, never a second one within a step.
    const addrinfo& first = *found;
    bool connected = false;
    const SOCKET s = ::socket(first.ai_family, first.ai_socktype, first.ai_protocol);
    if (s == INVALID_SOCKET) {
        note_failure_reason("no socket could be made (socket error " +
                            std::to_string(WSAGetLastError()) + ")");
    } else if (const int error = connect_within(s, first.ai_addr,
                                                static_cast<int>(first.ai_addrlen), timeout_ms)) {
        note_failure_reason(connect_failure_reason(error, timeout_ms));
        closesocket(s);
        // Keep the connect error for the caller, not the close's.
        WSASetLastError(error == kDeadlinePassed ? WSAETIMEDOUT : error);
    } else {
        connected = true;
        *socket_out = win32::from_socket(s);
        *family = static_cast<uint32_t>(first.ai_family);
    }
    const int error = WSAGetLastError();
    freeaddrinfo(found);
    WSASetLastError(error);
    return connected;
}

void set_tcp_nodelay(IoHandle socket) {
    const int on = 1;
    setsockopt(win32::to_socket(socket), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&on), sizeof on);
}

} // namespace simwire::platform
