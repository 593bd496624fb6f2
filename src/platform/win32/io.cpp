// Overlapped I/O on pipes and sockets, with completions delivered by the
// system's I/O completion thread pool (BindIoCompletionCallback).
#include <atomic>
#include <cstddef>
#include <utility>

#include "platform/win32/system.h"

namespace simwire::platform {

// The client hands its Overlapped to the system unchanged, so it must be an
// OVERLAPPED in all but name.
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED), "Overlapped must match OVERLAPPED");
static_assert(offsetof(Overlapped, internal) == offsetof(OVERLAPPED, Internal),
              "Overlapped::internal");
static_assert(offsetof(Overlapped, internal_high) == offsetof(OVERLAPPED, InternalHigh),
              "Overlapped::internal_high");
static_assert(offsetof(Overlapped, offset) == offsetof(OVERLAPPED, Offset), "Overlapped::offset");
static_assert(offsetof(Overlapped, offset_high) == offsetof(OVERLAPPED, OffsetHigh),
              "Overlapped::offset_high");
static_assert(offsetof(Overlapped, event) == offsetof(OVERLAPPED, hEvent), "Overlapped::event");

static_assert(sizeof(IoBuffer) == sizeof(WSABUF), "IoBuffer must match WSABUF");
static_assert(offsetof(IoBuffer, len) == offsetof(WSABUF, len), "IoBuffer::len");
static_assert(offsetof(IoBuffer, buf) == offsetof(WSABUF, buf), "IoBuffer::buf");

namespace {

OVERLAPPED* to_system(Overlapped* overlapped) { return reinterpret_cast<OVERLAPPED*>(overlapped); }

// What the pool passes as its first argument differs between systems (an
// NTSTATUS on some, a Win32 error converted from it on others), and the
// conversion loses what the client needs: a broken pipe and a reset
// connection both arrive as plain Win32 errors. The NTSTATUS that the system
// leaves in OVERLAPPED.Internal is exact everywhere, so that decides; the
// first argument only matters when Internal says nothing.
uint32_t completion_status(DWORD error, OVERLAPPED* overlapped) {
    const uint32_t status = static_cast<uint32_t>(overlapped->Internal);
    if (status != 0)
        return status;
    return error == 0 ? 0 : status_for_error(error);
}

// BindIoCompletionCallback has no context argument, so each distinct routine
// gets a trampoline of its own: a slot that remembers the routine, and a
// function instantiated per slot that reads it back. A process binds only a
// handful of distinct routines (the client one, a test its own).
constexpr int kRoutineSlots = 16;
std::atomic<CompletionRoutine> g_routines[kRoutineSlots];

// The byte count likewise: some systems pass 0 for a completion with a
// warning status (a message-mode read cut by a short buffer) although the
// bytes did arrive, and OVERLAPPED.InternalHigh holds how many.
uint32_t completion_bytes(DWORD bytes, OVERLAPPED* overlapped) {
    return bytes != 0 ? bytes : static_cast<uint32_t>(overlapped->InternalHigh);
}

template <int Slot>
VOID CALLBACK trampoline(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
    if (!overlapped)
        return;
    const CompletionRoutine routine = g_routines[Slot].load(std::memory_order_acquire);
    routine(completion_status(error, overlapped), completion_bytes(bytes, overlapped),
            reinterpret_cast<Overlapped*>(overlapped));
}

template <int... Slots>
constexpr LPOVERLAPPED_COMPLETION_ROUTINE trampoline_table[] = {&trampoline<Slots>...};

template <int... Slots>
LPOVERLAPPED_COMPLETION_ROUTINE trampoline_for(int slot, std::integer_sequence<int, Slots...>) {
    return trampoline_table<Slots...>[slot];
}

// The trampoline of `routine`, taking a free slot for a routine not seen yet;
// null when every slot is taken by other routines.
LPOVERLAPPED_COMPLETION_ROUTINE trampoline_of(CompletionRoutine routine) {
    for (int slot = 0; slot < kRoutineSlots; ++slot) {
        CompletionRoutine current = g_routines[slot].load(std::memory_order_acquire);
        if (current == nullptr &&
            g_routines[slot].compare_exchange_strong(current, routine, std::memory_order_acq_rel))
            current = routine;
        if (current == routine)
            return trampoline_for(slot, std::make_integer_sequence<int, kRoutineSlots>{});
    }
    return nullptr;
}

// ReadFile, WriteFile, WSARecv and WSASend report a started operation either
// as success (finished at once) or as pending; both leave a completion packet
// for the pool. So does a message-mode pipe read that finishes at once with
// only part of the message (ERROR_MORE_DATA, a warning status).
// A failure that left no error code would otherwise read as "started" and the
// caller would wait for a completion that never comes.
uint32_t started_or_error(DWORD error) {
    if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA)
        return 0;
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

} // namespace

// The system's pool runs every completion, so a wait is the event's alone.
bool wait_event_and_read(EventHandle event, IoHandle, uint32_t timeout_ms) {
    return event_wait_for(event, timeout_ms);
}

CompletionsOnThisThread::CompletionsOnThisThread() = default;
CompletionsOnThisThread::~CompletionsOnThisThread() = default;

bool bind_io_completion(IoHandle handle, CompletionRoutine routine) {
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const LPOVERLAPPED_COMPLETION_ROUTINE trampoline = trampoline_of(routine);
    if (!trampoline) {
        SetLastError(ERROR_TOO_MANY_CMDS);
        return false;
    }
    return BindIoCompletionCallback(win32::to_handle(handle), trampoline, 0) != FALSE;
}

uint32_t pipe_read(IoHandle handle, void* buffer, uint32_t length, Overlapped* overlapped) {
    if (ReadFile(win32::to_handle(handle), buffer, length, nullptr, to_system(overlapped)))
        return 0;
    return started_or_error(GetLastError());
}

uint32_t pipe_write(IoHandle handle, const void* buffer, uint32_t length, Overlapped* overlapped) {
    if (WriteFile(win32::to_handle(handle), buffer, length, nullptr, to_system(overlapped)))
        return 0;
    return started_or_error(GetLastError());
}

// The byte-count and flags words are the caller's own, handed to the system
// as they are: they live as long as the operation, whatever the system does
// with them after the call.
uint32_t socket_recv(IoHandle handle, IoBuffer* buffer, uint32_t* bytes_received, uint32_t* flags,
                     Overlapped* overlapped) {
    static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD words are handed over as they are");
    DWORD no_flags = 0;
    DWORD* flags_word = flags ? reinterpret_cast<DWORD*>(flags) : &no_flags;
    if (WSARecv(win32::to_socket(handle), reinterpret_cast<WSABUF*>(buffer), 1,
                reinterpret_cast<DWORD*>(bytes_received), flags_word, to_system(overlapped),
                nullptr) == 0)
        return 0;
    return started_or_error(static_cast<DWORD>(WSAGetLastError()));
}

uint32_t socket_send(IoHandle handle, IoBuffer* buffer, uint32_t* bytes_sent,
                     Overlapped* overlapped) {
    if (WSASend(win32::to_socket(handle), reinterpret_cast<WSABUF*>(buffer), 1,
                reinterpret_cast<DWORD*>(bytes_sent), 0, to_system(overlapped), nullptr) == 0)
        return 0;
    return started_or_error(static_cast<DWORD>(WSAGetLastError()));
}

void close_pipe(IoHandle handle) { CloseHandle(win32::to_handle(handle)); }

void shutdown_socket(IoHandle handle) { shutdown(win32::to_socket(handle), SD_BOTH); }

void cancel_io(IoHandle handle) { CancelIo(win32::to_handle(handle)); }

void close_socket(IoHandle handle) { closesocket(win32::to_socket(handle)); }

uint32_t last_system_error() { return GetLastError(); }

uint32_t last_socket_error() { return static_cast<uint32_t>(WSAGetLastError()); }

} // namespace simwire::platform
