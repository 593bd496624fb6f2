// Keeping our module loaded, with the dynamic loader's link map: it tells a
// module linked into the program itself (no name) from a shared library.
#include <dlfcn.h>
#include <link.h>

#include "platform/platform.h"
#include "platform/posix/last_error.h"

namespace simwire::platform {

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
