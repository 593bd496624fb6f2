// The configuration world of a test: the configuration file in its three
// locations and the published ports, for as long as the object lives. The
// current directory is a temporary folder of its own, and everything comes
// back afterwards.
//
// On POSIX the stand-ins are pointed at a private temporary folder
// (config_sandbox_posix.cpp). On Windows the files go into the real shared
// documents folder, the user's documents folder and the current directory,
// and the ports into the current user's real registry; whatever stood there
// before is saved and put back (config_sandbox_win32.cpp). Two programs that
// both use a sandbox must therefore not run at the same time on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simwire::test {

using Body = std::optional<std::string>; // a file's text; nullopt: no file

enum Location { kShared = 0, kUser = 1, kCwd = 2 };

class ConfigSandbox {
public:
    ConfigSandbox();
    ~ConfigSandbox();
    ConfigSandbox(const ConfigSandbox&) = delete;
    ConfigSandbox& operator=(const ConfigSandbox&) = delete;

    bool ready() const { return ready_; }
    std::filesystem::path config_path(Location where) const;

    static void write_file(const std::filesystem::path& path, const Body& body);
    void write_configs(const Body& shared, const Body& user, const Body& cwd);
    // The published ports; nullopt leaves the value out.
    void write_registry(const Body& ipv4, const Body& ipv6);

#ifndef _WIN32
    // The registry file of the POSIX stand-in.
    std::filesystem::path registry_path() const { return root_ / "registry.ini"; }
    // Sets an environment variable until the sandbox goes.
    void set_env(const char* name, const std::string& value);
#endif

private:
    bool ready_ = false;
    std::filesystem::path root_; // temporary; holds the current directory
    std::filesystem::path previous_cwd_;
#ifdef _WIN32
    struct SavedValue {
        bool present = false;
        unsigned long type = 0;
        std::vector<unsigned char> data;
    };
    std::filesystem::path shared_path_, user_path_;
    bool key_existed_ = false;
    SavedValue saved_ipv4_, saved_ipv6_;
#else
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
#endif
};

// "[section]\n" for a configuration index.
std::string section_header(uint32_t index);

} // namespace simwire::test
