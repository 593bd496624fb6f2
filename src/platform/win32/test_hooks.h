// Entry points that only the tests use: they look below the platform
// interface at what the Windows backend did to a system object.
#pragma once

#include "platform/platform.h"

namespace simwire::platform::test_hooks {

// TCP_NODELAY of a socket handle: 1 on, 0 off, -1 for no such socket.
int tcp_nodelay(IoHandle handle);

} // namespace simwire::platform::test_hooks
