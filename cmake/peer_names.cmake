# The names under which the simulator publishes itself. A packager who targets
# a particular simulator sets these at configure time; nothing else repeats them.
set(SIMWIRE_PIPE_NAME "Simulator\\SimWire" CACHE STRING "Default pipe name after \\pipe\\")
set(SIMWIRE_CONFIG_FILE "SimWire.cfg" CACHE STRING "Configuration file name")
set(SIMWIRE_CONFIG_SECTION "SimWire" CACHE STRING "Configuration section prefix")
set(SIMWIRE_REGISTRY_KEY "SOFTWARE\\Simulator" CACHE STRING "Registry key under the current user")
set(SIMWIRE_PORT_VALUE_IPV4 "SimWire_Port_IPv4" CACHE STRING "Registry value of the IPv4 port")
set(SIMWIRE_PORT_VALUE_IPV6 "SimWire_Port_IPv6" CACHE STRING "Registry value of the IPv6 port")
set(SIMWIRE_HOST_EXPORT "SimGetMainHwnd" CACHE STRING "Export of the host program")

foreach(name PIPE_NAME CONFIG_FILE CONFIG_SECTION REGISTRY_KEY PORT_VALUE_IPV4 PORT_VALUE_IPV6 HOST_EXPORT)
  string(REPLACE "\\" "\\\\" SIMWIRE_${name}_C "${SIMWIRE_${name}}")
  string(REPLACE "\"" "\\\"" SIMWIRE_${name}_C "${SIMWIRE_${name}_C}")
endforeach()

set(SIMWIRE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/peer_names.h.in ${SIMWIRE_GENERATED_DIR}/simwire/peer_names.h @ONLY)
