#include "platform/locations.h"

#include "simwire/peer_names.h"

namespace simwire::platform {

std::string pipe_location(const char* path) { return path; }

std::string registry_location() { return std::string("HKEY_CURRENT_USER\\") + peer::kRegistryKey; }

} // namespace simwire::platform
