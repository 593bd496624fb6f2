// Keeping our module loaded, with dladdr alone: the loader names the module
// that holds an address of ours, and a no-load open of that name pins it.
#include <dlfcn.h>

#include "platform/platform.h"
#include "platform/posix/last_error.h"

namespace simwire::platform {

bool pin_own_module(void** module) {
    static const char anchor = 0; // any address inside this module
    Dl_info info{};
    if (!dladdr(&anchor, &info) || !info.dli_fname) {
        posix::set_last_error(kErrorFileNotFound);
        return false;
    }
    // A new reference that is never given back, and a module that no dlclose
    // can unload any more.
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (!handle) {
        // Some loaders know the program itself by no name: then this code is
        // linked into the program, which is never unloaded.
        handle = dlopen(nullptr, RTLD_LAZY);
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
