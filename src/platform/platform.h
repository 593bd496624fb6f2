// The platform layer: every operating-system service that the client library
// uses, behind one small interface. win32/ calls the real Windows API; posix/
// stands in for it (the named pipe is a Unix-domain socket, the registry an INI
// file, completions run on threads of our own). Nothing above this header
// includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simwire::platform {

// ---------------------------------------------------------------------------
// System error codes (GetLastError / WSAGetLastError values) that callers test.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorSemTimeout = 121; // a wait that timed out
constexpr uint32_t kErrorPipeBusy = 231;
constexpr uint32_t kErrorIoPending = 997;

// Address families as the wire configuration numbers them (Windows values).
constexpr uint32_t kFamilyInet = 2;
constexpr uint32_t kFamilyInet6 = 23;

// ---------------------------------------------------------------------------
// Overlapped I/O.

// A pipe handle or a socket; all-ones is "no handle".
using IoHandle = uint64_t;
constexpr IoHandle kInvalidIoHandle = ~static_cast<uint64_t>(0);

// Laid out exactly as the system's OVERLAPPED on 64-bit Windows, so that the
// win32 backend hands it to the system unchanged. `internal` receives the
// completion's NTSTATUS, `internal_high` the byte count.
struct Overlapped {
    uintptr_t internal;
    uintptr_t internal_high;
    uint32_t offset;
    uint32_t offset_high;
    void* event;
};

// Laid out as the system's socket buffer descriptor (WSABUF).
struct IoBuffer {
    uint32_t len;
    char* buf;
};

// Runs on a completion thread for every read or write started on a bound
// handle. `status` is the NTSTATUS of the completion (0 success), `bytes` the
// number of bytes moved.
using CompletionRoutine = void (*)(uint32_t status, uint32_t bytes, Overlapped* overlapped);

// Routes the completions of `handle` to `routine` (BindIoCompletionCallback).
bool bind_io_completion(IoHandle handle, CompletionRoutine routine);

// Starting I/O. Each returns 0 when the operation was started: its completion
// will arrive through the bound routine, on a completion thread, never inside
// this call. Otherwise it returns the system error (never kErrorIoPending) and
// no completion will come.
uint32_t pipe_read(IoHandle handle, void* buffer, uint32_t length, Overlapped* overlapped);
uint32_t pipe_write(IoHandle handle, const void* buffer, uint32_t length, Overlapped* overlapped);
uint32_t socket_recv(IoHandle handle, IoBuffer* buffer, uint32_t* bytes_received, uint32_t* flags,
                     Overlapped* overlapped);
uint32_t socket_send(IoHandle handle, IoBuffer* buffer, uint32_t* bytes_sent,
                     Overlapped* overlapped);

// While one lives, what this thread starts and finishes at once (a write the
// transport took whole) has its completion kept, and run on this thread when
// the scope ends, instead of waking a completion thread for it. A caller that
// makes the scope before it takes its locks has them back by then. Where the
// system runs every completion on its own pool this changes nothing.
class CompletionsOnThisThread {
public:
    CompletionsOnThisThread();
    ~CompletionsOnThisThread();
    CompletionsOnThisThread(const CompletionsOnThisThread&) = delete;
    CompletionsOnThisThread& operator=(const CompletionsOnThisThread&) = delete;
};

// Ending I/O. Pending operations complete with 0xC0000120 (cancelled) once the
// handle is closed or its I/O cancelled.
void close_pipe(IoHandle handle);      // CloseHandle
void shutdown_socket(IoHandle handle); // shutdown, both directions
void cancel_io(IoHandle handle);       // CancelIo
void close_socket(IoHandle handle);    // closesocket

uint32_t last_system_error(); // GetLastError
uint32_t last_socket_error(); // WSAGetLastError

// The completion status that a system error stands for (a broken pipe is
// 0xC000014B, a reset 0xC000020D, ...), for I/O that fails as it starts.
uint32_t status_for_error(uint32_t error);

// ---------------------------------------------------------------------------
// Connecting.

// Opens an existing named pipe ("\\SERVER\pipe\NAME") for overlapped reading
// and writing, no sharing. Returns 0 with the handle, or the system error:
// kErrorPipeBusy when every instance is taken. A backend that knows more than
// the error tells (the POSIX trust checks) notes why (failure_reason.h).
uint32_t open_pipe(const char* path, IoHandle* handle);
// Waits up to `timeout_ms` for an instance of the pipe to become free; the
// last error is kErrorSemTimeout when the time ran out.
bool wait_named_pipe(const char* path, uint32_t timeout_ms);

bool winsock_startup(); // WSAStartup, version 2.0
void winsock_cleanup(); // WSACleanup

// Resolves `node`/`service` with the family hint (kFamilyInet or kFamilyInet6),
// stream socket, TCP, and connects a socket to the first address only (no
// second try), giving up after `timeout_ms`. On success gives the socket (in
// blocking mode) and the family of the connected address; on failure notes
// why (failure_reason.h).
bool tcp_connect(const char* node, const char* service, uint32_t family_hint, uint32_t timeout_ms,
                 IoHandle* socket, uint32_t* family);
// TCP_NODELAY on, the only socket option the client sets; the result is ignored.
void set_tcp_nodelay(IoHandle socket);

// ---------------------------------------------------------------------------
// Synchronisation.

// A critical section: recursive, held by one thread at a time.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void enter();
    void leave();

private:
    alignas(16) unsigned char storage_[64];
};

class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_.enter(); }
    ~LockGuard() { lock_.leave(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

// Events with the Windows semantics: an auto-reset event releases one waiter
// and several sets before a wait collapse into one.
using EventHandle = void*;
constexpr uint32_t kWaitForever = 0xFFFFFFFF; // a time-out that never ends (INFINITE)
EventHandle event_create(bool manual_reset, bool initially_set); // null on failure
bool event_set(EventHandle event);
bool event_reset(EventHandle event);
bool event_wait(EventHandle event); // untimed; false at once for a bad handle
// Waits at most `timeout_ms`; true when the event was signalled.
bool event_wait_for(EventHandle event, uint32_t timeout_ms);
// Waits for `event` as event_wait_for does. Meanwhile the bytes that a read
// pending on `handle` waits for may be taken on this thread and the read's
// completion run here, as a completion thread would have run it, so that a
// caller waiting for what its connection brings wakes once instead of after
// a completion thread. A closed or unknown handle is only waited beside.
// Where the system's pool runs every completion it is event_wait_for.
bool wait_event_and_read(EventHandle event, IoHandle handle, uint32_t timeout_ms);
// A second handle on the same event, closed separately (DuplicateHandle).
EventHandle event_duplicate(EventHandle event);
void event_close(EventHandle event);

// A descriptor that an event loop watching descriptors (asyncio's add_reader)
// waits on for `event`: readable once the event is set after the latest
// event_watch_clear, until the next clear. The event's own signal is left for
// its waits. Null where the system's event loops cannot watch an event this
// way (Windows) or no descriptor could be made.
using EventWatchHandle = void*;
EventWatchHandle event_watch_open(EventHandle event);
int event_watch_fd(EventWatchHandle watch); // -1 for a null watch
void event_watch_clear(EventWatchHandle watch);
void event_watch_close(EventWatchHandle watch);

void sleep_ms(uint32_t milliseconds);

// ---------------------------------------------------------------------------
// Window messages and the host process.

// A window handle. On POSIX it points at a HostWindow that the host program
// supplies; null means no window.
using WindowHandle = void*;

#ifndef _WIN32
// What a host program hands out as its main window on POSIX.
struct HostWindow {
    uint32_t process_id;
    void (*post)(HostWindow* self, uint32_t message, uintptr_t wparam, intptr_t lparam);
};
#endif

bool post_message(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// The export `name` of the process's main program, or null.
void* main_program_export(const char* name);
uint32_t window_process_id(WindowHandle window); // 0 for no window
uint32_t current_process_id();
// Takes a reference on the module that holds the client library, which is
// never given back, so the module stays loaded. Gives its handle.
bool pin_own_module(void** module);

// ---------------------------------------------------------------------------
// Configuration sources. Buffers of kMaxPath characters.
constexpr size_t kMaxPath = 260;

bool shared_documents_folder(char* out); // SHGetFolderPathA, common documents
bool user_documents_folder(char* out);   // SHGetFolderPathA, personal
bool current_directory(char* out);       // GetCurrentDirectoryA
bool path_combine(char* out, const char* directory, const char* file); // PathCombineA

// GetPrivateProfileStringA: copies the value (or `fallback`) into `out`, cut
// to `capacity` - 1 characters; returns the number of characters copied.
uint32_t profile_string(const char* section, const char* key, const char* fallback, char* out,
                        uint32_t capacity, const char* path);
// GetPrivateProfileSectionA: the section's entries; returns the count of
// characters copied, 0 for no file, no section or an empty section.
uint32_t profile_section(const char* section, char* out, uint32_t capacity, const char* path);

// RegOpenKeyExA + RegQueryValueExA under the current user: reads the value
// `name` of `key` into `out` (at most `capacity` bytes, terminator included).
// False for a missing key or value or one that does not fit.
bool registry_string(const char* key, const char* name, char* out, uint32_t capacity);

int compare_no_case(const char* a, const char* b); // lstrcmpiA

} // namespace simwire::platform
