// Sockets on Linux: the flags of socket(2) and send(2) do it all, with no
// window in which another thread's fork could inherit the descriptor.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "platform/posix/socket_setup.h"

namespace simwire::platform::posix {

int open_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int prepare_for_io(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    return 0;
}

ssize_t send_without_signal(int fd, const void* data, size_t length) {
    return ::send(fd, data, length, MSG_NOSIGNAL);
}

} // namespace simwire::platform::posix
