// The host process: its window and its exports. Keeping our module loaded
// depends on the loader: linux/module_pin.cpp, portable/module_pin.cpp.
#include <dlfcn.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/last_error.h"

namespace simwire::platform {

bool post_message(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    auto* host_window = static_cast<HostWindow*>(window);
    if (!host_window || !host_window->post) {
        posix::set_last_error(posix::kErrorInvalidWindowHandle);
        return false;
    }
    host_window->post(host_window, message, wparam, lparam);
    return true;
}

void* main_program_export(const char* name) {
    void* program = dlopen(nullptr, RTLD_LAZY);
    if (!program)
        return nullptr;
    void* symbol = dlsym(program, name);
    dlclose(program);
    return symbol;
}

uint32_t window_process_id(WindowHandle window) {
    return window ? static_cast<HostWindow*>(window)->process_id : 0;
}

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

} // namespace simwire::platform
