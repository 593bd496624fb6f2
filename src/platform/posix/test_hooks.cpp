// The entry points that only the tests use.
#include "platform/posix/test_hooks.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/posix/io_object.h"

namespace simwire::platform::test_hooks {

IoHandle adopt_connected_fd(int fd, bool as_pipe) {
    return posix::make_io_handle(fd, as_pipe ? posix::IoKind::kPipe : posix::IoKind::kSocket);
}

int tcp_nodelay(IoHandle handle) {
    // Starts at -1 so that a handle for which the lambda never runs gives the same answer as a
    // getsockopt that fails, for instance on a descriptor that is no TCP socket.
    int value = -1;
    posix::with_io_fd(handle, [&value](int fd) {
        socklen_t length = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
            value = -1;
    });
    return value;
}

} // namespace simwire::platform::test_hooks
