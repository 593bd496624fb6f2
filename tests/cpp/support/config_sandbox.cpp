// What the sandbox does the same way on every platform: writing the files.
#include "support/config_sandbox.h"

#include <fstream>

#include "client/config.h"

namespace fs = std::filesystem;

namespace simwire::test {

// With no body the file is removed, and its absence is no error. Otherwise any old text is
// replaced, in binary mode so that line ends reach the file unchanged on Windows too.
void ConfigSandbox::write_file(const fs::path& path, const Body& body) {
    if (!body) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
}

// All three locations are set on each call, so no file from an earlier case remains.
void ConfigSandbox::write_configs(const Body& shared, const Body& user, const Body& cwd) {
    write_file(config_path(kShared), shared);
    write_file(config_path(kUser), user);
    write_file(config_path(kCwd), cwd);
}

std::string section_header(uint32_t index) {
    char name[26];
    config_section_name(index, name);
    return "[" + std::string(name) + "]\n";
}

} // namespace simwire::test
