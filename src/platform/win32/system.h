// The Windows headers as the win32 backend wants them, and the conversions
// between our handle types and the system's. Only the files of this folder
// include it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// Winsock 2 must come before windows.h, which would otherwise pull in the
// old Winsock 1 declarations.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "platform/platform.h"

namespace simwire::platform::win32 {

inline HANDLE to_handle(IoHandle handle) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}
inline SOCKET to_socket(IoHandle handle) { return static_cast<SOCKET>(handle); }
inline IoHandle from_handle(HANDLE handle) {
    return static_cast<IoHandle>(reinterpret_cast<uintptr_t>(handle));
}
inline IoHandle from_socket(SOCKET socket) { return static_cast<IoHandle>(socket); }

static_assert(sizeof(IoHandle) >= sizeof(HANDLE), "a handle must fit an IoHandle");
static_assert(sizeof(IoHandle) >= sizeof(SOCKET), "a socket must fit an IoHandle");
static_assert(kInvalidIoHandle == static_cast<IoHandle>(INVALID_SOCKET),
              "no-handle values must agree");

} // namespace simwire::platform::win32
