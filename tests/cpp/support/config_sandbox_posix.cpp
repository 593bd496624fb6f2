// The sandbox on POSIX: the stand-ins' folders and registry file are pointed
// at a temporary folder of the sandbox's own through their environment
// variables.
#ifndef _WIN32

#include "support/config_sandbox.h"

#include <unistd.h>

#include <cstdlib>

#include "simwire/peer_names.h"

namespace fs = std::filesystem;

namespace simwire::test {

ConfigSandbox::ConfigSandbox() {
    // mkdtemp replaces the X's in place, so the string afterwards holds the real path of the new
    // folder.
    std::string pattern = (fs::temp_directory_path() / "simwire-config-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return;
    for (const char* sub : {"shared", "user", "cwd"})
        fs::create_directory(fs::path(pattern) / sub);
    // Saved before the directory changes, because the destructor returns to it.
    previous_cwd_ = fs::current_path();
    if (chdir((fs::path(pattern) / "cwd").c_str()) != 0)
        return;
    // Must be set before the set_env calls, since registry_path() is built from it.
    root_ = pattern;
    ready_ = true;
    set_env("SIMWIRE_SHARED_DOCUMENTS", (root_ / "shared").string());
    set_env("XDG_DOCUMENTS_DIR", (root_ / "user").string());
    set_env("SIMWIRE_REGISTRY", registry_path().string());
}

ConfigSandbox::~ConfigSandbox() {
    // The current directory lies inside the sandbox, so it is left before the folder is removed.
    // Going on from a wrong directory could mislead later tests, hence the abort.
    if (!previous_cwd_.empty() && chdir(previous_cwd_.c_str()) != 0)
        std::abort();
    // Undone in reverse, so a variable set twice ends at its first value: with A replaced by B and
    // then C, B is restored first and A last.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
    std::error_code ignored;
    if (!root_.empty())
        fs::remove_all(root_, ignored);
}

void ConfigSandbox::set_env(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
}

fs::path ConfigSandbox::config_path(Location where) const {
    // Indexed by Location, so the order must follow its values 0, 1 and 2.
    static const char* const folders[] = {"shared", "user", "cwd"};
    return root_ / folders[where] / peer::kConfigFile;
}

void ConfigSandbox::write_registry(const Body& ipv4, const Body& ipv6) {
    // With neither port the file itself goes; with one, only the other's line is left out.
    if (!ipv4 && !ipv6) {
        write_file(registry_path(), std::nullopt);
        return;
    }
    std::string text = "[" + std::string(peer::kRegistryKey) + "]\n";
    if (ipv4)
        text += std::string(peer::kPortValueIPv4) + "=" + *ipv4 + "\n";
    if (ipv6)
        text += std::string(peer::kPortValueIPv6) + "=" + *ipv6 + "\n";
    write_file(registry_path(), text);
}

} // namespace simwire::test

#endif // _WIN32
