#include "module/connection/places.h"

#include <cstdint>
#include <string>
#include <vector>

#include "client/client_api.h"
#include "client/config.h"
#include "client/connectors.h"
#include "platform/locations.h"
#include "platform/platform.h"
#include "simwire/peer_names.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

constexpr int kConfigLocationCount = 3;
// The most a profile section read hands out on Windows.
constexpr uint32_t kSectionCapacity = 32767;

// The entries of one file's section, "key=value" each, as the profile reader
// sees them: the double-terminated list cut into its strings.
py::list section_entries(const char* path, const char* section) {
    std::vector<char> buffer(kSectionCapacity + 2, '\0');
    const uint32_t count =
        platform::profile_section(section, buffer.data(), kSectionCapacity, path);
    py::list entries;
    for (uint32_t at = 0; at < count && buffer[at] != '\0';) {
        const std::string entry(buffer.data() + at);
        entries.append(py::bytes(entry));
        at += static_cast<uint32_t>(entry.size()) + 1;
    }
    return entries;
}

py::object registry_value(const char* name) {
    char value[kConfigValueCapacity];
    if (!platform::registry_string(peer::kRegistryKey, name, value, sizeof value))
        return py::none();
    return py::bytes(std::string(value));
}

py::bytes registry_port(bool ipv6) {
    char port[kConfigValueCapacity];
    read_registry_port(ipv6, port);
    return py::bytes(std::string(port));
}

// Everything an open with this index would read, without connecting:
// the configuration files with the entries of the index's section (for the
// default configuration, which reads no file, those of section 0), the
// settings that result, the published ports and the pipe they lead to.
py::dict places(uint32_t configuration_index) {
    const uint32_t shown_index =
        configuration_index == kDefaultConfiguration ? 0 : configuration_index;
    char section[26];
    config_section_name(shown_index, section);

    py::list files;
    for (int which = 0; which < kConfigLocationCount; ++which) {
        char path[platform::kMaxPath];
        if (!config_file_path(which, path))
            continue;
        // Checked without opening it for reading: a FIFO in its place must
        // not block, a device not feed us forever.
        bool present = false;
        const std::string problem = platform::config_file_problem(path, &present);
        const bool readable = present && problem.empty();
        files.append(py::make_tuple(py::bytes(std::string(path)), present,
                                    readable ? section_entries(path, section) : py::list(),
                                    py::bytes(problem)));
    }

    const ConnectionConfig config = read_connection_config(configuration_index);
    py::dict settings;
    settings["protocol"] = config.protocol;
    settings["address"] = py::bytes(std::string(config.address));
    settings["port"] = py::bytes(std::string(config.port));
    settings["max_receive_size"] = config.max_receive_size;
    settings["disable_nagle"] = config.disable_nagle;

    py::dict result;
    result["section"] = py::bytes(std::string(section));
    result["section_found"] = configuration_index == 0 ||
                              configuration_index == kDefaultConfiguration ||
                              any_config_section_exists(configuration_index);
    result["files"] = files;
    result["settings"] = settings;
    result["registry"] = py::bytes(platform::registry_location());
    result["registry_key"] = py::bytes(std::string(peer::kRegistryKey));
    result["registry_values"] =
        py::make_tuple(py::make_tuple(py::bytes(std::string(peer::kPortValueIPv4)),
                                      registry_value(peer::kPortValueIPv4), registry_port(false)),
                       py::make_tuple(py::bytes(std::string(peer::kPortValueIPv6)),
                                      registry_value(peer::kPortValueIPv6), registry_port(true)));
    result["pipe"] =
        py::bytes(platform::pipe_location(pipe_path(config.address, config.port).c_str()));
    result["default_pipe"] = py::bytes(platform::pipe_location(pipe_path("", "").c_str()));
    return result;
}

} // namespace

void register_places(py::module_& module) {
    module.def("places", &places, py::arg("configuration_index"));
}

} // namespace simwire::module
