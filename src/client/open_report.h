// What an open tried and why each step failed, for a caller that wants to tell
// its user more than "no simulator": the configuration files looked at, where
// the published ports were read from, and every transport attempt in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/client_api.h"

namespace simwire {

enum class OpenTransport : uint32_t {
    kPipe = 0,
    kTcpIPv6 = 1,
    kTcpIPv4 = 2,
};

struct OpenAttempt {
    OpenTransport transport = OpenTransport::kPipe;
    std::string target;   // the pipe path and where it lives, or "ADDRESS port PORT"
    HRESULT result = kOk; // kOk for the attempt that connected
    std::string reason;   // why it failed, when the connectors said; else empty
};

struct OpenReport {
    std::vector<std::string> config_files_read;    // those read, in reading order
    std::vector<std::string> config_files_missing; // looked for, not there
    std::string registry_source;                   // where the published ports are read
    bool registry_ports_found = false;             // a port value was there
    std::vector<OpenAttempt> attempts;
};

// Lists the configuration files that an open with this index reads (none for
// kDefaultConfiguration), each as read or missing.
void note_config_files(OpenReport* report, uint32_t configuration_index);

// client_open that also fills `report` (may be null) with what it tried.
HRESULT client_open_reported(ClientHandle* handle, const char* application_name,
                             platform::WindowHandle window, uint32_t message_id,
                             platform::EventHandle event, uint32_t configuration_index,
                             OpenReport* report);

} // namespace simwire
