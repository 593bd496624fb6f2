// Entry points that only the tests use: they reach below the platform
// interface to give a test a handle on a descriptor it connected itself.
#pragma once

#include "platform/platform.h"

namespace simwire::platform::test_hooks {

// Wraps `fd`, a connected stream socket that the caller gives away, in a
// handle that behaves like one from open_pipe (`as_pipe`) or tcp_connect. The
// handle is not bound yet.
IoHandle adopt_connected_fd(int fd, bool as_pipe);

// TCP_NODELAY of a socket handle: 1 on, 0 off, -1 for no such socket.
int tcp_nodelay(IoHandle handle);

} // namespace simwire::platform::test_hooks
