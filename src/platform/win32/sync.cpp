// Critical sections, events and sleeping.
#include <new>

#include "platform/win32/system.h"

namespace simwire::platform {

namespace {

CRITICAL_SECTION* section(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

// The system's "no handle" values. Neither may reach a wait, since the
// all-ones value is also the pseudo-handle of the current process, whose wait
// would never end; both fail as the system fails a bad handle, with
// ERROR_INVALID_HANDLE as the last error.
bool is_bad(EventHandle event) {
    if (event != nullptr && event != INVALID_HANDLE_VALUE)
        return false;
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

} // namespace

Lock::Lock() {
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_),
                  "a critical section must fit the Lock's storage");
    static_assert(alignof(CRITICAL_SECTION) <= 16,
                  "the Lock's storage must be aligned for a critical section");
    InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

Lock::~Lock() { DeleteCriticalSection(section(storage_)); }

void Lock::enter() { EnterCriticalSection(section(storage_)); }

void Lock::leave() { LeaveCriticalSection(section(storage_)); }

EventHandle event_create(bool manual_reset, bool initially_set) {
    return CreateEventA(nullptr, manual_reset ? TRUE : FALSE, initially_set ? TRUE : FALSE,
                        nullptr);
}

bool event_set(EventHandle event) { return !is_bad(event) && SetEvent(event) != FALSE; }

bool event_reset(EventHandle event) { return !is_bad(event) && ResetEvent(event) != FALSE; }

bool event_wait(EventHandle event) {
    return !is_bad(event) && WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
}

bool event_wait_for(EventHandle event, uint32_t timeout_ms) {
    return !is_bad(event) && WaitForSingleObject(event, timeout_ms) == WAIT_OBJECT_0;
}

EventHandle event_duplicate(EventHandle event) {
    if (is_bad(event))
        return nullptr;
    HANDLE copy = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, event, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

void event_close(EventHandle event) {
    if (!is_bad(event))
        CloseHandle(event);
}

// The default event loops here cannot wait on an event through a descriptor:
// their callers wait on the event from a thread of their own instead.
EventWatchHandle event_watch_open(EventHandle) { return nullptr; }
int event_watch_fd(EventWatchHandle) { return -1; }
void event_watch_clear(EventWatchHandle) {}
void event_watch_close(EventWatchHandle) {}

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

} // namespace simwire::platform
