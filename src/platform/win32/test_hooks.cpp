// What the tests read back from the system's objects.
#include "platform/win32/test_hooks.h"

#include "platform/win32/system.h"

namespace simwire::platform::test_hooks {

int tcp_nodelay(IoHandle handle) {
    DWORD value = 0;
    int length = sizeof value;
    if (getsockopt(win32::to_socket(handle), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<char*>(&value), &length) != 0)
        return -1;
    return value != 0 ? 1 : 0;
}

} // namespace simwire::platform::test_hooks
