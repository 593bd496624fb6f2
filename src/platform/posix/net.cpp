// TCP: connecting a socket to the simulator, and its one option.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/io_object.h"
#include "platform/posix/last_error.h"

namespace simwire::platform {

namespace {

// The family hint in the wire configuration's numbering; -1 for one we do
// not know.
int native_family(uint32_t family) {
    switch (family) {
    case 0: return AF_UNSPEC;
    case kFamilyInet: return AF_INET;
    case kFamilyInet6: return AF_INET6;
    default: return -1;
    }
}

uint32_t resolver_error(int code) {
    if (code == EAI_SYSTEM)
        return static_cast<uint32_t>(errno);
    if (code == EAI_MEMORY)
        return ENOMEM;
    return posix::kErrorHostNotFound;
}

// A blocking connect; a signal that interrupts it leaves the connect going on,
// so then wait for its end. 0 or the errno.
int connect_blocking(int fd, const sockaddr* address, socklen_t length) {
    if (connect(fd, address, length) == 0)
        return 0;
    if (errno != EINTR)
        return errno;
    for (;;) {
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = poll(&waiting, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return errno;
        return error;
    }
}

} // namespace

// Sockets need no start-up on POSIX; the client still pairs the calls.
bool winsock_startup() { return true; }
void winsock_cleanup() {}

bool tcp_connect(const char* node, const char* service, uint32_t family_hint, IoHandle* socket_out,
                 uint32_t* family) {
    if (!socket_out || !family) {
        posix::set_last_error(posix::kErrorInvalidParameter);
        return false;
    }
    *socket_out = kInvalidIoHandle;
    const int hint = native_family(family_hint);
    if (hint < 0) {
        posix::set_last_error(EAFNOSUPPORT);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = hint;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(node, service, &hints, &found);
    if (resolved != 0 || !found) {
        posix::set_last_error(resolved != 0 ? resolver_error(resolved) : posix::kErrorHostNotFound);
        if (found)
            freeaddrinfo(found);
        return false;
    }

    // The first address only: the client makes no second try.
    const addrinfo& first = *found;
    bool connected = false;
    const int fd = ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol);
    if (fd < 0) {
        posix::set_last_error(static_cast<uint32_t>(errno));
    } else if (const int error = connect_blocking(fd, first.ai_addr, first.ai_addrlen)) {
        posix::set_last_error(static_cast<uint32_t>(error));
        ::close(fd);
    } else {
        *family = first.ai_family == AF_INET6 ? kFamilyInet6 : kFamilyInet;
        *socket_out = posix::make_io_handle(fd, posix::IoKind::kSocket);
        connected = *socket_out != kInvalidIoHandle;
    }
    freeaddrinfo(found);
    return connected;
}

void set_tcp_nodelay(IoHandle socket) {
    posix::with_io_fd(socket, [](int fd) {
        const int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            posix::set_last_error(static_cast<uint32_t>(errno));
    });
}

} // namespace simwire::platform
