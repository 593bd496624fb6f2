// Window messages and the process and module queries of the host link.
#include "platform/win32/system.h"

namespace simwire::platform {

bool post_message(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    return PostMessageA(static_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                        static_cast<LPARAM>(lparam)) != FALSE;
}

void* main_program_export(const char* name) {
    const HMODULE program = GetModuleHandleA(nullptr);
    if (!program)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(program, name));
}

uint32_t window_process_id(WindowHandle window) {
    if (!window)
        return 0;
    DWORD process_id = 0;
    if (GetWindowThreadProcessId(static_cast<HWND>(window), &process_id) == 0)
        return 0;
    return process_id;
}

uint32_t current_process_id() { return GetCurrentProcessId(); }

bool pin_own_module(void** module) {
    // Any address in this library's code names the module that holds it;
    // without the UNCHANGED_REFCOUNT flag the call takes a reference, which is
    // never given back.
    HMODULE own = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&pin_own_module), &own))
        return false;
    *module = own;
    return true;
}

} // namespace simwire::platform
