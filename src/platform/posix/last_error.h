// The thread's last system error (what GetLastError and WSAGetLastError give
// on Windows), and the Windows codes and statuses that the POSIX backend hands
// out where a caller may look for them. Other failures keep their errno.
#pragma once

#include <cstdint>

#include "status/status_codes.h"

namespace simwire::platform::posix {

// Error codes with a Windows meaning, beside the ones platform.h names.
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
constexpr uint32_t kErrorHostNotFound = 11001;

// Completion statuses: the library's own, under the names this backend uses.
using simwire::kStatusCancelled;
using simwire::kStatusConnectionReset;
using simwire::kStatusPipeBroken;
using simwire::kStatusSuccess;
// Failures with no Windows counterpart: this base with the errno in the low
// bits. The top bits 0xE mark a failure status that is nobody else's.
constexpr uint32_t kStatusErrnoBase = 0xE0000000;

inline thread_local uint32_t t_last_error = 0;

inline void set_last_error(uint32_t error) { t_last_error = error; }

// Records `error` as the last error and gives it back, for `return fail(e);`.
inline uint32_t fail(uint32_t error) {
    t_last_error = error;
    return error;
}

} // namespace simwire::platform::posix
