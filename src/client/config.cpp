#include "client/config.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/client_api.h"
#include "platform/locations.h"
#include "platform/platform.h"
#include "simwire/peer_names.h"

namespace simwire {
namespace {

constexpr uint32_t kSectionCheckCapacity = 30;
constexpr uint32_t kRegistryPortCapacity = 20;
constexpr int kConfigLocationCount = 3;

bool is_atoi_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void read_value(const char* path, const char* section, const char* key,
                char (&value)[kConfigValueCapacity]) {
    platform::profile_string(section, key, "", value, kConfigValueCapacity, path);
}

// A byte count: blanks, decimal digits only, blanks, of at most 32 bits.
// False for anything else, which leaves the setting as it was.
bool parse_byte_count(const char* text, uint32_t* out) {
    while (is_atoi_space(*text))
        ++text;
    uint64_t value = 0;
    const char* digits = text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10u + static_cast<uint64_t>(*text - '0');
        if (value > 0xFFFFFFFFu)
            return false;
    }
    while (is_atoi_space(*text))
        ++text;
    if (text == digits || *text != '\0')
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// False for a file that is there but is not read (a FIFO, a device, a
// folder, one past the size cap): its settings are left out as a whole, on
// every platform alike, and doctor says why.
bool usable_config_file(const char* path) {
    bool present = false;
    return platform::config_file_problem(path, &present).empty();
}

} // namespace

int32_t config_value_to_int(const char* text) {
    if (!text)
        return 0;
    while (is_atoi_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

void config_section_name(uint32_t configuration_index, char (&out)[26]) {
    if (configuration_index == 0)
        std::snprintf(out, sizeof out, "%s", peer::kConfigSection);
    else
        std::snprintf(out, sizeof out, "%s.%u", peer::kConfigSection, configuration_index);
}

bool config_file_path(int which, char* out) {
    char folder[platform::kMaxPath];
    bool found = false;
    switch (which) {
    case 0:
        found = platform::shared_documents_folder(folder);
        break;
    case 1:
        found = platform::user_documents_folder(folder);
        break;
    case 2:
        found = platform::current_directory(folder);
        break;
    default:
        break;
    }
    return found && platform::path_combine(out, folder, peer::kConfigFile);
}

bool read_registry_port(bool ipv6, char* port) {
    port[0] = '\0';
    char value[kRegistryPortCapacity];
    if (!platform::registry_string(peer::kRegistryKey,
                                   ipv6 ? peer::kPortValueIPv6 : peer::kPortValueIPv4, value,
                                   sizeof value))
        return false;
    std::memcpy(port, value, std::strlen(value) + 1);
    return true;
}

void read_config_file(const char* path, uint32_t configuration_index, ConnectionConfig& config) {
    char section[26];
    config_section_name(configuration_index, section);
    char value[kConfigValueCapacity];

    read_value(path, section, "Protocol", value);
    if (platform::compare_no_case(value, "Auto") == 0) {
        config.protocol = kProtocolPipe;
    } else if (platform::compare_no_case(value, "IPv4") == 0) {
        config.protocol = kProtocolIPv4;
        // Only a port that nothing has set yet: the Port key below, read
        // later, still overrides the published one.
        if (config.port[0] == '\0')
            read_registry_port(false, config.port);
    } else if (platform::compare_no_case(value, "IPv6") == 0) {
        config.protocol = kProtocolIPv6;
        if (config.port[0] == '\0')
            read_registry_port(true, config.port);
    } else if (platform::compare_no_case(value, "Pipe") == 0) {
        config.protocol = kProtocolPipe;
    }

    read_value(path, section, "Address", value);
    if (value[0] != '\0')
        std::memcpy(config.address, value, sizeof value);

    read_value(path, section, "Port", value);
    if (value[0] != '\0')
        std::memcpy(config.port, value, sizeof value);

    read_value(path, section, "MaxReceiveSize", value);
    if (value[0] != '\0') {
        // Only ever raises the limit: a file cannot shrink it below what the
        // receive path was built for or what an earlier file asked.
        const uint32_t size = static_cast<uint32_t>(config_value_to_int(value));
        if (size > config.max_receive_size)
            config.max_receive_size = size;
    }

    read_value(path, section, "DisableNagle", value);
    if (value[0] != '\0')
        config.disable_nagle = config_value_to_int(value) != 0;

    read_value(path, section, "MaxReceiveQueueSize", value);
    uint32_t receive_queue_size = 0;
    if (parse_byte_count(value, &receive_queue_size) && receive_queue_size != 0)
        config.receive_queue_limit = receive_queue_size;

    read_value(path, section, "MaxSendQueueSize", value);
    uint32_t send_queue_size = 0;
    if (parse_byte_count(value, &send_queue_size))
        config.max_send_queue_size =
            send_queue_size < kLeastMaxSendQueueSize ? kLeastMaxSendQueueSize : send_queue_size;
}

ConnectionConfig read_connection_config(uint32_t configuration_index) {
    ConnectionConfig config;
    if (configuration_index == kDefaultConfiguration)
        return config;
    // Every location is applied in turn, so a later file overrides an earlier one.
    for (int which = 0; which < kConfigLocationCount; ++which) {
        char path[platform::kMaxPath];
        if (config_file_path(which, path) && usable_config_file(path))
            read_config_file(path, configuration_index, config);
    }
    return config;
}

bool config_section_exists(const char* path, uint32_t configuration_index) {
    char section[26];
    config_section_name(configuration_index, section);
    char entries[kSectionCheckCapacity];
    return platform::profile_section(section, entries, sizeof entries, path) != 0;
}

bool any_config_section_exists(uint32_t configuration_index) {
    for (int which = 0; which < kConfigLocationCount; ++which) {
        char path[platform::kMaxPath];
        if (config_file_path(which, path) && usable_config_file(path) &&
            config_section_exists(path, configuration_index))
            return true;
    }
    return false;
}

} // namespace simwire
