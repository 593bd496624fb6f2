// Winsock: start-up and clean-up, and the blocking TCP connect of the client.
#include "platform/win32/system.h"

namespace simwire::platform {

static_assert(kFamilyInet == AF_INET && kFamilyInet6 == AF_INET6,
              "the configuration numbers families as Winsock does");

bool winsock_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void winsock_cleanup() { WSACleanup(); }

bool tcp_connect(const char* node, const char* service, uint32_t family_hint, IoHandle* socket_out,
                 uint32_t* family) {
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
        // The resolver's error is the socket error that callers read.
        WSASetLastError(resolved != 0 ? resolved : WSAHOST_NOT_FOUND);
        return false;
    }

    // Only the first address: the client makes one attempt per step of its
    // fallback chain, never a second one within a step.
    const addrinfo& first = *found;
    bool connected = false;
    const SOCKET s = ::socket(first.ai_family, first.ai_socktype, first.ai_protocol);
    if (s != INVALID_SOCKET) {
        if (::connect(s, first.ai_addr, static_cast<int>(first.ai_addrlen)) == 0) {
            connected = true;
            *socket_out = win32::from_socket(s);
            *family = static_cast<uint32_t>(first.ai_family);
        } else {
            // Keep the connect error for the caller, not the close's.
            const int error = WSAGetLastError();
            closesocket(s);
            WSASetLastError(error);
        }
    }
    const int error = WSAGetLastError();
    freeaddrinfo(found);
    WSASetLastError(error);
    return connected;
}

void set_tcp_nodelay(IoHandle socket) {
    const int on = 1;
    setsockopt(win32::to_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

} // namespace simwire::platform
