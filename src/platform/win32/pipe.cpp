// Named pipes, client end: opening an existing pipe and waiting for a free
// instance.
#include "platform/win32/system.h"

namespace simwire::platform {

uint32_t open_pipe(const char* path, IoHandle* handle) {
    const HANDLE pipe = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    *handle = win32::from_handle(pipe);
    return 0;
}

bool wait_named_pipe(const char* path, uint32_t timeout_ms) {
    return WaitNamedPipeA(path, timeout_ms) != FALSE;
}

} // namespace simwire::platform
