// The host process: its window, its exports, and keeping our module loaded.
#include <dlfcn.h>
#include <link.h>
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

bool pin_own_module(void** module) {
    static const char anchor = 0; // any address inside this module
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(&anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
        posix::set_last_error(kErrorFileNotFound);
        return false;
    }
    void* handle;
    if (!map->l_name || !*map->l_name) {
        // Linked into the program itself, which is never unloaded.
        handle = dlopen(nullptr, RTLD_LAZY);
    } else {
        // A new reference that is never given back, and a module that no
        // dlclose can unload any more.
        handle = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
    if (!handle) {
        posix::set_last_error(kErrorFileNotFound);
        return false;
    }
    if (module)
        *module = handle;
    return true;
}

} // namespace simwire::platform
