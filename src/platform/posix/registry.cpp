// The current user's registry on POSIX: one INI file whose sections are key
// paths and whose keys are value names. The library only ever reads it.
#include <string>

#include "platform/locations.h"
#include "platform/platform.h"
#include "platform/posix/ini_file.h"
#include "platform/posix/text.h"

namespace simwire::platform {
namespace {

using posix::nonempty_env;

// $SIMWIRE_REGISTRY, else ${XDG_CONFIG_HOME:-$HOME/.config}/simwire/registry.ini;
// empty when none of them is set.
std::string registry_file_path() {
    if (const char* explicit_path = nonempty_env("SIMWIRE_REGISTRY"))
        return explicit_path;
    std::string base;
    if (const char* config_home = nonempty_env("XDG_CONFIG_HOME"))
        base = config_home;
    else if (const char* home = nonempty_env("HOME"))
        base = std::string(home) + "/.config";
    else
        return std::string();
    return base + "/simwire/registry.ini";
}

} // namespace

std::string registry_location() {
    const std::string path = registry_file_path();
    return path.empty() ? std::string("no registry file (neither SIMWIRE_REGISTRY nor HOME is set)")
                        : path;
}

bool registry_string(const char* key, const char* name, char* out, uint32_t capacity) {
    if (!out || capacity == 0)
        return false;
    if (key && name) {
        const std::string path = registry_file_path();
        const ini::ValueResult value = ini::read_value(path.c_str(), key, name, out, capacity);
        // A value that does not fit with its terminator fails as a whole, as a
        // registry query into a too small buffer does.
        if (value.found && !value.cut)
            return true;
    }
    out[0] = '\0';
    return false;
}

} // namespace simwire::platform
