// A private world for configuration: the three configuration folders and the
// registry file live in a temporary folder, which is also the current
// directory, for as long as the object lives. Environment and current
// directory come back afterwards.
#pragma once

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

    bool ready() const { return !root_.empty(); }
    std::filesystem::path config_path(Location where) const;
    std::filesystem::path registry_path() const { return root_ / "registry.ini"; }

    void set_env(const char* name, const std::string& value);
    static void write_file(const std::filesystem::path& path, const Body& body);
    void write_configs(const Body& shared, const Body& user, const Body& cwd);
    // The published ports; nullopt leaves the value out, and no values at all
    // leaves the registry file out.
    void write_registry(const Body& ipv4, const Body& ipv6);

private:
    std::filesystem::path root_;
    std::filesystem::path previous_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// "[section]\n" for a configuration index.
std::string section_header(uint32_t index);

} // namespace simwire::test
