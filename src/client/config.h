// The connection configuration: built-in defaults, the optional file in three
// locations, and the ports that the simulator publishes in the registry.
#pragma once

#include <cstdint>

#include "protocol/messages.h"

namespace simwire {

enum ProtocolCode : uint32_t {
    kProtocolPipe = 1,  // "Auto" and "Pipe"
    kProtocolIPv4 = 2,  // AF_INET
    kProtocolIPv6 = 23, // AF_INET6
};

constexpr uint32_t kDefaultMaxReceiveSize = kMaxMessageSize;
// Bytes of received messages that may wait for the application before the
// client stops reading (the transport then holds the peer back).
constexpr uint32_t kDefaultReceiveQueueLimit = 32u * 1024 * 1024;
// Request bytes that may wait to be written before requests are refused.
constexpr uint32_t kDefaultMaxSendQueueSize = 4u << 20;
// The least that the queue may be limited to: the largest commit, so that
// one always fits an empty queue.
constexpr uint32_t kLeastMaxSendQueueSize = kMaxMessageSize;
constexpr uint32_t kConfigValueCapacity = 2048;

struct ConnectionConfig {
    uint32_t protocol = kProtocolPipe;
    char address[kConfigValueCapacity] = {};
    char port[kConfigValueCapacity] = {};
    uint32_t max_receive_size = kDefaultMaxReceiveSize;
    bool disable_nagle = false;
    uint32_t receive_queue_limit = kDefaultReceiveQueueLimit;
    uint32_t max_send_queue_size = kDefaultMaxSendQueueSize;
};

// Settles the configuration for an index; never fails.
ConnectionConfig read_connection_config(uint32_t configuration_index);
// Applies one file's section to the configuration being built.
void read_config_file(const char* path, uint32_t configuration_index, ConnectionConfig& config);
// True when the file holds the index's section with at least one entry.
bool config_section_exists(const char* path, uint32_t configuration_index);
// Sets `port` (kConfigValueCapacity bytes) to the published port, or empty;
// true when a value was read.
bool read_registry_port(bool ipv6, char* port);

// The section name of an index: the prefix for 0, "prefix.N" otherwise.
void config_section_name(uint32_t configuration_index, char (&out)[26]);
// The three configuration file locations in order; false when the path of
// location `which` (0, 1, 2) cannot be formed.
bool config_file_path(int which, char* out);
// True when some location holds a non-empty section for the index.
bool any_config_section_exists(uint32_t configuration_index);

// The number at the start of a configuration value, read as atoi reads it:
// optional blanks, an optional sign, decimal digits; 0 when there are none.
// Digits beyond the 32-bit range wrap, so "-1" is 0xFFFFFFFF as unsigned.
int32_t config_value_to_int(const char* text);

} // namespace simwire
