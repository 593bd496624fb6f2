// TCP: connecting a socket to the simulator, and its one option.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/failure_reason.h"
#include "platform/platform.h"
#include "platform/posix/io_object.h"
#include "platform/posix/last_error.h"
#include "platform/posix/socket_setup.h"

namespace simwire::platform {

namespace {

// The family hint in the wire configuration's numbering; -1 for one we do
// not know.
int native_family(uint32_t family) {
    switch (family) {
    case 0:
        return AF_UNSPEC;
    case kFamilyInet:
        return AF_INET;
    case kFamilyInet6:
        return AF_INET6;
    default:
        return -1;
    }
}

uint32_t resolver_error(int code) {
    if (code == EAI_SYSTEM)
        return static_cast<uint32_t>(errno);
    if (code == EAI_MEMORY)
        return ENOMEM;
    return posix::kErrorHostNotFound;
}

std::string seconds_text(uint32_t milliseconds) {
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

// What connect_within gives when its own time ran out, apart from a
// time-out that the system reports.
constexpr int kDeadlinePassed = -1;

// Why a connect failed with `error`, in plain words for the open report.
std::string connect_failure_reason(int error, uint32_t timeout_ms) {
    switch (error) {
    case kDeadlinePassed:
        return "the connection timed out after " + seconds_text(timeout_ms);
    case ETIMEDOUT:
        return "the connection timed out";
    case ECONNREFUSED:
        return "the connection was refused: nothing listens on that port";
    case ENETUNREACH:
        return "the network is unreachable";
    case EHOSTUNREACH:
        return "the host is unreachable";
    default:
        return std::string("the connection failed: ") + std::strerror(error);
    }
}

// Connects the non-blocking `fd`, waiting at most `timeout_ms` in all, also
// across signals that interrupt the wait. 0, kDeadlinePassed or the connect's
// errno.
int connect_within(int fd, const sockaddr* address, socklen_t length, uint32_t timeout_ms) {
    if (connect(fd, address, length) == 0)
        return 0;
    // EINTR leaves the connect going on in the background, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return kDeadlinePassed;
        pollfd waiting{fd, POLLOUT, 0};
        const int ready =
            poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        if (ready == 0)
            continue; // the deadline check above ends it
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return errno;
        return error;
    }
}

bool set_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

// Sockets need no start-up on POSIX; the client still pairs the calls.
bool winsock_startup() { return true; }
void winsock_cleanup() {}

bool tcp_connect(const char* node, const char* service, uint32_t family_hint, uint32_t timeout_ms,
                 IoHandle* socket_out, uint32_t* family) {
    if (!socket_out || !family) {
        posix::set_last_error(posix::kErrorInvalidParameter);
        return false;
    }
    *socket_out = kInvalidIoHandle;
    const int hint = native_family(family_hint);
    if (hint < 0) {
        posix::set_last_error(EAFNOSUPPORT);
        note_failure_reason("the address family " + std::to_string(family_hint) +
                            " is not supported");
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
        note_failure_reason(
            std::string("the address ") + (node ? node : "(none)") + " could not be resolved" +
            (resolved != 0 ? std::string(": ") + gai_strerror(resolved) : std::string()));
        if (found)
            freeaddrinfo(found);
        return false;
    }

    // The first address only: the client makes no second try.
    const addrinfo& first = *found;
    bool connected = false;
    // Non-blocking while it connects, so that the wait has a bound; blocking
    // again afterwards, as the socket is handed out.
    const int fd = posix::open_socket(first.ai_family, first.ai_socktype, first.ai_protocol);
    int error = fd < 0 ? errno : connect_within(fd, first.ai_addr, first.ai_addrlen, timeout_ms);
    if (error == 0 && !set_blocking(fd))
        error = errno;
    if (fd < 0) {
        posix::set_last_error(static_cast<uint32_t>(error));
        note_failure_reason(std::string("no socket could be made: ") + std::strerror(error));
    } else if (error != 0) {
        posix::set_last_error(static_cast<uint32_t>(error == kDeadlinePassed ? ETIMEDOUT : error));
        note_failure_reason(connect_failure_reason(error, timeout_ms));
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
